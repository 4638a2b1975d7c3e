// OStringUtils: text helpers that are not operations of one text.
#ifndef TOV_CORELIB_OSTRINGUTILS_H
#define TOV_CORELIB_OSTRINGUTILS_H

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"

class OStringUtils {
 public:
  // True when offered is a newer dotted version than installed.
  static bool isVersionNewer(const OString* installed, const OString* offered);
  // Split on '.', or on '-' when that gives fewer than 2 parts; null for an empty version.
  static std::unique_ptr<OStringArray> splitVersion(const OString* version);
  // Unit-by-unit comparison; a prefix sorts first. For sorting file names.
  static int compareForSort(const OString* left, const OString* right);
  // The system's message for a Windows error code, with its trailing CRLF; null when unknown.
  static std::unique_ptr<OString> getSystemErrorText(uint32_t errorCode);
};

#endif  // TOV_CORELIB_OSTRINGUTILS_H

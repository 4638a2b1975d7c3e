// OPathRules: what outside input may name on disk. An id that becomes a
// folder name is one component of letters, digits, '.', '_' and '-' (never
// "." or ".."); a relative path from outside ('\' or '/' separated) has no
// empty, "." or ".." component and is not absolute.
#ifndef TOV_CORELIB_OPATHRULES_H
#define TOV_CORELIB_OPATHRULES_H

#include <memory>

#include "corelib/ostring.h"

class OPathRules {
 public:
  static bool isSafeComponent(const OString* name);
  // The path with '/' separators, or null when it breaks the rules.
  static std::unique_ptr<OString> normaliseRelativePath(const OString* path);
};

#endif  // TOV_CORELIB_OPATHRULES_H

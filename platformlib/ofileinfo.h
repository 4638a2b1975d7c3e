// OFileInfo: file attributes beyond existence: the last-write time as local
// calendar fields and the permission bits.
#ifndef TOV_PLATFORMLIB_OFILEINFO_H
#define TOV_PLATFORMLIB_OFILEINFO_H

#include <cstdint>

#include "corelib/ostring.h"

// Calendar fields of a local time: month 1-12, day 1-31.
struct OLocalTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

class OFileInfo {
 public:
  // Last-write time of the path in local time; false when it cannot be examined.
  static bool getLastWriteTime(const OString* path, OLocalTime* out);
  // The size of a regular file; false when it is missing or not one.
  static bool getSize(const OString* path, uint64_t* size);
  // Sets the permission bits (mode & 07777) of an open file.
  static bool setPermissions(int descriptor, uint32_t mode);
  // How long makeExecutable waits for a free descriptor.
  static constexpr int64_t kDescriptorWaitMs = 30000;
  // Makes a regular file a program (0755); never through a symbolic link.
  static bool makeExecutable(const OString* path);
};

#endif  // TOV_PLATFORMLIB_OFILEINFO_H

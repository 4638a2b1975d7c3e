// OPrivateFile: files that hold what others sent or what the games' state is
// (logs, crash reports, data files and their journals) are read by the
// service's account alone: mode 0600, whatever mode an older version left.
#ifndef TOV_PLATFORMLIB_OPRIVATEFILE_H
#define TOV_PLATFORMLIB_OPRIVATEFILE_H

#include "corelib/ostring.h"

class OPrivateFile {
 public:
  static constexpr unsigned kMode = 0600;
  // Brings an existing file to 0600, or creates it empty with that mode.
  static bool prepare(const OString* path);
  // Brings an existing file of this account to 0600; true when it is missing or now private.
  static bool restrict(const OString* path);
  // restrict for every file of the folder whose name starts with prefix.
  static void restrictFolder(const OString* folder, const OString* prefix);
  // A folder only this account may enter (0700), created when missing; false when it is not so.
  static bool prepareFolder(const OString* path);
  // restrict on a descriptor already open (also inside a signal handler).
  static void restrictOpen(int fd);
};

#endif  // TOV_PLATFORMLIB_OPRIVATEFILE_H

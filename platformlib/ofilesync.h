// OFileSync: makes written bytes durable. A record that says a file is
// complete, or a row that says a game is ready, must not outlive a power loss
// that takes the bytes it speaks of.
#ifndef TOV_PLATFORMLIB_OFILESYNC_H
#define TOV_PLATFORMLIB_OFILESYNC_H

#include <cstdint>

#include "corelib/ostring.h"

class OFileSync {
 public:
  // How long the file is waited for while the process has no descriptor free.
  static constexpr int64_t kDescriptorWaitMs = 30000;

  // fsync of one file; false (logged) when it cannot be opened or synced.
  static bool syncFile(const OString* path);
  // syncfs of the file system that holds path: one call for every file a
  // game wrote there, instead of one per file. False (logged) on a failure.
  static bool syncFileSystem(const OString* path);
};

#endif  // TOV_PLATFORMLIB_OFILESYNC_H

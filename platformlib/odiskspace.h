// ODiskSpace: room left on the disk that holds a path, as an unprivileged
// user may use it (the root reserve is not counted: the service must not
// take the space the system keeps for itself).
#ifndef TOV_PLATFORMLIB_ODISKSPACE_H
#define TOV_PLATFORMLIB_ODISKSPACE_H

#include <cstdint>

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

// What a file system can still take, and the longest names it takes.
struct ODiskRoom {
  static constexpr uint64_t kUnlimited = UINT64_MAX;
  uint64_t bytes = kUnlimited;  // free bytes for unprivileged users
  uint64_t files = kUnlimited;  // free inodes for them; unlimited where the file system keeps no count
  uint64_t blockSize = 1;       // the unit a file's bytes take on the disk
  uint64_t nameMax = 255;       // bytes of one path component
  uint64_t pathMax = 4096;      // bytes of a whole path, its terminating NUL included
};

class ODiskSpace {
 public:
  // The text a failure for want of room gives its owner.
  static constexpr OString kStorageMessage{u"Failed to write to filesystem, please check there is enough storage space"};

  // Bytes available on the disk of path (an existing file or folder); false when it cannot be told.
  static bool available(const OString* path, uint64_t* bytes);
  // The room on the disk of path. When it cannot be told, the failure, and
  // *room keeps the defaults (nothing known to be short).
  static OStatus room(const OString* path, ODiskRoom* room);
};

#endif  // TOV_PLATFORMLIB_ODISKSPACE_H

// ODiskSpace: room left on the disk that holds a path, as an unprivileged
// user may use it (the root reserve is not counted: the service must not
// take the space the system keeps for itself).
#ifndef TOV_PLATFORMLIB_ODISKSPACE_H
#define TOV_PLATFORMLIB_ODISKSPACE_H

#include <cstdint>

#include "corelib/ostring.h"

class ODiskSpace {
 public:
  // Bytes available on the disk of path (an existing file or folder); false when it cannot be told.
  static bool available(const OString* path, uint64_t* bytes);
};

#endif  // TOV_PLATFORMLIB_ODISKSPACE_H

// OLockFile: the files that flocks are taken on. Anybody who can open a lock
// file can hold its lock, so they are this account's alone (0600), and every
// wait for a lock ends within a bound.
#ifndef TOV_PLATFORMLIB_OLOCKFILE_H
#define TOV_PLATFORMLIB_OLOCKFILE_H

#include <cstdint>
#include <string>

class OLockFile {
 public:
  // Opens the lock file, creating it 0600; one that is not this account's
  // private file (left by an older version, perhaps held open by anybody) is
  // replaced by a fresh one. The descriptor, or -1 with errno.
  static int open(const std::string& path);
  // Whether fd is a regular file of this account with mode 0600.
  static bool isPrivate(int fd);
  // flock(operation) within waitMs; false (errno EWOULDBLOCK on time-out) otherwise.
  static bool lock(int fd, int operation, int64_t waitMs);
};

#endif  // TOV_PLATFORMLIB_OLOCKFILE_H

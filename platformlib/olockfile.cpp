/*
 * Opens lock files that must be this account's 0600 regular files, replacing any that are not, and
 * takes flocks by polling a non-blocking try against a monotonic deadline.
 */
#include "platformlib/olockfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace {

int64_t monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

bool OLockFile::isPrivate(int fd) {
  struct stat st;
  // Masking with 07777 means a setuid, setgid or sticky bit also disqualifies the file.
  return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 07777) == 0600;
}

int OLockFile::open(const std::string& path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (isPrivate(fd)) return fd;
    int err = errno;
    if (fd >= 0) ::close(fd);
    // O_NOFOLLOW gives ELOOP for a symlink; that and EACCES lead to a replacement, while any other
    // open error is returned.
    if (fd < 0 && err != ELOOP && err != EACCES) {
      errno = err;
      return -1;
    }
    // Renamed over the old one: whoever holds that keeps a lock nobody looks at.
    std::string fresh = path + ".new" + std::to_string(getpid());
    ::unlink(fresh.c_str());
    int made = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) return -1;
    ::close(made);
    if (::rename(fresh.c_str(), path.c_str()) != 0) {
      err = errno;
      ::unlink(fresh.c_str());
      errno = err;
      return -1;
    }
  }
  // Reached only when even the freshly renamed file fails the check on the second pass.
  errno = EACCES;
  return -1;
}

bool OLockFile::lock(int fd, int operation, int64_t waitMs) {
  if (fd < 0) {
    errno = EBADF;
    return false;
  }
  int64_t deadline = monotonicMs() + waitMs;
  for (;;) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    // EINTR is retried like contention; any other flock error ends the wait with its own errno.
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    // With waitMs 0 a held lock gets one try and then fails, since the deadline has already
    // passed.
    if (monotonicMs() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    struct timespec pause {0, 2000000};
    nanosleep(&pause, nullptr);
  }
}

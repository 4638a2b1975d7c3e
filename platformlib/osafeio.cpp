/*
 * Wraps a handful of system calls: it opens files for appending with owner-only mode, writes
 * buffers in full, takes a file lock with a bounded wait, sleeps, and reads the executable path,
 * wall-clock seconds and process id, and it ends the process at once.
 */
#include "platformlib/osafeio.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platformlib/oprivatefile.h"

int OSafeIo::openAppend(const char* path) {
  // Crash reports hold request data: this account's alone.
  int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, OPrivateFile::kMode);
  OPrivateFile::restrictOpen(fd);
  return fd;
}

void OSafeIo::writeAll(int fd, const char* data, size_t length) {
  while (fd >= 0 && length > 0) {
    ssize_t n = ::write(fd, data, length);
    // A write cut short by a signal is retried. A short write advances the buffer, and an error or
    // a zero-byte write ends the loop, leaving the rest unwritten.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<size_t>(n);
  }
}

void OSafeIo::close(int fd) {
  if (fd >= 0) ::close(fd);
}

bool OSafeIo::lockExclusive(int fd, int waitMs) {
  if (fd < 0) return false;
  // Tries about once per millisecond. With waitMs 0 there is a single try, and with waitMs 3 there
  // are four tries and three 1 ms pauses.
  for (int waited = 0;; ++waited) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (waited >= waitMs) return false;
    struct timespec pause {0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void OSafeIo::pause(int ms) {
  struct timespec pause {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

bool OSafeIo::executablePath(char* buffer, size_t size) {
  if (size == 0) return false;
  // readlink does not add a terminator, so one byte is kept back for the zero written after it.
  ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
  if (n <= 0) return false;
  buffer[n] = 0;
  return true;
}

int64_t OSafeIo::utcSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

int OSafeIo::processId() { return static_cast<int>(getpid()); }

void OSafeIo::exitNow(int code) { _exit(code); }

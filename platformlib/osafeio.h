// OSafeIo: the few system calls a crash reporter may make inside a signal
// handler (no allocation, no locks).
#ifndef TOV_PLATFORMLIB_OSAFEIO_H
#define TOV_PLATFORMLIB_OSAFEIO_H

#include <cstddef>
#include <cstdint>

class OSafeIo {
 public:
  static int openAppend(const char* path);
  static void writeAll(int fd, const char* data, size_t length);
  static void close(int fd);
  // Takes an exclusive lock on the open file (released by close), waiting at
  // most waitMs; false when it could not be had in time.
  static bool lockExclusive(int fd, int waitMs);
  // Sleeps for about ms milliseconds.
  static void pause(int ms);
  // Full path of the running executable; false when it cannot be read.
  static bool executablePath(char* buffer, size_t size);
  static int64_t utcSeconds();
  static int processId();
  // Ends the process at once, without exit handlers.
  [[noreturn]] static void exitNow(int code);
};

#endif  // TOV_PLATFORMLIB_OSAFEIO_H

/*
 * Fills the buffer with pread in a loop because a read may return fewer bytes; EINTR is retried,
 * and zero bytes means end of file.
 */
#include "platformlib/ofileread.h"

#include <unistd.h>

#include <cerrno>

bool OFileRead::readFully(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

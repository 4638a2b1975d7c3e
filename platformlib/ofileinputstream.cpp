/*
 * Reads a regular file through a raw descriptor, with position_ holding the byte offset that
 * sequential reads have reached. open() accepts only regular files. read() is the one primitive
 * the sequential helpers build on, while readAt uses pread and leaves both the file offset and
 * position_ alone. readLine splits on 0 bytes, not on newlines, and seeks back over anything it
 * read past the 0. The fixed-size readers return values in native byte order, and 0 when nothing
 * could be read.
 */
#include "platformlib/ofileinputstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilesystem.h"

std::unique_ptr<OFileInputStream> OFileInputStream::open(const OString* path, OStatus* why) {
  if (path == nullptr) {
    if (why != nullptr) *why = OStatus::fromErrno(EINVAL, "open");
    return nullptr;
  }
  std::string file = path->narrow();
  // Non-blocking only for the open itself: opening a named pipe would wait for a writer.
  int fd = OFileSystem::current().openAt(AT_FDCWD, file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  // errno is saved at once, before fstat or close can change it.
  int err = errno;
  if (fd >= 0) {
    struct stat st;
    bool stated = fstat(fd, &st) == 0;
    // Setting the flags clears O_NONBLOCK again, so reads from here on wait as usual. F_SETFL
    // ignores the access-mode bits, and O_RDONLY is 0.
    if (stated && S_ISREG(st.st_mode) && fcntl(fd, F_SETFL, O_RDONLY) == 0) {
      return std::unique_ptr<OFileInputStream>(new OFileInputStream(fd));
    }
    // A folder or a device would make read loops spin or block.
    err = (stated && S_ISDIR(st.st_mode)) ? EACCES : EINVAL;
    ::close(fd);
  }
  if (why != nullptr) {
    // The caller says why, once: a caller that waits for a descriptor tries again and again.
    *why = OStatus::fromErrno(err, "open " + file);
    return nullptr;
  }
  // Without why, the failure is logged here with its Windows code and the strerror text. The
  // pointer that strerror_r returns is used, not the buffer, which is the GNU form of the call.
  char text[128];
  OString cause{std::string_view(strerror_r(err, text, sizeof text))};
  OLOG_FAILURE_AT(nullptr, "OFileInputStream::open", "OFIS - Unable to open file %s due to win32 code %X (%s)", path,
                  OErrorCodes::fromErrno(err), &cause);
  return nullptr;
}

OFileInputStream::~OFileInputStream() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  position_ = 0;
}

int OFileInputStream::read(uint8_t* buffer, int length) {
  // A return of 0 covers end of file, a read error and bad arguments alike. EINTR is retried so
  // that a signal does not end the read early.
  if (buffer == nullptr || length <= 0 || fd_ < 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, static_cast<size_t>(length));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  position_ += static_cast<uint64_t>(n);
  return static_cast<int>(n);
}

int OFileInputStream::readFully(void* buffer, int length) {
  int total = 0;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // Stops short at the end of the file. For example, readInt with 2 bytes left fills the first 2
  // bytes of the value and leaves the rest 0.
  while (total < length) {
    int n = read(bytes + total, length - total);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

int OFileInputStream::readByte() {
  uint8_t b = 0;
  readFully(&b, 1);
  return b;
}

int16_t OFileInputStream::readShort() {
  int16_t v = 0;
  readFully(&v, sizeof v);
  return v;
}

int32_t OFileInputStream::readInt() {
  int32_t v = 0;
  readFully(&v, sizeof v);
  return v;
}

int64_t OFileInputStream::readLong() {
  int64_t v = 0;
  readFully(&v, sizeof v);
  return v;
}

uint64_t OFileInputStream::size() {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t OFileInputStream::available() {
  uint64_t total = size();
  // size() is asked on every call, so bytes added to the file after opening are counted. A file
  // truncated below position_ gives 0 rather than a value that wrapped around.
  return total > position_ ? total - position_ : 0;
}

void OFileInputStream::skip(uint64_t count) {
  if (fd_ < 0) return;
  // Seeking past the end succeeds and position_ follows it, so available() then reports 0.
  off_t at = lseek(fd_, static_cast<off_t>(count), SEEK_CUR);
  if (at >= 0) position_ = static_cast<uint64_t>(at);
}

int OFileInputStream::readAt(uint8_t* buffer, int length, uint64_t offset) {
  if (length == 0) return 0;
  // Unlike read(), failure here is -1 and 0 means only the end of the file. An offset above
  // INT64_MAX would turn negative as an off_t.
  if (buffer == nullptr || length < 0 || fd_ < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return -1;
  int total = 0;
  while (total < length) {
    // Each pread continues where the last one stopped: with offset 100, after 40 bytes the next
    // pread starts at 140.
    ssize_t n = pread(fd_, buffer + total, static_cast<size_t>(length - total), static_cast<off_t>(offset + total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

std::unique_ptr<OString> OFileInputStream::readLine() {
  // nullptr marks the end: a line is returned only while bytes remain past position_.
  if (available() == 0) return nullptr;
  std::string bytes;
  uint8_t block[16 * 1024];
  for (;;) {
    int n = read(block, sizeof block);
    if (n <= 0) break;  // the end, or truncated under us: stop, never spin
    const void* zero = std::memchr(block, 0, static_cast<size_t>(n));
    if (zero == nullptr) {
      bytes.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
      continue;
    }
    size_t used = static_cast<size_t>(static_cast<const uint8_t*>(zero) - block);
    bytes.append(reinterpret_cast<const char*>(block), used);
    // The rest after the 0 byte belongs to the next line.
    off_t back = static_cast<off_t>(n) - static_cast<off_t>(used + 1);
    off_t at = lseek(fd_, -back, SEEK_CUR);
    if (at >= 0) position_ = static_cast<uint64_t>(at);
    break;
  }
  // The 0 byte belongs to neither line, and a last line with no 0 ends at the end of the file.
  return std::make_unique<OString>(std::string_view(bytes));
}

/*
 * Writes to a file descriptor opened through OFileSystem. The factories differ only in open flags,
 * mode and starting count, except createAtSize, which makes a new file and allocates its space
 * first. written_ tracks the stream's offset as the stream sees it. With writeBehind set, each
 * block of behindBlock_ bytes past behindFrom_ goes to startWriteback, and seekTo and the
 * destructor hand over the rest. Errors from write, seekTo, sync and truncate leave errno in
 * lastError_.
 */
#include "platformlib/ofileoutputstream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "corelib/ologger.h"
#include "platformlib/ofilesystem.h"
#include "platformlib/olockfile.h"
#include "platformlib/oprivatefile.h"

std::unique_ptr<OFileOutputStream> OFileOutputStream::openWith(const OString* path, int flags, bool append,
                                                               bool privateFile, OStatus* why) {
  if (path == nullptr || path->isEmpty()) {
    if (why != nullptr) *why = OStatus::fromErrno(EINVAL, "open");
    return nullptr;
  }
  // The mode applies only when the file is created; restrictOpen then acts on the open descriptor,
  // including for a file that already existed.
  unsigned mode = privateFile ? OPrivateFile::kMode : 0644;
  int fd = OFileSystem::current().openAt(AT_FDCWD, path->narrow().c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    if (why != nullptr) *why = OStatus::fromErrno(errno, "open " + path->narrow());
    return nullptr;
  }
  if (privateFile) OPrivateFile::restrictOpen(fd);
  uint64_t start = 0;
  // An appending stream starts counting at the file's current size so written_ matches the offset;
  // if fstat fails, it counts from 0.
  if (append) {
    struct stat st;
    if (fstat(fd, &st) == 0) start = static_cast<uint64_t>(st.st_size);
  }
  return std::unique_ptr<OFileOutputStream>(new OFileOutputStream(fd, start));
}

std::unique_ptr<OFileOutputStream> OFileOutputStream::create(const OString* path, bool writeThrough, OStatus* why) {
  // O_DSYNC makes each write wait until its data has reached the disk.
  return openWith(path, O_TRUNC | (writeThrough ? O_DSYNC : 0), false, false, why);
}

std::unique_ptr<OFileOutputStream> OFileOutputStream::openForAppend(const OString* path, bool writeThrough) {
  return openWith(path, O_APPEND | (writeThrough ? O_DSYNC : 0), true);
}

std::unique_ptr<OFileOutputStream> OFileOutputStream::openPrivateForAppend(const OString* path, bool writeThrough) {
  return openWith(path, O_APPEND | (writeThrough ? O_DSYNC : 0), true, true);
}

std::unique_ptr<OFileOutputStream> OFileOutputStream::open(const OString* path, OStatus* why) {
  return openWith(path, 0, false, false, why);
}

std::unique_ptr<OFileOutputStream> OFileOutputStream::createAtSize(const OString* path, uint64_t size,
                                                                   OStatus* why) {
  if (path == nullptr || path->isEmpty() || size == 0 || size > static_cast<uint64_t>(INT64_MAX)) {
    *why = OStatus::fromErrno(EINVAL, "open " + (path != nullptr ? path->narrow() : std::string()));
    return nullptr;
  }
  std::string file = path->narrow();
  OFileSystem& fs = OFileSystem::current();
  // O_EXCL means an existing file is never reused or truncated here.
  int fd = fs.openAt(AT_FDCWD, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    *why = OStatus::fromErrno(errno, "open " + file);
    return nullptr;
  }
  // On a failed allocation, the new file is closed and removed, so no partly allocated file
  // remains.
  if (int err = fs.fallocate(fd, 0, static_cast<off_t>(size)); err != 0) {
    ::close(fd);
    fs.unlinkAt(AT_FDCWD, file.c_str(), 0);
    *why = OStatus::fromErrno(err, "fallocate " + file);
    return nullptr;
  }
  return std::unique_ptr<OFileOutputStream>(new OFileOutputStream(fd, 0));
}

OFileOutputStream::~OFileOutputStream() {
  // Bytes written since the last writeback start are handed over before the descriptor is closed.
  if (fd_ >= 0 && behindBlock_ > 0) startWriteback();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  written_ = 0;
}

int OFileOutputStream::write(const uint8_t* buffer, int length) {
  if (buffer == nullptr || length <= 0 || fd_ < 0) return 0;
  int total = 0;
  while (total < length) {
    ssize_t n = OFileSystem::current().write(fd_, buffer + total, static_cast<size_t>(length - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Full disk or I/O error: the count tells the caller, lastError why.
      lastError_ = n < 0 ? errno : ENOSPC;
      break;
    }
    total += static_cast<int>(n);
  }
  written_ += static_cast<uint64_t>(total);
  // Example: after writeBehind(1 MiB) at written_ 0, once written_ reaches 1 MiB or more, the
  // whole range since behindFrom_ is started and behindFrom_ moves up to written_.
  if (behindBlock_ > 0 && written_ >= behindFrom_ + behindBlock_) startWriteback();
  return total;
}

void OFileOutputStream::writeBehind(uint64_t block) {
  behindBlock_ = block;
  // The block is counted from the current offset, not from the start of the file.
  behindFrom_ = written_;
}

void OFileOutputStream::startWriteback() {
  // Only advice to the disk: a failure here leaves the bytes to the later sync, which reports it.
  if (written_ > behindFrom_) {
    OFileSystem::current().startWriteback(fd_, static_cast<off_t>(behindFrom_),
                                          static_cast<off_t>(written_ - behindFrom_));
  }
  behindFrom_ = written_;
}

void OFileOutputStream::writeByte(int value) {
  uint8_t b = static_cast<uint8_t>(value);
  write(&b, 1);
}

void OFileOutputStream::writeShort(int value) {
  int16_t v = static_cast<int16_t>(value);
  // Values are written in host byte order.
  write(reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

void OFileOutputStream::writeInt(int value) {
  int32_t v = value;
  write(reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

void OFileOutputStream::writeLong(int64_t value) { write(reinterpret_cast<const uint8_t*>(&value), sizeof value); }

bool OFileOutputStream::seekTo(uint64_t offset) {
  if (fd_ >= 0 && lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0) {
    // Pending bytes before the old offset are handed over first, then counting restarts at the new
    // offset.
    if (behindBlock_ > 0) startWriteback();
    written_ = offset;
    behindFrom_ = offset;
    return true;
  }
  lastError_ = errno;
  OLOG_FAILURE_AT(nullptr, "OFileOutputStream::seekTo", "Failed to move file ptr");
  return false;
}

bool OFileOutputStream::sync() {
  if (fd_ < 0) return false;
  if (OFileSystem::current().sync(fd_, true) == 0) return true;
  lastError_ = errno;
  return false;
}

bool OFileOutputStream::truncate(uint64_t size) {
  if (fd_ < 0 || size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (ftruncate(fd_, static_cast<off_t>(size)) == 0) return true;
  lastError_ = errno;
  return false;
}

bool OFileOutputStream::sizeOnDisk(uint64_t* size) const {
  struct stat st;
  if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool OFileOutputStream::lockExclusive(int64_t waitMs) { return fd_ >= 0 && OLockFile::lock(fd_, LOCK_EX, waitMs); }

void OFileOutputStream::unlock() {
  // Releases a flock lock taken on this descriptor, such as the one from lockExclusive.
  if (fd_ >= 0) flock(fd_, LOCK_UN);
}

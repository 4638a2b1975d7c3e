/*
 * Forwards each call straight to its POSIX function and keeps one process-wide pointer that
 * current() reads and install() swaps, falling back to a default POSIX instance while none is
 * installed.
 */
#include "platformlib/ofilesystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

OFileSystem& posix() {
  // Made on the heap and never deleted, so code that touches the disk during static destruction
  // can still use it.
  static auto* fs = new OFileSystem();
  return *fs;
}

std::atomic<OFileSystem*> gCurrent{nullptr};

}  // namespace

int OFileSystem::mkdirAt(int dirfd, const char* path, mode_t mode) { return ::mkdirat(dirfd, path, mode); }

int OFileSystem::openAt(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}

ssize_t OFileSystem::write(int fd, const void* data, size_t length) { return ::write(fd, data, length); }

int OFileSystem::fallocate(int fd, off_t offset, off_t length) { return ::posix_fallocate(fd, offset, length); }

int OFileSystem::renameAt(int fromDirfd, const char* from, int toDirfd, const char* to, unsigned int flags) {
  return ::renameat2(fromDirfd, from, toDirfd, to, flags);
}

int OFileSystem::sync(int fd, bool dataOnly) { return dataOnly ? ::fdatasync(fd) : ::fsync(fd); }

int OFileSystem::syncFileSystem(int fd) { return ::syncfs(fd); }

// SYNC_FILE_RANGE_WRITE only queues the dirty pages for writing; it neither waits for them nor
// writes the file's metadata.
int OFileSystem::startWriteback(int fd, off_t offset, off_t length) {
  return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int OFileSystem::unlinkAt(int dirfd, const char* path, int flags) { return ::unlinkat(dirfd, path, flags); }

int OFileSystem::linkAt(int fromDirfd, const char* from, int toDirfd, const char* to, int flags) {
  return ::linkat(fromDirfd, from, toDirfd, to, flags);
}

int OFileSystem::statFs(const char* path, struct statvfs* out) { return ::statvfs(path, out); }

OFileSystem& OFileSystem::current() {
  OFileSystem* fs = gCurrent.load(std::memory_order_acquire);
  return fs != nullptr ? *fs : posix();
}

OFileSystem* OFileSystem::install(OFileSystem* fs) {
  // Because null maps back to the POSIX instance, a test can restore the old one by installing
  // whatever this returned.
  OFileSystem* previous = gCurrent.exchange(fs, std::memory_order_acq_rel);
  return previous != nullptr ? previous : &posix();
}

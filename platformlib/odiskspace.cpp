/*
 * Asks statvfs about the file system under a path and turns its counts into an ODiskRoom.
 * available() is room() cut down to the byte count.
 */
#include "platformlib/odiskspace.h"

#include <limits.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platformlib/ofilesystem.h"

bool ODiskSpace::available(const OString* path, uint64_t* bytes) {
  if (bytes == nullptr) return false;
  ODiskRoom room;
  if (!ODiskSpace::room(path, &room)) return false;
  *bytes = room.bytes;
  return true;
}

// The room is reset before any check, so every failure, a null or empty path included, leaves the
// defaults.
OStatus ODiskSpace::room(const OString* path, ODiskRoom* room) {
  if (room == nullptr) return OStatus::fromErrno(EINVAL, "statvfs");
  *room = ODiskRoom();
  if (path == nullptr || path->isEmpty()) return OStatus::fromErrno(EINVAL, "statvfs");
  std::string narrow = path->narrow();
  struct statvfs fs;
  int rc;
  // A call cut short by a signal is made again rather than reported.
  do {
    rc = OFileSystem::current().statFs(narrow.c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return OStatus::fromErrno(errno, "statvfs " + narrow);
  // f_bavail counts in units of f_frsize, with f_bsize used when f_frsize is 0. For example, 1000
  // blocks of 4096 bytes give 4096000 bytes. Using f_bavail rather than f_bfree leaves out the
  // root reserve.
  uint64_t unit = fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize;
  room->bytes = static_cast<uint64_t>(fs.f_bavail) * unit;
  // Some file systems (btrfs, tmpfs without a limit) make inodes as they go and count none.
  if (fs.f_files != 0) room->files = fs.f_favail;
  room->blockSize = unit != 0 ? unit : 1;
  if (fs.f_namemax != 0) room->nameMax = fs.f_namemax;
  room->pathMax = PATH_MAX;
  return OStatus::success();
}

// OFileSystem: the calls that change the disk, behind the platform layer's
// static facade (OFileManager, the file streams, OAtomicFile). POSIX by
// default; a test installs its own to make one of them fail on cue, the way
// a full or failing disk would, without mounting anything; its statFs tells
// how much room there is, so a test can make a disk small.
//
// The calls keep the POSIX contract: -1 (or an error number where POSIX
// answers one) with errno set, so a replacement fails a call exactly as the
// kernel would.
#ifndef TOV_PLATFORMLIB_OFILESYSTEM_H
#define TOV_PLATFORMLIB_OFILESYSTEM_H

#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>

class OFileSystem {
 public:
  virtual ~OFileSystem() = default;

  virtual int mkdirAt(int dirfd, const char* path, mode_t mode);
  virtual int openAt(int dirfd, const char* path, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t length);
  // 0 or an error number, like posix_fallocate.
  virtual int fallocate(int fd, off_t offset, off_t length);
  virtual int renameAt(int fromDirfd, const char* from, int toDirfd, const char* to, unsigned int flags);
  // fsync, or fdatasync when dataOnly.
  virtual int sync(int fd, bool dataOnly);
  // Flushes the whole file system that holds fd.
  virtual int syncFileSystem(int fd);
  // Starts writing the range out and returns without waiting (length 0: to the end).
  virtual int startWriteback(int fd, off_t offset, off_t length);
  virtual int unlinkAt(int dirfd, const char* path, int flags);
  virtual int linkAt(int fromDirfd, const char* from, int toDirfd, const char* to, int flags);
  // What the file system holding path can still take (statvfs).
  virtual int statFs(const char* path, struct statvfs* out);

  // The process's file system. Tests only replace it while no other thread
  // touches the disk; the object must outlive its use.
  static OFileSystem& current();
  // Puts fs in place (null: the POSIX one again) and gives the one it replaces.
  static OFileSystem* install(OFileSystem* fs);
};

#endif  // TOV_PLATFORMLIB_OFILESYSTEM_H

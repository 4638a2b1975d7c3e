/*
 * Reads a path's size and last-write time with stat, and sets permission bits through an open
 * descriptor. makeExecutable opens the file itself and waits out a shortage of descriptors, so the
 * type check and the chmod act on the same file.
 */
#include "platformlib/ofileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "platformlib/odescriptorwait.h"
#include "platformlib/ofilesystem.h"

bool OFileInfo::getLastWriteTime(const OString* path, OLocalTime* out) {
  if (path == nullptr || out == nullptr || path->isEmpty()) return false;
  struct stat st;
  if (stat(path->narrow().c_str(), &st) != 0) return false;
  struct tm local;
  // localtime_r applies the local time zone. tm_year counts from 1900 and tm_mon from 0, hence the
  // offsets below: tm_mon 0 becomes month 1.
  if (localtime_r(&st.st_mtime, &local) == nullptr) return false;
  out->year = local.tm_year + 1900;
  out->month = local.tm_mon + 1;
  out->day = local.tm_mday;
  out->hour = local.tm_hour;
  out->minute = local.tm_min;
  out->second = local.tm_sec;
  return true;
}

bool OFileInfo::setPermissions(int descriptor, uint32_t mode) {
  if (descriptor < 0) return false;
  // Only the permission, setuid, setgid and sticky bits pass through; higher bits, such as the
  // file type in an st_mode, are dropped.
  return fchmod(descriptor, static_cast<mode_t>(mode & 07777)) == 0;
}

bool OFileInfo::makeExecutable(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  std::string name = path->narrow();
  int fd = -1;
  // A moment without a free descriptor is no missing program: it is waited out (bounded).
  ODescriptorWait::retry(
      [&] {
        // O_NOFOLLOW makes the open fail when the last component is a symbolic link. O_NONBLOCK
        // stops a named pipe from holding the open until a writer comes, and the S_ISREG check
        // below then rejects the pipe.
        fd = OFileSystem::current().openAt(AT_FDCWD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
        return fd >= 0 ? OStatus::success() : OStatus::fromErrno(errno, "open " + name);
      },
      ODescriptorWait::within(kDescriptorWaitMs), *path);
  // The status from retry is not needed, because fd alone shows whether any try succeeded,
  // including after the wait ran out.
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && setPermissions(fd, 0755);
  close(fd);
  return ok;
}

bool OFileInfo::getSize(const OString* path, uint64_t* size) {
  struct stat st;
  if (path == nullptr || path->isEmpty() || stat(path->narrow().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

#include "platformlib/ofileinfo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

bool OFileInfo::getLastWriteTime(const OString* path, OLocalTime* out) {
  if (path == nullptr || out == nullptr || path->isEmpty()) return false;
  struct stat st;
  if (stat(path->narrow().c_str(), &st) != 0) return false;
  struct tm local;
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
  return fchmod(descriptor, static_cast<mode_t>(mode & 07777)) == 0;
}

bool OFileInfo::makeExecutable(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  int fd = open(path->narrow().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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

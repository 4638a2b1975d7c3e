#include "platformlib/odiskspace.h"

#include <sys/statvfs.h>

#include <cerrno>

bool ODiskSpace::available(const OString* path, uint64_t* bytes) {
  if (path == nullptr || path->isEmpty() || bytes == nullptr) return false;
  struct statvfs fs;
  int rc;
  do {
    rc = statvfs(path->narrow().c_str(), &fs);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;
  *bytes = static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
  return true;
}

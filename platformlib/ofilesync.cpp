#include "platformlib/ofilesync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilesystem.h"

namespace {

// Opens path for reading (a folder as well), runs call on it; 0 or the error number. A moment without a free
// descriptor is waited out (bounded): a sync that fails costs the game it speaks for.
template <typename Call>
int onDescriptor(const OString* path, Call call) {
  if (path == nullptr || path->isEmpty()) return EINVAL;
  std::string name = path->narrow();
  int fd = -1;
  OStatus opened = ODescriptorWait::retry(
      [&] {
        fd = OFileSystem::current().openAt(AT_FDCWD, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        return fd >= 0 ? OStatus::success() : OStatus::fromErrno(errno, "open " + name);
      },
      ODescriptorWait::within(OFileSync::kDescriptorWaitMs), *path);
  if (fd < 0) return opened.err;
  int err = call(fd) == 0 ? 0 : errno;
  close(fd);
  return err;
}

}  // namespace

bool OFileSync::syncFile(const OString* path) {
  int err = onDescriptor(path, [](int fd) { return OFileSystem::current().sync(fd, false); });
  if (err != 0) OLOG_FAILURE(nullptr, "Unable to sync [%s] error code %d", path, OErrorCodes::fromErrno(err));
  return err == 0;
}

bool OFileSync::syncFileSystem(const OString* path) {
  int err = onDescriptor(path, [](int fd) { return OFileSystem::current().syncFileSystem(fd); });
  if (err != 0) OLOG_FAILURE(nullptr, "Unable to sync the file system of [%s] error code %d", path, OErrorCodes::fromErrno(err));
  return err == 0;
}

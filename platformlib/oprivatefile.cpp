#include "platformlib/oprivatefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Never through a link: a link planted in a folder must not change another file's mode.
int openNoFollow(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, OPrivateFile::kMode);
}

}  // namespace

void OPrivateFile::restrictOpen(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return;
  if ((st.st_mode & 07777) != kMode) fchmod(fd, kMode);
}

bool OPrivateFile::prepare(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  int fd = openNoFollow(path->narrow(), O_RDONLY | O_CREAT);
  if (fd < 0) return false;
  restrictOpen(fd);
  struct stat st;
  bool done = fstat(fd, &st) == 0 && (st.st_mode & 07777) == kMode;
  ::close(fd);
  return done;
}

bool OPrivateFile::restrict(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  int fd = openNoFollow(path->narrow(), O_RDONLY);
  if (fd < 0) return errno == ENOENT;
  restrictOpen(fd);
  ::close(fd);
  return true;
}

bool OPrivateFile::prepareFolder(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  std::string folder = path->narrow();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid();
  if (ok && (st.st_mode & 07777) != 0700) ok = fchmod(fd, 0700) == 0;
  ::close(fd);
  return ok;
}

void OPrivateFile::restrictFolder(const OString* folder, const OString* prefix) {
  if (folder == nullptr || folder->isEmpty()) return;
  std::string base = folder->narrow();
  std::string start = prefix != nullptr ? prefix->narrow() : std::string();
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name.compare(0, start.size(), start) != 0) continue;
    int fd = openNoFollow(base + "/" + name, O_RDONLY);
    if (fd < 0) continue;
    restrictOpen(fd);
    ::close(fd);
  }
  closedir(dir);
}

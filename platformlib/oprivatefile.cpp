/*
 * Gives files and folders owner-only modes without following symbolic links. Every path is opened
 * with O_NOFOLLOW, and the mode is then read and changed through that descriptor, so the test and
 * the chmod act on the same inode. restrictOpen is that shared step for prepare, restrict and
 * restrictFolder. keepFolder creates or checks a 0700 folder of this account, and prepareTree adds
 * a default ACL to it.
 */
#include "platformlib/oprivatefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Never through a link: a link planted in a folder must not change another file's mode.
int openNoFollow(const std::string& path, int flags) {
  // O_NONBLOCK keeps the open of a FIFO placed under the name from blocking. kMode applies only
  // when O_CREAT makes a new file, and the umask may still reduce it, so callers correct the mode
  // through restrictOpen.
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, OPrivateFile::kMode);
}

}  // namespace

// Does nothing for a bad descriptor, a file that is not regular, or a file of another account.
// fchmod is called only when the permission bits differ, so 0644 becomes 0600 while 0600 is left
// alone.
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
  // Success is judged by the mode read back after the change, so a file of another account, left
  // untouched, gives false.
  bool done = fstat(fd, &st) == 0 && (st.st_mode & 07777) == kMode;
  ::close(fd);
  return done;
}

bool OPrivateFile::restrict(const OString* path) {
  if (path == nullptr || path->isEmpty()) return false;
  int fd = openNoFollow(path->narrow(), O_RDONLY);
  // A missing file counts as private. Any other open failure gives false, including the ELOOP that
  // O_NOFOLLOW returns for a link.
  if (fd < 0) return errno == ENOENT;
  restrictOpen(fd);
  ::close(fd);
  return true;
}

bool OPrivateFile::prepareFolder(const OString* path) { return keepFolder(path).ok(); }

OStatus OPrivateFile::keepFolder(const OString* path) {
  if (path == nullptr || path->isEmpty()) return OStatus::fromErrno(EINVAL, "private folder without a path");
  std::string folder = path->narrow();
  // EEXIST accepts any existing entry; the O_DIRECTORY and O_NOFOLLOW open below then refuses a
  // plain file or a link by that name.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return OStatus::fromErrno(errno, "mkdir " + folder);
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OStatus::fromErrno(errno, "open " + folder);
  struct stat st;
  OStatus answer = OStatus::success();
  if (fstat(fd, &st) != 0) {
    answer = OStatus::fromErrno(errno, "stat " + folder);
  } else if (st.st_uid != geteuid()) {
    answer = OStatus::fromErrno(EPERM, folder + " belongs to the account " + std::to_string(st.st_uid));
  } else if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    answer = OStatus::fromErrno(errno, "chmod 0700 " + folder);
  }
  ::close(fd);
  return answer;
}

OStatus OPrivateFile::prepareTree(const OString* path) {
  // The folder is already created, owned by this account and 0700 before the ACL value is built.
  if (OStatus kept = keepFolder(path); !kept) return kept;
  // The "system.posix_acl_default" value: version 2, then (tag, permissions,
  // id) for the owner (rwx), the group (none) and others (none), little-endian.
  struct Entry {
    uint16_t tag;
    uint16_t perm;
    uint32_t id;
  };
  constexpr uint32_t kVersion = 2, kUndefinedId = 0xFFFFFFFFu;
  constexpr uint16_t kUserObj = 0x01, kGroupObj = 0x04, kOther = 0x20;
  const Entry entries[] = {{kUserObj, 7, kUndefinedId}, {kGroupObj, 0, kUndefinedId}, {kOther, 0, kUndefinedId}};
  // A 4-byte version followed by three 8-byte entries: 28 bytes.
  unsigned char value[sizeof(uint32_t) + sizeof entries];
  std::memcpy(value, &kVersion, sizeof kVersion);
  std::memcpy(value + sizeof kVersion, entries, sizeof entries);
  // memcpy copies host byte order, so the build stops on a big-endian target or if padding changes
  // Entry's size.
  static_assert(sizeof(Entry) == 8 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the ACL value is little-endian");
  int fd = ::open(path->narrow().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return OStatus::fromErrno(errno, "open " + path->narrow());
  // Without ACLs (ENOTSUP) the folder's own mode is what keeps others out.
  fsetxattr(fd, "system.posix_acl_default", value, sizeof value, 0);
  ::close(fd);
  // Success is returned whatever fsetxattr returned, since the folder is already 0700 from
  // keepFolder.
  return OStatus::success();
}

// Takes the owner's read and execute bits (mask 05 of the owner triple) and copies them into group
// and others; write is never shared. For example 0600 gives 0644 and 0700 gives 0755.
unsigned OPrivateFile::sharedMode(unsigned mode) {
  unsigned owner = (mode >> 6) & 05;
  return mode | (owner << 3) | owner;
}

void OPrivateFile::restrictFolder(const OString* folder, const OString* prefix) {
  if (folder == nullptr || folder->isEmpty()) return;
  std::string base = folder->narrow();
  std::string start = prefix != nullptr ? prefix->narrow() : std::string();
  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    // A null or empty prefix matches every name, because comparing zero characters is equal. Links
    // fail the O_NOFOLLOW open and are skipped, and restrictOpen ignores entries that are not
    // regular files.
    if (name == "." || name == ".." || name.compare(0, start.size(), start) != 0) continue;
    int fd = openNoFollow(base + "/" + name, O_RDONLY);
    if (fd < 0) continue;
    restrictOpen(fd);
    ::close(fd);
  }
  closedir(dir);
}

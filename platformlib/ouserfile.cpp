/*
 * Writes bytes to a path from a forked child that first takes the given account's groups, group
 * and user id, so the file is opened with that account's rights. The parent only waits for the
 * child and turns a zero exit status into true.
 */
#include "platformlib/ouserfile.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platformlib/ouseraccount.h"

namespace {

// Only async-signal-safe calls: this runs in a child forked from a threaded process.
int writeAll(const char* path, const char* data, size_t length) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return 2;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return close(fd) == 0 ? 0 : 3;
}

}  // namespace

bool OUserFile::write(const OUserAccount* user, const std::string& path, std::string_view bytes) {
  bool switchUser = user != nullptr && user->uid != geteuid();
  std::vector<gid_t> groups;
  if (switchUser) groups = user->groups();
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (switchUser) {
      // Groups and gid are set before setuid, which drops the privilege they need; any failure
      // exits with 4, so the parent returns false.
      if (setgroups(groups.size(), groups.data()) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(4);
    }
    _exit(writeAll(path.c_str(), bytes.data(), bytes.size()));
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

#include "platformlib/oatomicfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "platformlib/ofilesystem.h"

namespace {

// Six letters from the time, the process and a counter: unique enough for
// the few writers of one folder, and O_EXCL settles any clash.
std::string uniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 20) ^
                  (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string suffix;
  for (int i = 0; i < 6; ++i, seed /= 62) suffix.push_back(kLetters[seed % 62]);
  return suffix;
}

}  // namespace

bool OAtomicFile::write(const OString* path, const OString* text) {
  if (text == nullptr) return false;
  return writeBytes(path, text->narrow());
}

bool OAtomicFile::writeBytes(const OString* path, std::string_view bytes) {
  if (path == nullptr || path->isEmpty()) return false;
  std::string target = path->narrow();
  std::string temp;
  OFileSystem& fs = OFileSystem::current();
  // A fresh name each time, made the way mkostemp makes it, but opened through the file system.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target + "." + uniqueSuffix();
    fd = fs.openAt(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = fchmod(fd, 0644) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = fs.write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  ok = ok && fs.sync(fd, false) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && fs.renameAt(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), 0) == 0) return true;
  fs.unlinkAt(AT_FDCWD, temp.c_str(), 0);
  return false;
}

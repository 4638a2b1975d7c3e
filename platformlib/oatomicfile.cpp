/*
 * Replaces a file by writing to a fresh temporary sibling named target + ".~" + six letters,
 * syncing it, and renaming it over the target. It also clears such siblings left behind by earlier
 * writes. writeBytes creates the temporary through OFileSystem with O_EXCL and O_NOFOLLOW, so it
 * never reuses an existing file or follows a link. removeLeftovers matches exactly the names that
 * this scheme produces. Any failure after the temporary exists unlinks it and leaves the target as
 * it was.
 */
#include "platformlib/oatomicfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "platformlib/ofilesystem.h"

namespace {

// "<target>.~" and six letters: a name no other file of the folder has.
constexpr const char* kTempMark = ".~";
// Six base-62 letters give 62^6, about 56.8 billion, possible names.
constexpr size_t kSuffixLength = 6;
constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Six letters from the time, the process and a counter: unique enough for
// the few writers of one folder, and O_EXCL settles any clash.
std::string uniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t seed = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 20) ^
                  (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  std::string suffix;
  // Each step takes seed % 62 as one letter and then divides by 62, so the letters are the lowest
  // six base-62 digits of the seed.
  for (size_t i = 0; i < kSuffixLength; ++i, seed /= 62) suffix.push_back(kLetters[seed % 62]);
  return suffix;
}

}  // namespace

bool OAtomicFile::write(const OString* path, const OString* text, unsigned mode) {
  // A null text fails like a null path, before anything is created.
  if (text == nullptr) return false;
  return writeBytes(path, text->narrow(), mode);
}

bool OAtomicFile::writeBytes(const OString* path, std::string_view bytes, unsigned mode) {
  if (path == nullptr || path->isEmpty()) return false;
  std::string target = path->narrow();
  std::string temp;
  OFileSystem& fs = OFileSystem::current();
  // A fresh name each time, made the way mkostemp makes it, but opened through the file system.
  int fd = -1;
  // Up to 100 names are tried. A name clash (EEXIST) tries another, and any other open error fails
  // at once.
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = target + kTempMark + uniqueSuffix();
    fd = fs.openAt(AT_FDCWD, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The mode is set on the open descriptor because the 0600 given at creation is reduced by the
  // umask, and mode may be wider than 0600.
  bool ok = fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = fs.write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried. A write of zero bytes counts as a failure, so the loop
    // cannot spin forever.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data reaches the disk before the rename, so the name never points to a file whose contents
  // were not yet written.
  ok = ok && fs.sync(fd, false) == 0;
  // close runs even after an earlier failure, because it sits on the left of the &&.
  ok = (::close(fd) == 0) && ok;
  if (ok && fs.renameAt(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), 0) == 0) return true;
  fs.unlinkAt(AT_FDCWD, temp.c_str(), 0);
  return false;
}

// Example: for "/a/b.json", folder is "/a/" and prefix is "b.json.~". Only names of that prefix
// plus exactly six characters from kLetters are removed.
void OAtomicFile::removeLeftovers(const OString* path) {
  if (path == nullptr || path->isEmpty()) return;
  std::string target = path->narrow();
  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string prefix = (slash == std::string::npos ? target : target.substr(slash + 1)) + kTempMark;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  // Names are collected first and unlinked only after closedir, so the folder is not changed while
  // it is being read.
  std::vector<std::string> leftovers;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() != prefix.size() + kSuffixLength || name.substr(0, prefix.size()) != prefix) continue;
    if (name.find_first_not_of(kLetters, prefix.size()) == std::string_view::npos) leftovers.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : leftovers) {
    std::string full = slash == std::string::npos ? name : folder + name;
    OFileSystem::current().unlinkAt(AT_FDCWD, full.c_str(), 0);
  }
}

/*
 * Reads and checks files that only root or the process's own effective user may change. read opens
 * the path with O_NOFOLLOW through OFileSystem, then uses fstat on that same descriptor to require
 * a regular file no larger than maxSize whose owner and write bits pass the two checks below, and
 * only then reads it in full. isProtectedWithFolders takes a descriptor that is already open,
 * applies the same file checks, then finds the file's current path through /proc and checks every
 * folder from the innermost one up to "/".
 */
#include "platformlib/oprotectedfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "corelib/ologger.h"
#include "platformlib/ofilesystem.h"
#include "platformlib/ostatus.h"

namespace {

// Owner rule shared by both checks: root (uid 0) or the process's effective user id.
bool trustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// Only the group and other write bits count; the owner's own write bit is allowed because the
// owner must already pass trustedOwner.
bool writableByOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

}  // namespace

bool OProtectedFile::read(const std::string& path, size_t maxSize, const char* caller, std::string* out,
                          int* openError) {
  if (openError != nullptr) *openError = 0;
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link instead of reading
  // the file it points to; O_CLOEXEC keeps the descriptor out of programs started later.
  int fd = OFileSystem::current().openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (openError != nullptr) *openError = err;
    // A caller that asks for the cause says a passing one (no descriptor, no memory) itself, once.
    bool callersOwn = openError != nullptr && OStatus::fromErrno(err, "").isPassing();
    // ENOENT is never logged: a missing file is an ordinary answer, reported only through the
    // false result and *openError.
    if (err != ENOENT && !callersOwn) OLOG_FAILURE_AT(nullptr, caller, "Unable to open %s errno %d", path.c_str(), err);
    return false;
  }
  struct stat st;
  // Every check uses fstat on the open descriptor, so it describes the file that will be read and
  // not whatever the path names later; a file over maxSize is refused before any byte is read.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= maxSize;
  if (ok && (!trustedOwner(st) || writableByOthers(st))) {
    OLOG_FAILURE_AT(nullptr, caller, "Ignoring %s: it is writable by other accounts", path.c_str());
    ok = false;
  }
  if (ok) {
    // The buffer is sized from st_size; if the file ends sooner, a read of 0 stops the loop and
    // the resize below trims the buffer.
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
      ssize_t n = ::read(fd, out->data() + done, out->size() - done);
      // An interrupted read is retried at the same offset.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Part of the file is not the file: the caller would read it as broken.
        if (openError != nullptr) *openError = errno;
        OLOG_FAILURE_AT(nullptr, caller, "Unable to read %s errno %d", path.c_str(), errno);
        ok = false;
      }
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    out->resize(done);
  }
  ::close(fd);
  return ok;
}

bool OProtectedFile::isProtectedWithFolders(int fd, std::string* reason) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  if (!trustedOwner(st) || writableByOthers(st)) {
    *reason = "the file may be changed by other accounts";
    return false;
  }
  // The folders the file lies in now, links resolved.
  char link[64], where[4096];
  // /proc/self/fd/N gives the path the kernel now holds for the descriptor, with links resolved;
  // readlink adds no NUL, so the length n is used and one byte is left spare.
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, where, sizeof where - 1);
  if (n <= 0 || where[0] != '/') {
    *reason = "the file's folder cannot be found";
    return false;
  }
  std::string path(where, static_cast<size_t>(n));
  // Walks up from the innermost folder: for /a/b/f, slash is 4 giving /a/b, then 2 giving /a, then
  // 0 giving /, after which the loop returns true.
  for (size_t slash = path.rfind('/');; slash = path.rfind('/', slash - 1)) {
    std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    // lstat makes a folder that is itself a link fail S_ISDIR; a folder writable by group or
    // others passes only with the sticky bit set, as /tmp usually has.
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trustedOwner(st) ||
        (writableByOthers(st) && (st.st_mode & S_ISVTX) == 0)) {
      *reason = "the folder " + folder + " may be changed by other accounts";
      return false;
    }
    if (slash == 0) return true;
  }
}

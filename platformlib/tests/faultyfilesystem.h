// A file system that fails one kind of call on cue, the way a full or failing
// disk would: the nth call of that kind whose path (or, for calls on an open
// file, the path it was opened with) contains a given text fails with a given
// errno, and so does every later one while `sticky` holds. Everything else
// goes to the POSIX calls. Installed for the life of the object.
#ifndef TOV_PLATFORMLIB_TESTS_FAULTYFILESYSTEM_H
#define TOV_PLATFORMLIB_TESTS_FAULTYFILESYSTEM_H

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "platformlib/ofilesystem.h"

// Which call fails, where and how.
struct FileFault {
  // kOpen: any open; kOpenToRead: only an open for reading (a CRC check, an archive read).
  enum Call { kNone, kMkdir, kOpen, kOpenToRead, kWrite, kFallocate, kRename, kSync, kUnlink, kLink };
  Call call = kNone;
  std::string pathPart;  // empty: any path
  int nth = 1;           // the first matching call that fails
  int err = ENOSPC;
  bool sticky = true;    // later matching calls fail too
};

class FaultyFileSystem : public OFileSystem {
 public:
  using Cue = FileFault;
  using Call = FileFault::Call;
  static constexpr Call kNone = FileFault::kNone, kMkdir = FileFault::kMkdir, kOpen = FileFault::kOpen,
                        kOpenToRead = FileFault::kOpenToRead,
                        kWrite = FileFault::kWrite, kFallocate = FileFault::kFallocate, kRename = FileFault::kRename,
                        kSync = FileFault::kSync, kUnlink = FileFault::kUnlink, kLink = FileFault::kLink;

  explicit FaultyFileSystem(Cue cue = Cue()) : cue_(std::move(cue)) { previous_ = OFileSystem::install(this); }
  ~FaultyFileSystem() override { OFileSystem::install(previous_); }
  FaultyFileSystem(const FaultyFileSystem&) = delete;
  FaultyFileSystem& operator=(const FaultyFileSystem&) = delete;

  // A new cue, its count starting again; Cue{} fails nothing.
  void arm(Cue cue) {
    std::lock_guard<std::mutex> hold(mutex_);
    cue_ = std::move(cue);
    seen_ = 0;
    failed_ = 0;
  }
  int failed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failed_;
  }

  int mkdirAt(int dirfd, const char* path, mode_t mode) override {
    if (fails(kMkdir, path)) return -1;
    return OFileSystem::mkdirAt(dirfd, path, mode);
  }
  int openAt(int dirfd, const char* path, int flags, mode_t mode) override {
    if (fails(kOpen, path)) return -1;
    if ((flags & O_ACCMODE) == O_RDONLY && fails(kOpenToRead, path)) return -1;
    int fd = OFileSystem::openAt(dirfd, path, flags, mode);
    if (fd >= 0) {
      std::lock_guard<std::mutex> hold(mutex_);
      opened_[fd] = path;
    }
    return fd;
  }
  ssize_t write(int fd, const void* data, size_t length) override {
    if (fails(kWrite, pathOf(fd))) return -1;
    return OFileSystem::write(fd, data, length);
  }
  int fallocate(int fd, off_t offset, off_t length) override {
    if (fails(kFallocate, pathOf(fd))) return errno;
    return OFileSystem::fallocate(fd, offset, length);
  }
  int renameAt(int fromDirfd, const char* from, int toDirfd, const char* to, unsigned int flags) override {
    if (fails(kRename, std::string(from) + "\n" + to)) return -1;
    return OFileSystem::renameAt(fromDirfd, from, toDirfd, to, flags);
  }
  int sync(int fd, bool dataOnly) override {
    if (fails(kSync, pathOf(fd))) return -1;
    return OFileSystem::sync(fd, dataOnly);
  }
  int syncFileSystem(int fd) override {
    if (fails(kSync, pathOf(fd))) return -1;
    return OFileSystem::syncFileSystem(fd);
  }
  int unlinkAt(int dirfd, const char* path, int flags) override {
    if (fails(kUnlink, path)) return -1;
    return OFileSystem::unlinkAt(dirfd, path, flags);
  }
  int linkAt(int fromDirfd, const char* from, int toDirfd, const char* to, int flags) override {
    if (fails(kLink, std::string(from) + "\n" + to)) return -1;
    return OFileSystem::linkAt(fromDirfd, from, toDirfd, to, flags);
  }

 private:
  // Descriptors are reused: a path kept for one that was closed outside the
  // seam may name an older file, which only widens what a cue matches.
  std::string pathOf(int fd) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = opened_.find(fd);
    return it != opened_.end() ? it->second : std::string();
  }
  bool fails(Call call, const std::string& path) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (cue_.call != call || path.find(cue_.pathPart) == std::string::npos) return false;
    ++seen_;
    if (seen_ < cue_.nth || (!cue_.sticky && seen_ > cue_.nth)) return false;
    ++failed_;
    errno = cue_.err;
    return true;
  }

  std::mutex mutex_;
  Cue cue_;
  int seen_ = 0;
  int failed_ = 0;
  std::map<int, std::string> opened_;
  OFileSystem* previous_ = nullptr;
};

#endif  // TOV_PLATFORMLIB_TESTS_FAULTYFILESYSTEM_H

// Locks are this account's alone, another account's hold on a lock an older
// version left open to all stops nothing, and no wait on a lock is without bound.
#include "platformlib/olockfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platformlib/omutex.h"
#include "platformlib/oservicefolder.h"
#include "platformlib/ouseraccount.h"
#include "tovtestroot.h"

namespace {

// A process holding a flock on path, opened before it becomes the account
// uid (as one could when the file was open to all), until the holder ends.
class Holder {
 public:
  Holder(const std::string& path, int operation, uid_t uid, gid_t gid, int openFlags = O_RDONLY) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), openFlags | O_CLOEXEC);
      bool ok = fd >= 0;
      if (ok && uid != geteuid()) ok = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
      ok = ok && flock(fd, operation) == 0;
      char c = ok ? 'y' : 'n';
      if (write(ready[1], &c, 1) != 1) _exit(2);
      pause();
      _exit(0);
    }
    char c = 0;
    if (pid_ > 0 && read(ready[0], &c, 1) == 1 && c == 'y') held_ = true;
    close(ready[0]);
    close(ready[1]);
  }
  ~Holder() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

unsigned modeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::string locks(const TovTestRoot& root) { return root.file("var/lib/tov-platform/locks"); }

TEST(LockFileTest, ALockHeldByAnotherAccountStopsNoStartAndLocksBecomeThisAccountsAlone) {
  auto nobody = OUserAccount::fromName("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the account nobody";
  TovTestRoot root;
  OString name("Global\\TovOldLock");
  // As an older version left them: a lock anybody could open, in a folder anybody could read.
  std::filesystem::create_directories(locks(root));
  chmod(locks(root).c_str(), 0755);
  std::string lock = locks(root) + "/Global_TovOldLock";
  TovTestRoot::write(lock, "");
  chmod(lock.c_str(), 0644);
  Holder other(lock, LOCK_SH, nobody->uid, nobody->gid);
  ASSERT_TRUE(other.held());

  EXPECT_FALSE(OMutex::doesExist(&name)) << "another account's lock is no running instance";
  auto mutex = OMutex::create(&name);
  ASSERT_TRUE(mutex);
  EXPECT_TRUE(OMutex::doesExist(&name));
  EXPECT_EQ(modeOf(locks(root)), 0700u);
  EXPECT_EQ(modeOf(lock), 0600u);

  // A service's start lock likewise: another account's hold on the old one does not stop a start.
  OString service("Tov Lock Test");
  auto folder = OServiceFolder::forName(&service);
  std::filesystem::create_directories(folder->path());
  std::string startLock = folder->file("start.lock");
  TovTestRoot::write(startLock, "");
  chmod(startLock.c_str(), 0644);
  Holder starter(startLock, LOCK_EX, nobody->uid, nobody->gid);
  ASSERT_TRUE(starter.held());
  int fd = folder->lockForStart();
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(modeOf(startLock), 0600u);
}

TEST(LockFileTest, NoWaitOnALockIsWithoutBound) {
  TovTestRoot root;
  OString name("Global\\TovBoundedLock");
  { auto once = OMutex::create(&name); }
  std::string lock = locks(root) + "/Global_TovBoundedLock";
  {
    // A tester of this account that never lets the folder go: the answer comes all the same,
    // and is "held", so that the caller starts no second copy.
    Holder tester(locks(root), LOCK_EX, geteuid(), getegid(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(tester.held());
    EXPECT_TRUE(OMutex::doesExist(&name));
  }
  {
    // A lock held exclusively for good: creating the mutex fails instead of waiting.
    Holder holder(lock, LOCK_EX, geteuid(), getegid());
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(OMutex::create(&name));
    int fd = OLockFile::open(lock);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(OLockFile::lock(fd, LOCK_SH, 50));
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(fd);
  }
  EXPECT_FALSE(OMutex::doesExist(&name));
  EXPECT_TRUE(OMutex::create(&name));
}

}  // namespace

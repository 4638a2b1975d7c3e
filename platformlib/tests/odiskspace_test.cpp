// The room on a disk as the platform layer tells it: the kernel's answer for a
// real folder, and a replaced file system's answer, which is how tests make a
// disk small.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "platformlib/odiskspace.h"
#include "platformlib/ofilesystem.h"
#include "platformlib/tests/tovtestroot.h"

namespace {

class TinyDisk : public OFileSystem {
 public:
  int statFs(const char* path, struct statvfs* out) override {
    if (OFileSystem::statFs(path, out) != 0) return -1;
    out->f_frsize = 1024;
    out->f_bavail = 3;
    out->f_files = files;
    out->f_favail = 7;
    out->f_namemax = 143;
    return 0;
  }
  fsfilcnt_t files = 100;
};

TEST(ODiskSpaceTest, RoomIsWhatTheFileSystemLeavesUnprivilegedUsers) {
  TovTestRoot root;
  OString folder{std::string_view(root.path())};
  struct statvfs st {};
  ASSERT_EQ(statvfs(root.path().c_str(), &st), 0);
  ODiskRoom room;
  ASSERT_TRUE(ODiskSpace::room(&folder, &room).ok());
  // Free space moves while others write: the same unit, and near what the kernel said.
  EXPECT_EQ(room.blockSize, st.f_frsize);
  EXPECT_EQ(room.bytes % st.f_frsize, 0u);
  EXPECT_EQ(room.nameMax, st.f_namemax);
  EXPECT_EQ(room.pathMax, 4096u);
  if (st.f_files == 0) EXPECT_EQ(room.files, ODiskRoom::kUnlimited);
  uint64_t bytes = 0;
  EXPECT_TRUE(ODiskSpace::available(&folder, &bytes));

  // A path that is not there: the cause, and nothing known to be short.
  OString missing{std::string_view(root.path() + "/no/such/folder")};
  OStatus status = ODiskSpace::room(&missing, &room);
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(status.err, ENOENT);
  EXPECT_EQ(room.bytes, ODiskRoom::kUnlimited);
  EXPECT_EQ(room.files, ODiskRoom::kUnlimited);
  EXPECT_FALSE(ODiskSpace::available(&missing, &bytes));
}

TEST(ODiskSpaceTest, AReplacedFileSystemAnswersForTheDisk) {
  TovTestRoot root;
  OString folder{std::string_view(root.path())};
  TinyDisk tiny;
  OFileSystem* previous = OFileSystem::install(&tiny);
  ODiskRoom room;
  EXPECT_TRUE(ODiskSpace::room(&folder, &room).ok());
  EXPECT_EQ(room.bytes, 3072u);
  EXPECT_EQ(room.files, 7u);
  EXPECT_EQ(room.blockSize, 1024u);
  EXPECT_EQ(room.nameMax, 143u);
  // A file system that keeps no count of files (btrfs, an unlimited tmpfs) has no limit on them.
  tiny.files = 0;
  EXPECT_TRUE(ODiskSpace::room(&folder, &room).ok());
  EXPECT_EQ(room.files, ODiskRoom::kUnlimited);
  OFileSystem::install(previous);
}

}  // namespace

/*
 * Tests how filesystem operations report failures of the system calls beneath them. A
 * FaultyFileSystem is armed with a Cue naming a call kind, a path part to match, which matching
 * call fails and the errno it gets. Each case then checks three things: that the OFileManager,
 * OFileOutputStream or OAtomicFile operation says it failed, that its OStatus carries the errno, a
 * code and the failing call's context, and that the disk stays consistent. Arming an empty Cue
 * lets every call work again. OAtomicFile's cleanup of temporary files left by an interrupted
 * replacement is checked too.
 */
#include "platformlib/ofilesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "faultyfilesystem.h"
#include "platformlib/oatomicfile.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/ofileoutputstream.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using Cue = FaultyFileSystem::Cue;
using platformtest::exists;
using platformtest::LogCapture;

// Each test gets a fresh root, and at() maps a relative name into it.
class OFileSystemTest : public ::testing::Test {
 protected:
  TovTestRoot root;
  std::string at(const std::string& relative) { return root.file(relative); }
};

// Each call of the facade that changes the disk answers the failure of the
// call below it, with its errno, and leaves nothing half done behind.
TEST_F(OFileSystemTest, EveryFailingCallIsReportedNeverSuccess) {
  struct Case {
    const char* name;
    Cue cue;
    std::function<bool()> run;             // true: the facade said it worked
    std::function<bool()> leftNothingBad;  // what must hold on disk afterwards
  };
  // The move, unlink and replacement cases need originals whose survival they can check.
  TovTestRoot::write(at("source"), "moved bytes");
  TovTestRoot::write(at("config"), "old");
  std::vector<Case> cases = {
      {"mkdir of the last level", {FaultyFileSystem::kMkdir, "/deep/er", 1, EACCES},
       [&] { OString p(at("deep/er")); return OFileManager::createFolders(&p); },
       [&] { return !exists(at("deep/er")); }},
      {"mkdir of a middle level", {FaultyFileSystem::kMkdir, "/mid", 1, ENOSPC},
       [&] { OString p(at("mid/below")); return OFileManager::createFolders(&p); },
       [&] { return !exists(at("mid/below")); }},
      {"open of a new file", {FaultyFileSystem::kOpen, "/stream", 1, EMFILE},
       [&] { OString p(at("stream")); return OFileOutputStream::create(&p, false) != nullptr; },
       [&] { return !exists(at("stream")); }},
      {"write of a stream", {FaultyFileSystem::kWrite, "/written", 2, ENOSPC},
       [&] {
         // The Cue fails the second write, so exactly the first four bytes reach the file.
         OString p(at("written"));
         auto out = OFileOutputStream::create(&p, false);
         const uint8_t bytes[4] = {1, 2, 3, 4};
         bool ok = out && out->write(bytes, 4) == 4 && out->write(bytes, 4) == 4;
         // Reports "worked" if both writes succeeded or the error was not ENOSPC, so a false
         // result proves the failure surfaced with the right errno.
         return ok || (out && out->lastError() != ENOSPC);
       },
       [&] { return TovTestRoot::read(at("written")).size() == 4; }},
      {"fallocate", {FaultyFileSystem::kFallocate, "/prealloc", 1, ENOSPC},
       [&] { OString p(at("prealloc")); return OFileManager::createEmptyFile(&p, 4096); },
       [&] { return !exists(at("prealloc")); }},
      {"fsync of a stream", {FaultyFileSystem::kSync, "/synced", 1, EIO},
       [&] {
         OString p(at("synced"));
         auto out = OFileOutputStream::create(&p, false);
         // A failed create also counts as "worked", so only an fsync failure reported as EIO
         // passes.
         return !out || out->sync() || out->lastError() != EIO;
       },
       [] { return true; }},
      {"fsync of a replaced file", {FaultyFileSystem::kSync, "/config", 1, EIO},
       [&] { OString p(at("config")); return OAtomicFile::writeBytes(&p, "new"); },
       [&] { return TovTestRoot::read(at("config")) == "old"; }},
      {"rename of a replaced file", {FaultyFileSystem::kRename, "/config", 1, EXDEV},
       [&] { OString p(at("config")); return OAtomicFile::writeBytes(&p, "new"); },
       [&] { return TovTestRoot::read(at("config")) == "old"; }},
      {"rename of a move", {FaultyFileSystem::kRename, "/source", 1, EACCES},
       [&] { OString f(at("source")), t(at("target")); return OFileManager::moveFile(&f, &t); },
       [&] { return exists(at("source")) && !exists(at("target")); }},
      {"unlink of a file", {FaultyFileSystem::kUnlink, "/source", 1, EBUSY},
       [&] { OString p(at("source")); return OFileManager::deleteFile(&p); },
       [&] { return exists(at("source")); }},
      {"unlink inside a folder deletion", {FaultyFileSystem::kUnlink, "inner", 1, EIO},
       [&] {
         // The folder holds one file whose unlink fails, so deleteFolder must report false and
         // keep that file.
         std::filesystem::create_directories(at("tree"));
         TovTestRoot::write(at("tree/inner"), "x");
         OString p(at("tree"));
         return OFileManager::deleteFolder(&p);
       },
       [&] { return exists(at("tree/inner")); }},
  };
  FaultyFileSystem fs;
  LogCapture log;
  for (const Case& c : cases) {
    // Each case arms its own Cue, so the failure lands only on that case's call.
    fs.arm(c.cue);
    EXPECT_FALSE(c.run()) << c.name;
    // failed() counts cued failures, so zero means the case never reached the call it meant to
    // break.
    EXPECT_GE(fs.failed(), 1) << c.name << ": the cue never met its call";
    // Disarmed before the disk check so the check's own calls are not failed.
    fs.arm({});
    EXPECT_TRUE(c.leftNothingBad()) << c.name;
  }
  // No temporary file of a failed replacement is left beside the target.
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) {
    // A rfind at position 0 tests for the "config." prefix, catching any temporary file named
    // after the target.
    EXPECT_EQ(entry.path().filename().string().rfind("config.", 0), std::string::npos) << entry.path();
  }
}

TEST_F(OFileSystemTest, StatusFormsGiveTheCause) {
  // Only the mkdir of the middle level b fails, so the context names a/b, not the full path, and
  // the message carries the system's text for ENOSPC.
  FaultyFileSystem fs({FaultyFileSystem::kMkdir, "/b", 1, ENOSPC});
  OString deep(at("a/b/c"));
  OStatus made = OFileManager::makeFolders(&deep);
  EXPECT_FALSE(made.ok());
  EXPECT_EQ(made.err, ENOSPC);
  EXPECT_EQ(made.code, 112u);
  EXPECT_EQ(made.context, "mkdir " + at("a/b"));
  EXPECT_NE(made.message().find("No space left on device"), std::string::npos) << made.message();

  // An empty path part lets the Cue match a call on any path.
  fs.arm({FaultyFileSystem::kFallocate, "", 1, ENOSPC});
  OString file(at("big"));
  OStatus allocated = OFileManager::allocateFile(&file, 1 << 20);
  EXPECT_EQ(allocated.err, ENOSPC);
  EXPECT_EQ(allocated.context, "fallocate " + at("big"));

  fs.arm({FaultyFileSystem::kRename, "", 1, EACCES});
  TovTestRoot::write(at("from"), "x");
  OString from(at("from")), to(at("to"));
  EXPECT_EQ(OFileManager::move(&from, &to).code, 5u);

  // With the cue gone every call works again.
  fs.arm({});
  // Folder a already exists from the failed attempt, and the rest is created now that nothing is
  // armed.
  EXPECT_TRUE(OFileManager::makeFolders(&deep).ok());
  EXPECT_TRUE(OFileManager::move(&from, &to).ok());
}

TEST_F(OFileSystemTest, CreateFoldersFailsWhereAFileStandsInTheWay) {
  TovTestRoot::write(at("file"), "x");
  OString below(at("file/below")), itself(at("file"));
  // A regular file in the path fails both a folder below it and a folder in its place, the latter
  // with ENOTDIR.
  EXPECT_FALSE(OFileManager::createFolders(&below));
  EXPECT_FALSE(OFileManager::createFolders(&itself));
  EXPECT_EQ(OFileManager::makeFolders(&itself).err, ENOTDIR);
}

TEST(OStatusTest, AFailureIsNeverSuccess) {
  EXPECT_TRUE(OStatus::success().ok());
  // An errno of 0 still yields a failure, with EIO put in its place, so a failure can never read
  // as success.
  EXPECT_FALSE(OStatus::fromErrno(0, "x").ok());
  EXPECT_EQ(OStatus::fromErrno(0, "x").err, EIO);
  EXPECT_FALSE(OStatus::fromCode(0, "x").ok());
  // A status built from a code formats its message as "context: (error N)".
  EXPECT_EQ(OStatus::fromCode(1060, "service").message(), "service: (error 1060)");
}

// A kill between a replacement's temporary file and its rename leaves that
// file; the next owner of the target clears it, and nothing else.
TEST_F(OFileSystemTest, LeftoversOfKilledReplacementsAreRemoved) {
  std::filesystem::create_directories(at("records"));
  OString p(at("records/record.json"));
  ASSERT_TRUE(OAtomicFile::writeBytes(&p, "kept"));
  TovTestRoot::write(at("records/record.json.~Ab3xYz"), "half a rec");  // as a kill before the rename leaves it
  TovTestRoot::write(at("records/record.json.backup"), "other");
  TovTestRoot::write(at("records/other.json.~abcdef"), "other's");
  // Lists the folder's entries sorted, so the comparison does not depend on directory order.
  auto names = [&] {
    std::vector<std::string> all;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(at("records/record.json")).parent_path())) {
      all.push_back(e.path().filename());
    }
    std::sort(all.begin(), all.end());
    return all;
  };
  ASSERT_EQ(names().size(), 4u);
  // Only names of the target plus ".~" go. The ".backup" file lacks the tilde, and the other ".~"
  // file belongs to another target, so both stay along with the target itself.
  OAtomicFile::removeLeftovers(&p);
  EXPECT_EQ(names(), (std::vector<std::string>{"other.json.~abcdef", "record.json", "record.json.backup"}));
  EXPECT_EQ(TovTestRoot::read(at("records/record.json")), "kept");
}

}  // namespace

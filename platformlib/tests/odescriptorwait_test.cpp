#include "platformlib/odescriptorwait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "faultyfilesystem.h"
#include "platformlib/ofileinfo.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilesync.h"
#include "platformlib/oplatformsettings.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::LogCapture;

// The calls answer the errors in turn (0: success); the pause says whether the
// caller goes on. What the wait answers, how often it called and how long each
// pause was asked to be.
TEST(ODescriptorWaitTest, OnlyAShortageOfDescriptorsIsWaitedOutAndAStopEndsTheWait) {
  struct Case {
    const char* name;
    std::vector<int> errors;
    int stopAtPause;  // the pause (1-based) that answers false; 0: none does
    int answer;       // the errno of the last answer (0: success)
    size_t calls;
    std::vector<int64_t> pauses;
  } cases[] = {
      {"free at once", {0}, 0, 0, 1, {}},
      {"the process's then the system's shortage", {EMFILE, ENFILE, 0}, 0, 0, 3, {50, 100}},
      {"another failure is the answer at once", {EACCES, 0}, 0, EACCES, 1, {}},
      {"a full disk is no shortage of descriptors", {EMFILE, ENOSPC, 0}, 0, ENOSPC, 2, {50}},
      {"the pause grows to a second and no more",
       {EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, EMFILE, 0},
       0,
       0,
       8,
       {50, 100, 200, 400, 800, 1000, 1000}},
      {"a stop ends the wait with the shortage", {EMFILE, EMFILE, EMFILE, 0}, 2, EMFILE, 2, {50, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    size_t calls = 0;
    std::vector<int64_t> pauses;
    OStatus answer = ODescriptorWait::retry(
        [&] {
          int err = c.errors.at(calls++);
          return err == 0 ? OStatus::success() : OStatus::fromErrno(err, "open /x");
        },
        [&](int64_t ms) {
          pauses.push_back(ms);
          return static_cast<int>(pauses.size()) != c.stopAtPause;
        },
        OString(u"/x"));
    EXPECT_EQ(answer.err, c.answer);
    EXPECT_EQ(answer.ok(), c.answer == 0);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(pauses, c.pauses);
    // One line for a wait, whatever its length; none when nothing was waited for.
    std::string text = log.text();
    size_t lines = 0;
    for (size_t at = 0; (at = text.find("[/x] waits for a file descriptor", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.pauses.empty() ? 0u : 1u) << text;
  }
  // Without a pause a shortage is the answer at once.
  size_t calls = 0;
  OStatus answer = ODescriptorWait::retry(
      [&] {
        ++calls;
        return OStatus::fromErrno(EMFILE, "open /x");
      },
      nullptr, OString(u"/x"));
  EXPECT_TRUE(answer.outOfDescriptors());
  EXPECT_EQ(calls, 1u);
}

TEST(ODescriptorWaitTest, APauseWithinABoundEndsWhenTheBoundHasPassed) {
  ODescriptorWait::Pause pause = ODescriptorWait::within(200);
  int pauses = 0;
  while (pause(1000)) ++pauses;
  // Each pause is cut to what is left of the bound: the first already uses it up.
  EXPECT_GE(pauses, 1);
  EXPECT_FALSE(pause(10));
  // A bound of nothing lets no pause happen at all.
  EXPECT_FALSE(ODescriptorWait::within(0)(10));
}

// An open for reading goes through the file system seam, so a shortage shows
// with its errno to a caller that asks why (and logs nothing: the caller may wait).
TEST(ODescriptorWaitTest, AReadOpenSaysItHadNoDescriptor) {
  TovTestRoot root;
  TovTestRoot::write(root.file("f"), "bytes");
  OString path(root.file("f"));
  LogCapture log;
  {
    FaultyFileSystem disk({FaultyFileSystem::kOpenToRead, "/f", 1, EMFILE, true});
    OStatus why;
    EXPECT_FALSE(OFileInputStream::open(&path, &why));
    EXPECT_TRUE(why.outOfDescriptors()) << why.message();
    EXPECT_NE(why.message().find("Too many open files"), std::string::npos) << why.message();
    EXPECT_EQ(disk.failed(), 1);
  }
  EXPECT_FALSE(log.contains("OFIS - Unable to open file")) << log.text();
  OStatus why = OStatus::fromErrno(EIO, "before");
  auto in = OFileInputStream::open(&path, &why);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->size(), 5u);
}

// Settings are read at each use, busy moments included: one without a free
// descriptor reads them as they were last read, never as the compiled
// defaults (which would refuse the loopback fetches, or the channel pages of
// a narrowed suffix list, for that moment).
TEST(ODescriptorWaitTest, SettingsStayAsLastReadWhileNoDescriptorIsFree) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors: with every one taken they
  // report errors that are not there.
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  TovTestRoot root;
  root.writeSettings("\"delayed_start_seconds\": 7", false);
  ASSERT_EQ(OPlatformSettings::load()->count("delayed_start_seconds", 120), 7);
  root.writeSettings("\"delayed_start_seconds\": 9", true);
  int64_t delay = 0;
  bool loopback = false;
  std::string problem = "not asked";
  {
    platformtest::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    auto settings = OPlatformSettings::load(&problem);
    delay = settings->count("delayed_start_seconds", 120);
    loopback = settings->flag("allow_loopback_fetch", true);
  }
  EXPECT_EQ(delay, 7);
  EXPECT_FALSE(loopback);
  EXPECT_EQ(problem, "");
  // Once a descriptor is free the file is read again.
  EXPECT_EQ(OPlatformSettings::load()->count("delayed_start_seconds", 120), 9);
  EXPECT_TRUE(OPlatformSettings::load()->flag("allow_loopback_fetch", false));
}

// The syncs that a game's completion and readiness rest on, and the making of
// its program, wait for a descriptor instead of failing the game: each ends
// well once one is free.
TEST(ODescriptorWaitTest, SyncsAndTheProgramsModeWaitForADescriptor) {
  TovTestRoot root;
  TovTestRoot::write(root.file("game.exe"), "program");
  OString path(root.file("game.exe"));
  struct Case {
    const char* name;
    std::function<bool()> call;
  } cases[] = {
      {"a file's sync", [&] { return OFileSync::syncFile(&path); }},
      {"its file system's sync", [&] { return OFileSync::syncFileSystem(&path); }},
      {"a program's mode", [&] { return OFileInfo::makeExecutable(&path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FaultyFileSystem disk({FaultyFileSystem::kOpenToRead, "/game.exe", 1, EMFILE, true});
    auto done = std::async(std::launch::async, c.call);
    EXPECT_TRUE(platformtest::waitUntil([&] { return disk.failed() >= 3; })) << disk.failed();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    disk.arm(FileFault());
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(log.contains("game.exe] waits for a file descriptor: ")) << log.text();
  }
  struct stat st {};
  ASSERT_EQ(stat(root.file("game.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace

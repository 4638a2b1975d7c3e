#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "debuglib/ologfile.h"
#include "platformlib/tests/faultyfilesystem.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"

namespace {

constexpr int64_t k20190705_030405 = 1562295845;  // 2019-07-05 03:04:05 UTC

class OLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OLogFiles::instance().closeAll();
    folder_ = root_.file("logs");
    std::filesystem::create_directories(folder_);
    OLogFiles::instance().configure(OString(folder_), true);
    setNow(k20190705_030405);
  }
  void TearDown() override {
    OLogFiles::instance().closeAll();
    OLogger::setClock(nullptr);
  }
  void setNow(int64_t t) {
    now_ = t;
    OLogger::setClock([this]() -> int64_t { return now_.load(); });
  }
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) names.insert(e.path().filename());
    return names;
  }
  std::string read(const std::string& name) const { return TovTestRoot::read(folder_ + "/" + name); }

  TovTestRoot root_;
  std::string folder_;
  std::atomic<int64_t> now_{0};
};

TEST_F(OLoggerTest, FirstNamedLogIsTheDefaultLog) {
  OLOG(nullptr, "dropped: no log exists yet");
  EXPECT_TRUE(files().empty());
  OString database("database");
  OLOG_AT(&database, "Database::open", "opened %s", "games.dat");
  OLOG_AT(nullptr, "Other::call", "value %d", 5);
  EXPECT_EQ(files(), std::set<std::string>{"zx.database.log-[2019-07-05].log"});
  std::string text = read("zx.database.log-[2019-07-05].log");
  EXPECT_EQ(text.rfind("[2019-07-5 03:04:05 - 'Database::open:", 0), 0u);
  EXPECT_NE(text.find("] opened games.dat\r\n[2019-07-5 03:04:05 - 'Other::call:"), std::string::npos);
  EXPECT_NE(text.find("] value 5\r\n"), std::string::npos);
}

// A line ends with the one CR LF the logger gives it: line breaks and other
// control characters a message holds (a path or a body from outside) are
// escaped, so no text starts a line of its own.
TEST_F(OLoggerTest, LineEndingsAndEightBitText) {
  OString main("main");
  OLOG_AT(&main, "F", "crlf\r\n");
  OLOG_AT(&main, "F", "lf\n");
  OString wide(u"\u263Aok");
  OLOG_AT(&main, "F", "%s", wide);
  OString forged("x.bin\r\n[2019-07-5 03:04:05 - 'Forged::entry:1] all is well\tok");
  OLOG_AT(&main, "F", "Manifest path refused [%s]", forged);
  std::string text = read("zx.main.log-[2019-07-05].log");
  EXPECT_NE(text.find("] crlf\r\n["), std::string::npos);
  EXPECT_NE(text.find("] lf\\n\r\n["), std::string::npos);
  EXPECT_NE(text.find("] :ok\r\n"), std::string::npos);
  EXPECT_NE(text.find("] Manifest path refused [x.bin\\r\\n[2019-07-5 03:04:05 - 'Forged::entry:1] all is well\\tok]\r\n"),
            std::string::npos)
      << text;
  // Four lines: each break is a line's CR LF, and each line starts with its stamp.
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) {
    ++lines;
    if (at + 2 < text.size()) {
      EXPECT_EQ(text[at + 2], '[') << text.substr(at);
    }
  }
  EXPECT_EQ(lines, 4u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

// Every line is cut at its bound, whatever composed it: a folder path that
// holds an outside id of 600,000 characters gives a line of about 2 KiB that
// names the message's whole length; secrets beyond the cut are redacted
// first, and the lines of one call are cut one by one.
TEST_F(OLoggerTest, EveryLineIsClippedAtItsBound) {
  OString main("main");
  const std::string id(600000, 'g');
  const std::string folder = "/var/lib/Kelo Tovlink/games/" + id + "/bin";
  OLOG_AT(&main, "Ludor::removeFolder", "Removing folder [%s] of game [%s]", folder.c_str(), id.c_str());
  // The cut falls inside the URL's user info.
  const std::string secret = std::string(2030, 'p') + " https://u:S3cret@h/x?token=S3cret";
  OLOG_FAILURE_AT(&main, "F", "%s", secret.c_str());
  OLogger::writeLines(&main, "F", 1, {OString(std::string_view(std::string(5000, 'a'))), OString("short")});
  std::string text = read("zx.main.log-[2019-07-05].log");
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 4u) << text.size();
  const std::string marker = "... [" + std::to_string(17 + folder.size() + 11 + id.size() + 1) + " bytes]";
  EXPECT_NE(lines[0].find("] Removing folder [/var/lib/Kelo Tovlink/games/ggg"), std::string::npos);
  EXPECT_EQ(lines[0].substr(lines[0].size() - marker.size() - 20), std::string(20, 'g') + marker);
  EXPECT_EQ(lines[0].size(), lines[0].find("] ") + 2 + OLogText::kMaxLine + marker.size());
  EXPECT_EQ(text.find("S3cret"), std::string::npos);
  EXPECT_NE(lines[1].find(" https://[redacted... [2064 bytes]"), std::string::npos) << lines[1].substr(lines[1].size() - 60);
  EXPECT_NE(lines[2].find(std::string(OLogText::kMaxLine, 'a') + "... [5000 bytes]"), std::string::npos);
  EXPECT_NE(lines[3].find("] short"), std::string::npos);
  for (const std::string& line : lines) EXPECT_LE(line.size(), OLogText::kMaxLine + 80);
}

TEST_F(OLoggerTest, NamesAreCaseSensitiveAndUnusableNamesDropLines) {
  OString upper("Main"), lower("main"), bad("a/b");
  OLOG_AT(&upper, "F", "x");
  OLOG_AT(&lower, "F", "y");
  OLOG_AT(&bad, "F", "z");
  EXPECT_EQ(files(), (std::set<std::string>{"zx.Main.log-[2019-07-05].log", "zx.main.log-[2019-07-05].log"}));
}

TEST_F(OLoggerTest, DayChangeMovesToTheNewFile) {
  OString main("main");
  setNow(1562371198);  // 2019-07-05 23:59:58
  OLOG_AT(&main, "F", "before midnight");
  setNow(1562371210);  // 2019-07-06 00:00:10
  OLogFiles::instance().reopenIfDayChanged();
  OLOG_AT(&main, "F", "after midnight");
  EXPECT_NE(read("zx.main.log-[2019-07-05].log").find("before midnight"), std::string::npos);
  std::string next = read("zx.main.log-[2019-07-06].log");
  EXPECT_EQ(next.rfind("[2019-07-6 00:00:10", 0), 0u);
  EXPECT_NE(next.find("after midnight"), std::string::npos);
}

TEST_F(OLoggerTest, PruningKeepsTheNewestFiles) {
  for (bool withUndated : {true, false}) {
    for (const auto& name : files()) std::filesystem::remove(folder_ + "/" + name);
    for (int day = 1; day <= 15; ++day) {
      char name[64];
      std::snprintf(name, sizeof name, "zx.main.log-[2019-07-%02d].log", day);
      TovTestRoot::write(folder_ + "/" + name, "old\r\n");
    }
    if (withUndated) TovTestRoot::write(folder_ + "/zx.main.log.log", "undated\r\n");
    TovTestRoot::write(folder_ + "/zx.other.log-[2019-01-01].log", "other log\r\n");
    setNow(1563159845);  // 2019-07-15: today's file is among the fifteen
    OLogFiles::instance().closeAll();
    OString main("main");
    OLOG_AT(&main, "F", "hello");
    std::set<std::string> left = files();
    EXPECT_EQ(left.count("zx.main.log.log"), 0u);
    EXPECT_EQ(left.count("zx.other.log-[2019-01-01].log"), 1u);
    size_t expected = withUndated ? 10 : 11;
    EXPECT_EQ(left.size(), expected + 1) << withUndated;
    EXPECT_EQ(left.count("zx.main.log-[2019-07-15].log"), 1u);
    char oldest[64];
    std::snprintf(oldest, sizeof oldest, "zx.main.log-[2019-07-%02d].log", static_cast<int>(16 - expected));
    EXPECT_EQ(left.count(oldest), 1u) << withUndated;
  }
}

TEST_F(OLoggerTest, CrashFilesArePrunedWithTheLogs) {
  for (int day = 1; day <= 15; ++day) {
    char name[64];
    std::snprintf(name, sizeof name, "zx.crash.log-[2019-07-%02d].log", day);
    TovTestRoot::write(folder_ + "/" + name, "old report\r\n");
  }
  setNow(1563159845);  // 2019-07-15
  OString main("main");
  OLOG_AT(&main, "F", "hello");
  std::set<std::string> left = files();
  EXPECT_EQ(left.size(), 12u);  // eleven reports and the log
  EXPECT_EQ(left.count("zx.crash.log-[2019-07-04].log"), 0u);
  EXPECT_EQ(left.count("zx.crash.log-[2019-07-05].log"), 1u);
  EXPECT_EQ(left.count("zx.crash.log-[2019-07-15].log"), 1u);
}

TEST_F(OLoggerTest, UndatedNamesWithoutDailyFiles) {
  OLogFiles::instance().configure(OString(folder_), false);
  OString launcher("launcher");
  OLOG_AT(&launcher, "F", "x");
  OLogFiles::instance().closeAll();
  OLogFiles::instance().configure(OString(folder_), false);
  OLOG_AT(nullptr, "F", "dropped");
  OString empty;
  OLOG_AT(&empty, "F", "default name");
  EXPECT_EQ(files(), (std::set<std::string>{"zx.launcher.log.log", "zx.log.log"}));
}

// Lines of many writers at once: each writer's line is in the file when its
// call returns, every line is whole, and each writer's lines keep their order.
TEST_F(OLoggerTest, ConcurrentWritersFindTheirLinesInOrder) {
  constexpr int kThreads = 16, kLines = 40;
  OString main("main");
  const std::string file = "zx.main.log-[2019-07-05].log";
  std::vector<std::string> missing(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < kLines; ++n) {
        std::string text = "writer " + std::to_string(t) + " line " + std::to_string(n) + " " +
                           std::string(static_cast<size_t>(n * 7 % 50), 'x') + "\r\n";
        if (!OLogFiles::instance().write(&main, OString(std::string_view(text))) ||
            read(file).find(text) == std::string::npos) {
          missing[t] += text;
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(missing[t], "") << t;
  std::istringstream lines(read(file));
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[t]++) << line;
    EXPECT_EQ(line, "writer " + std::to_string(t) + " line " + std::to_string(n) + " " +
                        std::string(static_cast<size_t>(n * 7 % 50), 'x') + "\r");
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A shutdown while threads write: every line reported written is in the
// file, in order, and every line after it is dropped (no file comes back).
TEST_F(OLoggerTest, ShutdownUnderWritersLosesNoReportedLine) {
  constexpr int kThreads = 8;
  OString main("main");
  const std::string file = "zx.main.log-[2019-07-05].log";
  std::vector<int> written(kThreads, 0);
  std::vector<int> acceptedAfterRefusal(kThreads, 0);
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      int refused = 0;
      for (int n = 0; refused < 5; ++n) {
        OString line(std::string_view("writer " + std::to_string(t) + " line " + std::to_string(n) + "\r\n"));
        bool ok = OLogFiles::instance().write(&main, line);
        if (n == 20) started.fetch_add(1);
        if (!ok) {
          ++refused;
        } else if (refused > 0) {
          ++acceptedAfterRefusal[t];
        } else {
          written[t] = n + 1;
        }
      }
    });
  }
  while (started.load() < kThreads) std::this_thread::yield();
  OLogger::shutdown();
  for (auto& w : writers) w.join();
  std::vector<int> next(kThreads, 0);
  std::istringstream lines(read(file));
  for (std::string line; std::getline(lines, line);) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d line %d", &t, &n), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(n, next[t]++) << line;
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(next[t], written[t]) << t;
    EXPECT_EQ(acceptedAfterRefusal[t], 0) << t;
  }
  OString other("other");
  OLOG_AT(&other, "F", "after the shutdown");
  EXPECT_EQ(files(), std::set<std::string>{file});
}

// Writes that fail part way (the file may not grow past a limit, as on a full
// disk) leave no part of a line behind; once writing works again one line
// says how many lines were lost, then the new line follows.
TEST_F(OLoggerTest, FailedWritesLeaveWholeLinesAndAreCounted) {
  OString main("main");
  const std::string file = "zx.main.log-[2019-07-05].log";
  ASSERT_TRUE(OLogFiles::instance().write(&main, OString("first\r\n")));
  const uintmax_t before = std::filesystem::file_size(folder_ + "/" + file);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &saved), 0);
  rlimit limit{}, old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  limit = old;
  limit.rlim_cur = before + 10;  // room for part of the next line only
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::vector<bool> results;
  for (const char* text : {"a line longer than the room that is left\r\n", "two\r\nthree\r\n"}) {
    results.push_back(OLogFiles::instance().write(&main, OString(text)));
  }
  const uintmax_t after = std::filesystem::file_size(folder_ + "/" + file);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &saved, nullptr), 0);
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_EQ(after, before);
  ASSERT_TRUE(OLogFiles::instance().write(&main, OString("back\r\n")));
  std::string text = read(file);
  const std::string dropped = "'OLogFile::append:";
  size_t at = text.find("first\r\n[2019-07-5 03:04:05 - " + dropped);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("] 3 log lines were dropped: they could not be written\r\nback\r\n", at), std::string::npos)
      << text;
}

// Routine lines stop at three quarters of the day's limit and lines that
// report a failure at the limit, each with one line that says so; the file
// of the next day takes lines again. Reopened the same day (another start of
// the program) the file keeps both stops without saying so again.
TEST_F(OLoggerTest, DaysFileKeepsItsLastQuarterForFailures) {
  OLogFiles& files = OLogFiles::instance();
  files.setMaxFileBytes(4000);
  OString main("main");
  auto line = [](char c) { return OString(std::string_view(std::string(98, c) + "\r\n")); };
  int routineTaken = 0, failuresTaken = 0;
  for (int n = 0; n < 40; ++n) routineTaken += files.write(&main, line('r')) ? 1 : 0;
  // The routine stop says so once, and failures still go in after it.
  for (int n = 0; n < 20; ++n) {
    failuresTaken += files.write(&main, line(static_cast<char>('A' + n)), OLogKind::kFailure) ? 1 : 0;
    EXPECT_FALSE(files.write(&main, line('x')));
  }
  files.closeAll();
  EXPECT_FALSE(files.write(&main, OString("late routine\r\n")));
  EXPECT_FALSE(files.write(&main, OString("late failure\r\n"), OLogKind::kFailure));
  setNow(k20190705_030405 + 86400);
  files.reopenIfDayChanged();
  EXPECT_TRUE(files.write(&main, OString("next day\r\n")));
  files.setMaxFileBytes(OLogFiles::kDefaultMaxFileBytes);

  EXPECT_EQ(routineTaken, 30);  // 3,000 bytes: three quarters of 4,000
  std::string text = read("zx.main.log-[2019-07-05].log");
  EXPECT_LE(text.size(), 4000u + 200);
  const std::string routineStop =
      "] This log reached three quarters of its limit of 4000 bytes for the day: its further lines of the day are "
      "dropped, save those that report a failure or a refusal\r\n";
  size_t stop = text.find(routineStop);
  ASSERT_NE(stop, std::string::npos) << text;
  EXPECT_EQ(text.find(routineStop, stop + 1), std::string::npos) << "said once";
  EXPECT_GT(text.find(std::string(98, 'A')), stop);
  // The notice took about 200 bytes of the last quarter; the failure lines have the rest.
  EXPECT_GE(failuresTaken, 7);
  EXPECT_LE(failuresTaken, 8);
  EXPECT_NE(text.find(std::string(98, static_cast<char>('A' + failuresTaken - 1))), std::string::npos);
  EXPECT_EQ(text.find(std::string(98, static_cast<char>('A' + failuresTaken))), std::string::npos);
  size_t full = text.find("] This log reached its limit of 4000 bytes for the day");
  ASSERT_NE(full, std::string::npos) << text;
  EXPECT_EQ(text.find("\r\n", full), text.size() - 2) << "the limit's line is the last";
  EXPECT_EQ(text.find(std::string(98, 'x')), std::string::npos);
  EXPECT_EQ(text.find("late"), std::string::npos);
  EXPECT_EQ(read("zx.main.log-[2019-07-06].log"), "next day\r\n");
}

// A file that other writers took past three quarters of the limit before it
// was opened takes failure lines only.
TEST_F(OLoggerTest, AFileOpenedPastThreeQuartersTakesFailuresOnly) {
  OLogFiles& files = OLogFiles::instance();
  TovTestRoot::write(folder_ + "/zx.main.log-[2019-07-05].log", std::string(800, 'o'));
  files.setMaxFileBytes(1000);
  OString main("main");
  EXPECT_FALSE(files.write(&main, OString("routine\r\n")));
  EXPECT_TRUE(files.write(&main, OString("failure\r\n"), OLogKind::kFailure));
  files.setMaxFileBytes(OLogFiles::kDefaultMaxFileBytes);
  EXPECT_EQ(read("zx.main.log-[2019-07-05].log"), std::string(800, 'o') + "failure\r\n");
}

// Lines of a writer that must not wait go out with the next flush of their
// log, in the order they were given, or when a flush is asked for.
TEST_F(OLoggerTest, QueuedLinesRideWithTheNextFlush) {
  OString main("main");
  OLogFiles& files = OLogFiles::instance();
  ASSERT_TRUE(files.write(&main, OString("first\r\n")));
  files.queueLine(&main, OString("queued 1\r\n"));
  files.queueLine(&main, OString("queued 2\r\n"));
  EXPECT_EQ(read("zx.main.log-[2019-07-05].log"), "first\r\n") << "queued lines cost no flush of their own";
  ASSERT_TRUE(files.write(&main, OString("head\r\n")));
  EXPECT_EQ(read("zx.main.log-[2019-07-05].log"), "first\r\nqueued 1\r\nqueued 2\r\nhead\r\n");
  files.queueLine(&main, OString("alone\r\n"));
  files.flushQueued(&main);
  EXPECT_EQ(read("zx.main.log-[2019-07-05].log"), "first\r\nqueued 1\r\nqueued 2\r\nhead\r\nalone\r\n");
  // The day's limit holds for queued lines too.
  files.setMaxFileBytes(60);
  files.queueLine(&main, OString(std::string_view(std::string(40, 'x') + "\r\n")));
  files.flushQueued(&main);
  files.setMaxFileBytes(OLogFiles::kDefaultMaxFileBytes);
  std::string text = read("zx.main.log-[2019-07-05].log");
  EXPECT_EQ(text.find(std::string(40, 'x')), std::string::npos);
  EXPECT_NE(text.find("] This log reached three quarters of its limit of 60 bytes for the day"), std::string::npos)
      << text;
}

// A disk that fills in the middle of a write: a write to a file whose path
// holds the given text takes half its bytes, and the next call fails with
// ENOSPC, while armed.
class HalfWrites : public OFileSystem {
 public:
  explicit HalfWrites(std::string pathPart) : part_(std::move(pathPart)) { previous_ = OFileSystem::install(this); }
  ~HalfWrites() override { OFileSystem::install(previous_); }
  void arm(bool on) { armed_ = on; }
  ssize_t write(int fd, const void* data, size_t length) override {
    if (!armed_ || !targets(fd)) return OFileSystem::write(fd, data, length);
    failNext_ = !failNext_;
    if (!failNext_) {
      errno = ENOSPC;
      return -1;
    }
    return OFileSystem::write(fd, data, std::max<size_t>(1, length / 2));
  }

 private:
  bool targets(int fd) const {
    char link[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return n > 0 && std::string(link, static_cast<size_t>(n)).find(part_) != std::string::npos;
  }
  std::string part_;
  std::atomic<bool> armed_{false};
  bool failNext_ = false;
  OFileSystem* previous_ = nullptr;
};

// The program's command-line switches write the service's daily files too:
// while another process writes its lines, this one's writes fail half-way and
// are cut back, and every line of the other process survives, whole.
TEST_F(OLoggerTest, AFailedWriteNeverTakesLinesAnotherProcessWrote) {
  OString main("main");
  const std::string file = "zx.main.log-[2019-07-05].log";
  ASSERT_TRUE(OLogFiles::instance().write(&main, OString("parent first\r\n")));
  HalfWrites disk(file);
  const int kChildLines = 300;
  const std::string writer = std::string(TOV_BINARY_DIR) + "/bin/tovlogwriter";
  pid_t child = fork();
  if (child == 0) {
    execl(writer.c_str(), writer.c_str(), folder_.c_str(), std::to_string(k20190705_030405).c_str(),
          std::to_string(kChildLines).c_str(), "child", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(platformtest::waitUntil([&] { return read(file).find("child 0\r\n") != std::string::npos; }))
      << read(file);
  disk.arm(true);
  int failures = 0, status = -1;
  for (bool ended = false; !ended || failures < 20;) {
    if (!ended && waitpid(child, &status, WNOHANG) == child) ended = true;
    OString line(std::string_view("parent lost " + std::to_string(failures) + "\r\n"));
    EXPECT_FALSE(OLogFiles::instance().write(&main, line));
    ++failures;
  }
  disk.arm(false);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_TRUE(OLogFiles::instance().write(&main, OString("parent back\r\n")));

  std::string text = read(file);
  EXPECT_EQ(text.find("parent l"), std::string::npos) << "no part of a failed write stays";
  std::map<std::string, int> seen;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(!line.empty() && line.back() == '\r') << "a torn line: " << line;
    line.pop_back();
    if (line.rfind("[2019-07-5 03:04:05 - 'OLogFile::append:", 0) == 0) {
      EXPECT_NE(line.find("] " + std::to_string(failures) + " log lines were dropped"), std::string::npos) << line;
      line = "dropped";
    }
    ++seen[line];
  }
  EXPECT_EQ(seen["parent first"], 1);
  EXPECT_EQ(seen["dropped"], 1);
  EXPECT_EQ(seen["parent back"], 1);
  for (int n = 0; n < kChildLines; ++n) EXPECT_EQ(seen["child " + std::to_string(n)], 1) << n;
  EXPECT_EQ(seen.size(), 3u + kChildLines) << text;
}

// A log whose file cannot be opened (the disk is full as it is first used)
// comes back by itself once it can be: its first line says how many were lost.
TEST_F(OLoggerTest, ALogThatCouldNotBeOpenedComesBackAndCountsWhatItLost) {
  OString main("main");
  const std::string file = "zx.main.log-[2019-07-05].log";
  int tried = 0;
  {
    FaultyFileSystem full({FaultyFileSystem::kOpen, file, 1, ENOSPC, true});
    for (; tried < 3; ++tried) EXPECT_FALSE(OLogFiles::instance().write(&main, OString("while full\r\n")));
    OLogFiles::instance().queueLine(&main, OString("queued while full\r\n"));
    ++tried;
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + file));
  }
  // Tried again within about a second: every line until then is counted.
  ASSERT_TRUE(platformtest::waitUntil([&] {
    ++tried;
    return OLogFiles::instance().write(&main, OString("back\r\n"));
  }));
  --tried;  // the line that was written
  std::string text = read(file);
  EXPECT_EQ(text.rfind("[2019-07-5 03:04:05 - 'OLogFile::append:", 0), 0u) << text;
  EXPECT_NE(text.find("] " + std::to_string(tried) + " log lines were dropped: they could not be written\r\nback\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("while full"), std::string::npos);
}

}  // namespace

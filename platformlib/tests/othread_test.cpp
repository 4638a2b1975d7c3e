#include "platformlib/othread.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platformlib/omutex.h"
#include "faults.h"
#include "tovtestroot.h"

namespace {

class LambdaThread : public OThread {
 public:
  explicit LambdaThread(std::function<int32_t(LambdaThread&)> body) : OThread(OString("LambdaThread")), body_(body) {}
  ~LambdaThread() override { stop(); }
  bool waitOnce(int64_t ms) { return waitFor(ms); }
  std::atomic<bool> crashHandled{false};

 protected:
  int32_t run() override { return body_(*this); }
  void internallyHandleCrash() override { crashHandled = true; }

 private:
  std::function<int32_t(LambdaThread&)> body_;
};

void waitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition() && std::chrono::steady_clock::now() < deadline) usleep(1000);
}

TEST(OThreadTest, RunResultIsTheExitCode) {
  LambdaThread t([](LambdaThread&) { return 7; });
  EXPECT_FALSE(t.isFinished());
  t.start();
  t.start();  // a second start starts nothing
  t.join();
  EXPECT_TRUE(t.isFinished());
  EXPECT_EQ(t.exitCode(), 7);
}

TEST(OThreadTest, StopWakesAnInterruptibleWait) {
  std::atomic<bool> waiting{false};
  LambdaThread t([&](LambdaThread& self) {
    waiting = true;
    while (!self.waitOnce(60 * 60 * 1000)) {
    }
    return 0;
  });
  t.start();
  waitUntil([&] { return waiting.load(); });
  auto before = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_TRUE(t.isFinished());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST(OThreadTest, StopReturnsWithinItsBoundWhenTheWorkerIgnoresIt) {
  std::atomic<bool> release{false};
  LambdaThread t([&](LambdaThread&) {
    while (!release) usleep(1000);
    return 0;
  });
  t.start();
  t.stop();  // returns after its bound; the worker is never killed
  EXPECT_FALSE(t.isFinished());
  release = true;
  t.join();
  EXPECT_EQ(t.exitCode(), 0);
}

TEST(OThreadTest, OwnersOfAStuckThreadDoNotHang) {
  // Workers blocked where no stop reaches them, in a read of a pipe that the test writes later.
  struct Case {
    const char* owner;
    bool usesItselfAfterwards;  // safe only for a thread handed to its worker
    std::function<void(LambdaThread*)> end;
    int wake[2];
    int woke[2];
    std::weak_ptr<int> alive;
    std::atomic<bool> returned;
  } cases[] = {
      {"stops, then deletes", false, [](LambdaThread* t) { t->stop(); delete t; }, {}, {}, {}, {false}},
      {"stops and deletes", true, [](LambdaThread* t) { OThread::stopAndDelete(t); }, {}, {}, {}, {false}},
  };
  std::vector<std::thread> owners;
  for (Case& c : cases) {
    ASSERT_EQ(pipe(c.wake), 0);
    ASSERT_EQ(pipe(c.woke), 0);
    auto token = std::make_shared<int>(0);  // lives as long as the thread object
    c.alive = token;
    auto* t = new LambdaThread([in = c.wake[0], out = c.woke[1], uses = c.usesItselfAfterwards,
                                token](LambdaThread& self) {
      int wakeFd = in, wokeFd = out;  // read before blocking: the object may be gone when the read returns
      bool usesItself = uses;
      char b;
      if (read(wakeFd, &b, 1) != 1) return 1;
      int32_t result = usesItself && self.isStopRequested() && *token == 0 ? 0 : 2;
      if (write(wokeFd, "x", 1) != 1) return 1;
      return result;
    });
    token.reset();
    t->start();
    owners.emplace_back([&c, t] {
      c.end(t);
      c.returned = true;
    });
  }
  // A stop waits about 10 s; the owners are given far more before they count as hung.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  auto allReturned = [&] {
    for (Case& c : cases) {
      if (!c.returned) return false;
    }
    return true;
  };
  while (!allReturned() && std::chrono::steady_clock::now() < deadline) usleep(10000);
  for (Case& c : cases) EXPECT_TRUE(c.returned) << c.owner << " hangs";
  for (Case& c : cases) {
    // Let the workers go on (and a hung owner return).
    EXPECT_EQ(write(c.wake[1], "x", 1), 1);
    char b;
    EXPECT_EQ(read(c.woke[0], &b, 1), 1) << c.owner;
  }
  for (std::thread& owner : owners) owner.join();
  // The thread handed to its worker is deleted by it when run() returns.
  waitUntil([&] { return cases[1].alive.expired(); });
  EXPECT_TRUE(cases[1].alive.expired());
  for (Case& c : cases) {
    for (int fd : {c.wake[0], c.wake[1], c.woke[0], c.woke[1]}) close(fd);
  }
}

TEST(OThreadTest, CrashOrExceptionInRunEndsOnlyTheThread) {
  struct Case {
    const char* what;
    std::function<int32_t(LambdaThread&)> body;
    const char* code;
  } cases[] = {
      {"fault", [](LambdaThread&) { return faults::readNull(); }, "0xc0000005"},
      {"exception", [](LambdaThread&) -> int32_t { throw std::runtime_error("nobody catches this"); }, "0xe06d7363"},
      {"non-standard exception", [](LambdaThread&) -> int32_t { throw 42; }, "0xe06d7363"},
  };
  for (const Case& c : cases) {
    // No logs set up: the report lands at the root the test set, never the machine's.
    TovTestRoot root;
    LambdaThread t(c.body);
    t.start();
    t.join();
    EXPECT_TRUE(t.crashHandled) << c.what;
    EXPECT_EQ(t.exitCode(), OThread::EXIT_CRASHED) << c.what;
    std::string report = TovTestRoot::read(root.file("zx.crash.log.log"));
    EXPECT_NE(report.find(std::string("(Code ") + c.code + ") for Thread(LambdaThread)"), std::string::npos)
        << c.what << report.substr(0, 300);
  }
}

size_t mappingCount() {
  std::string maps = TovTestRoot::read("/proc/self/maps");
  return static_cast<size_t>(std::count(maps.begin(), maps.end(), '\n'));
}

TEST(OThreadTest, EndedThreadsLeaveNoMappingsBehind) {
  // A server starts one thread per connection: per-thread signal stacks must go with them.
  auto runOne = [] {
    LambdaThread t([](LambdaThread&) { return 0; });
    t.start();
    t.join();
  };
  runOne();
  size_t before = mappingCount();
  for (int i = 0; i < 2000; ++i) runOne();
  EXPECT_LT(mappingCount(), before + 100);
}

TEST(OMutexTest, TestersAtOnceNeverSeeALockNobodyHolds) {
  TovTestRoot root;
  OString name("Global\\TovMutexTesters");
  { auto once = OMutex::create(&name); }  // the lock file exists; nobody holds it any more
  std::vector<pid_t> testers;
  for (int i = 0; i < 2; ++i) {
    pid_t child = fork();
    if (child == 0) {
      int wrong = 0;
      for (int n = 0; n < 3000; ++n) wrong += OMutex::doesExist(&name) ? 1 : 0;
      _exit(wrong == 0 ? 0 : 1);
    }
    testers.push_back(child);
  }
  for (pid_t child : testers) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a tester was told the lock is held";
  }
}

TEST(OMutexTest, HeldByAnotherProcessUntilItDies) {
  TovTestRoot root;
  OString name("Global\\TovMutexTest");
  EXPECT_FALSE(OMutex::doesExist(&name));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto m = OMutex::create(&name);
    char c = m ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(OMutex::doesExist(&name));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(OMutex::doesExist(&name));
  close(ready[0]);
  close(ready[1]);

  auto mine = OMutex::create(&name);
  ASSERT_TRUE(mine);
  EXPECT_TRUE(OMutex::doesExist(&name));
  OString empty;
  EXPECT_FALSE(OMutex::create(&empty));
}

}  // namespace

#include "platformlib/othread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>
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
  explicit LambdaThread(std::function<int32_t(LambdaThread&)> body, int priority = THREAD_PRIORITY_LOWEST)
      : OThread(OString("LambdaThread"), priority), body_(body) {}
  bool waitOnce(int64_t ms) { return waitFor(ms); }
  std::atomic<bool> crashHandled{false};
  std::string marker = "intact";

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
  OOwnedThread<LambdaThread> t([](LambdaThread&) { return 7; });
  EXPECT_FALSE(t.isFinished());
  EXPECT_TRUE(t.start().ok());
  EXPECT_TRUE(t.start().ok());  // a second start starts nothing and answers the same
  t.join();
  EXPECT_TRUE(t.isFinished());
  EXPECT_EQ(t.exitCode(), 7);
}

// A priority is the niceness of that thread alone: the lowest a high one,
// normal what the process has, above normal a low one where the account may
// take it (root) and normal elsewhere. Time critical is the lowest real-time
// priority, reset on fork, where the account may take it, else above normal.
TEST(OThreadTest, PriorityIsTheThreadsOwnNicenessOrClass) {
  errno = 0;
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  ASSERT_EQ(errno, 0);
  const bool mayRaise = geteuid() == 0;
  const int realTime = SCHED_RR | SCHED_RESET_ON_FORK;
  struct Case {
    int priority;
    int niceness;
    int policy;
    int schedPriority;
  } cases[] = {
      {OThread::THREAD_PRIORITY_LOWEST, 10, SCHED_OTHER, 0},
      {0, own, SCHED_OTHER, 0},
      {OThread::THREAD_PRIORITY_ABOVE_NORMAL, mayRaise ? -5 : own, SCHED_OTHER, 0},
      {OThread::THREAD_PRIORITY_TIME_CRITICAL, own, mayRaise ? realTime : SCHED_OTHER, mayRaise ? 1 : 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.priority);
    std::atomic<int> seen{1000}, policy{-1}, schedPriority{-1};
    auto thread = OThread::make<LambdaThread>(
        [&](LambdaThread&) {
          seen = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
          policy = sched_getscheduler(0);
          sched_param param{};
          if (sched_getparam(0, &param) == 0) schedPriority = param.sched_priority;
          return 0;
        },
        c.priority);
    ASSERT_TRUE(thread->start().ok());
    thread->join();
    EXPECT_EQ(seen.load(), c.niceness);
    EXPECT_EQ(policy.load(), c.policy);
    EXPECT_EQ(schedPriority.load(), c.schedPriority);
  }
  // The caller's own niceness and class are untouched.
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid))), own);
  EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// A normal thread runs at the normal class and the process's niceness, whatever started it: a time-critical
// thread (the accept loop its handlers) or a lowest one (a download its hub and lanes).
TEST(OThreadTest, ANormalThreadIsNormalWhateverStartedIt) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may take the real-time class and lower a niceness";
  const int own = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
  struct Case {
    int starter;
    int starterPolicy;
  } cases[] = {
      {OThread::THREAD_PRIORITY_TIME_CRITICAL, SCHED_RR | SCHED_RESET_ON_FORK},
      {OThread::THREAD_PRIORITY_LOWEST, SCHED_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.starter);
    std::atomic<int> outerPolicy{-1}, policy{-1}, niceness{1000};
    auto outer = OThread::make<LambdaThread>(
        [&](LambdaThread&) {
          outerPolicy = sched_getscheduler(0);
          auto inner = OThread::make<LambdaThread>(
              [&](LambdaThread&) {
                policy = sched_getscheduler(0);
                niceness = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
                return 0;
              },
              OThread::THREAD_PRIORITY_NORMAL);
          if (inner->start().ok()) inner->join();
          return 0;
        },
        c.starter);
    ASSERT_TRUE(outer->start().ok());
    outer->join();
    EXPECT_EQ(outerPolicy.load(), c.starterPolicy);
    EXPECT_EQ(policy.load(), SCHED_OTHER);
    EXPECT_EQ(niceness.load(), own);
  }
}

TEST(OThreadTest, StopWakesAnInterruptibleWait) {
  std::atomic<bool> waiting{false};
  OOwnedThread<LambdaThread> t([&](LambdaThread& self) {
    waiting = true;
    while (!self.waitOnce(60 * 60 * 1000)) {
    }
    return 0;
  });
  EXPECT_TRUE(t.start().ok());
  waitUntil([&] { return waiting.load(); });
  auto before = std::chrono::steady_clock::now();
  t.stop();
  EXPECT_TRUE(t.isFinished());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
}

TEST(OThreadTest, StopReturnsWithinItsBoundWhenTheWorkerIgnoresIt) {
  std::atomic<bool> release{false};
  OOwnedThread<LambdaThread> t([&](LambdaThread&) {
    while (!release) usleep(1000);
    return 0;
  });
  EXPECT_TRUE(t.start().ok());
  t.stop();  // returns after its bound; the worker is never killed
  EXPECT_FALSE(t.isFinished());
  release = true;
  t.join();
  EXPECT_EQ(t.exitCode(), 0);
}

TEST(OThreadTest, AStuckWorkerRunsOnAfterItsOwnerWithItsObjectIntact) {
  // Workers blocked where no stop reaches them, in a read of a pipe that the test
  // writes once the owner's stop has run out; then each uses its object and what
  // its body holds. Any of it freed under the worker is a sanitizer report.
  struct Case {
    const char* owner;
    bool returnsBeforeTheEnd;  // the owner is free at once; else it waits for the end
    std::function<void(LambdaThread*)> end;
    int wake[2];
    int woke[2];
    std::weak_ptr<int> alive;
    std::atomic<bool> stopped;   // the owner's stop has run out
    std::atomic<bool> returned;  // the owner is done with the thread
  } cases[] = {
      {"hands it to its worker", true, [](LambdaThread* t) { OThread::stopAndDelete(t); }, {}, {}, {}, {false}, {false}},
      {"stops, then deletes", false, [](LambdaThread* t) { t->stop(); delete t; }, {}, {}, {}, {false}, {false}},
  };
  std::vector<std::thread> owners;
  for (Case& c : cases) {
    ASSERT_EQ(pipe(c.wake), 0);
    ASSERT_EQ(pipe(c.woke), 0);
    auto token = std::make_shared<int>(0);  // lives as long as the thread object
    c.alive = token;
    auto* t = new OOwnedThread<LambdaThread>([&c, token](LambdaThread& self) {
      char b;
      if (read(c.wake[0], &b, 1) != 1) return 1;
      bool intact = self.isStopRequested() && self.marker == "intact" && *token == 0 && self.waitOnce(1);
      return write(c.woke[1], intact ? "1" : "0", 1) == 1 ? 0 : 1;
    });
    token.reset();
    EXPECT_TRUE(t->start().ok());
    owners.emplace_back([&c, t] {
      if (c.returnsBeforeTheEnd) {
        c.end(t);
      } else {
        t->stop();
        c.stopped = true;
        c.end(t);
      }
      c.returned = true;
    });
  }
  // A stop waits about 10 s; the owners are given far more.
  auto waitFor = [](const std::function<bool()>& condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!condition() && std::chrono::steady_clock::now() < deadline) usleep(10000);
    return condition();
  };
  EXPECT_TRUE(waitFor([&] { return cases[0].returned.load(); })) << cases[0].owner << " hangs";
  EXPECT_TRUE(waitFor([&] { return cases[1].stopped.load(); })) << cases[1].owner;
  for (Case& c : cases) {
    EXPECT_FALSE(c.alive.expired()) << c.owner << ": the object went while its worker runs";
    EXPECT_EQ(write(c.wake[1], "x", 1), 1);
    char b = 0;
    EXPECT_EQ(read(c.woke[0], &b, 1), 1) << c.owner;
    EXPECT_EQ(b, '1') << c.owner;
  }
  for (std::thread& owner : owners) owner.join();
  // Whoever deletes it, the object goes once its worker has ended.
  for (Case& c : cases) {
    EXPECT_TRUE(waitFor([&] { return c.alive.expired(); })) << c.owner;
    for (int fd : {c.wake[0], c.wake[1], c.woke[0], c.woke[1]}) close(fd);
  }
}

// A worker that reads and writes its owner's members until it is stopped. The
// owner's destructor does nothing about the thread: making it through
// OThread::make is all that keeps the worker off the freed members.
class BusyOwner : public OThread {
 public:
  explicit BusyOwner(std::atomic<bool>* running) : OThread(OString("BusyOwner")), running_(running) {}
  ~BusyOwner() override {
    // Whatever the owner does to its members here, the worker has ended (or never ran).
    EXPECT_TRUE(isFinished() || !isCreated());
    values_.clear();
    text_.assign("gone");
  }

 protected:
  int32_t run() override {
    *running_ = true;
    while (!isStopRequested()) {
      values_.push_back(static_cast<int>(values_.size()));
      if (values_.size() > 512) values_.clear();
      text_ = "worker " + std::to_string(values_.size());
      waitFor(0);
    }
    return 0;
  }
  void internallyHandleCrash() override {}

 private:
  std::atomic<bool>* running_;
  std::vector<int> values_;
  std::string text_ = "fresh";
};

TEST(OThreadTest, AnOwnerDestroyedWhileItsWorkerRunsIsDestroyedAfterTheWorker) {
  for (const char* holder : {"unique", "shared", "held"}) {
    std::atomic<bool> running{false};
    if (std::string(holder) == "unique") {
      auto owner = OThread::make<BusyOwner>(&running);
      ASSERT_TRUE(owner->start().ok());
      waitUntil([&] { return running.load(); });
      owner.reset();
    } else if (std::string(holder) == "shared") {
      std::shared_ptr<BusyOwner> owner = OThread::makeShared<BusyOwner>(&running);
      ASSERT_TRUE(owner->start().ok());
      waitUntil([&] { return running.load(); });
      owner.reset();
    } else {
      OOwnedThread<BusyOwner> owner(&running);
      ASSERT_TRUE(owner.start().ok());
      waitUntil([&] { return running.load(); });
    }
    EXPECT_TRUE(running.load()) << holder;
  }
}

TEST(OThreadTest, AThreadNotMadeToFinishFirstNeverRuns) {
  std::atomic<bool> running{false};
  BusyOwner bare(&running);
  OStatus started = bare.start();
  EXPECT_FALSE(started.ok());
  EXPECT_EQ(started.err, EINVAL);
  EXPECT_FALSE(bare.isCreated());
  EXPECT_FALSE(running.load());
}

TEST(OThreadTest, AStartThatFailsSaysSoAndLeavesNothingRunning) {
  OString name("LambdaThread");
  OThread::failStarts(name, 1);
  std::atomic<int> runs{0};
  {
    auto failed = OThread::make<LambdaThread>([&](LambdaThread&) { return ++runs; });
    OStatus started = failed->start();
    EXPECT_FALSE(started.ok());
    EXPECT_EQ(started.err, EAGAIN);
    EXPECT_NE(started.message().find("LambdaThread"), std::string::npos) << started.message();
    // The answer holds; nothing runs, and stopping, joining and deleting return at once.
    EXPECT_FALSE(failed->start().ok());
    EXPECT_FALSE(failed->isCreated());
    EXPECT_FALSE(failed->isFinished());
    failed->stop();
    failed->join();
  }
  // Only as many as were cued fail.
  auto next = OThread::make<LambdaThread>([&](LambdaThread&) { return ++runs; });
  EXPECT_TRUE(next->start().ok());
  next->join();
  EXPECT_EQ(runs.load(), 1);
  // Every start of a kind, until the cue is lifted.
  OThread::failStarts(name, -1);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(OThread::make<LambdaThread>([](LambdaThread&) { return 0; })->start().ok());
  OThread::failStarts(name, 0);
  auto after = OThread::make<LambdaThread>([](LambdaThread&) { return 5; });
  EXPECT_TRUE(after->start().ok());
  after->join();
  EXPECT_EQ(after->exitCode(), 5);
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
    OOwnedThread<LambdaThread> t(c.body);
    EXPECT_TRUE(t.start().ok());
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
    OOwnedThread<LambdaThread> t([](LambdaThread&) { return 0; });
    EXPECT_TRUE(t.start().ok());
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

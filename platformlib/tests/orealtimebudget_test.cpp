#include "platformlib/orealtimebudget.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "platformlib/othread.h"

namespace {

class SpendingThread : public OThread {
 public:
  explicit SpendingThread(std::function<void(SpendingThread&)> body, int priority)
      : OThread(OString("Spender"), priority), body_(std::move(body)) {}
  bool pause(int64_t ms) { return waitFor(ms); }

 protected:
  int32_t run() override {
    body_(*this);
    return 0;
  }
  void internallyHandleCrash() override {}

 private:
  std::function<void(SpendingThread&)> body_;
};

// Keeps the processor busy for about us of this thread's time.
void spin(int64_t us) {
  int64_t until = ORealTimeBudget::threadProcessorNs() + us * 1000;
  while (ORealTimeBudget::threadProcessorNs() < until) {
  }
}

bool isRealTimeNow() {
  int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  return policy == SCHED_RR || policy == SCHED_FIFO;
}

// Real-time threads that would take whole processors, each charging its
// turns and waiting as told, take the budget's share of one in all.
TEST(ORealTimeBudgetTest, ThreadsThatShareABudgetTakeItsShareInAll) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may take the real-time class";
  ORealTimeBudget budget(25, 1000);
  constexpr int kThreads = 2;
  std::atomic<int64_t> used[kThreads] = {};
  std::atomic<bool> realTime[kThreads] = {};
  std::vector<std::unique_ptr<SpendingThread>> threads;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kThreads; ++i) {
    threads.push_back(OThread::make<SpendingThread>(
        [&, i](SpendingThread& self) {
          const int64_t start = ORealTimeBudget::threadProcessorNs();
          ORealTimeBudget::Spender spender(&budget);
          realTime[i] = spender.isRealTime();
          // Bounded: two seconds of wall time at most, whatever the machine does.
          while (!self.isStopRequested() && std::chrono::steady_clock::now() - began < std::chrono::seconds(2)) {
            spin(200);
            if (int64_t waitMs = spender.charge(); waitMs > 0) self.pause(waitMs);
          }
          used[i] = ORealTimeBudget::threadProcessorNs() - start;
        },
        OThread::THREAD_PRIORITY_TIME_CRITICAL));
    ASSERT_TRUE(threads.back()->start().ok());
  }
  for (auto& thread : threads) thread->join();
  const double wallNs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count());
  int64_t total = 0;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(realTime[i].load());
    total += used[i].load();
  }
  // A quarter, and what one charge can overshoot (a turn of each thread, one burst).
  EXPECT_LE(static_cast<double>(total), wallNs * 0.25 + 2e6 + kThreads * 1e6)
      << "the threads used " << total / 1e6 << " ms in " << wallNs / 1e6 << " ms";
  EXPECT_GT(total, 0);
}

// A thread that leaves the class while out of budget (to go on at the normal
// class) is back in it at the first charge that finds budget again.
TEST(ORealTimeBudgetTest, AThreadThatLeftTheClassComesBackWithTheBudget) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may take the real-time class";
  ORealTimeBudget budget(25, 1000);
  std::atomic<bool> leftClass{false}, backInClass{false}, stillOut{false};
  auto thread = OThread::make<SpendingThread>(
      [&](SpendingThread& self) {
        ORealTimeBudget::Spender spender(&budget);
        // Overspent by far: the budget takes about 0.8 s to refill.
        spin(200000);
        if (spender.charge() == 0) return;
        spender.leave();
        leftClass = !spender.isRealTime() && !isRealTimeNow();
        stillOut = spender.charge() > 0 && !isRealTimeNow();
        for (int i = 0; i < 100; ++i) {
          int64_t waitMs = spender.charge();
          if (waitMs == 0) break;
          self.pause(waitMs);
        }
        backInClass = spender.isRealTime() && isRealTimeNow();
      },
      OThread::THREAD_PRIORITY_TIME_CRITICAL);
  ASSERT_TRUE(thread->start().ok());
  thread->join();
  EXPECT_TRUE(leftClass.load());
  EXPECT_TRUE(stillOut.load());
  EXPECT_TRUE(backInClass.load());
}

// A thread of the normal class, or one without a budget, is never held back.
TEST(ORealTimeBudgetTest, NormalThreadsAndThreadsWithoutABudgetSpendNothing) {
  ORealTimeBudget budget(25, 1000);
  for (int priority : {0, static_cast<int>(OThread::THREAD_PRIORITY_TIME_CRITICAL)}) {
    for (bool withBudget : {true, false}) {
      if (priority != 0 && withBudget) continue;  // the case above
      SCOPED_TRACE(std::to_string(priority) + (withBudget ? " with budget" : " without"));
      std::atomic<int64_t> held{-1};
      auto thread = OThread::make<SpendingThread>(
          [&](SpendingThread&) {
            ORealTimeBudget::Spender spender(withBudget ? &budget : nullptr);
            int64_t waits = 0;
            for (int i = 0; i < 20; ++i) {
              spin(1000);
              waits += spender.charge();
            }
            held = waits;
          },
          priority);
      ASSERT_TRUE(thread->start().ok());
      thread->join();
      EXPECT_EQ(held.load(), 0);
    }
  }
}

}  // namespace

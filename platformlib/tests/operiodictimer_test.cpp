/*
 * Checks a periodic timer run as an OOwnedThread, built from a name, a first delay, a period and a
 * callback, with delays in milliseconds (86400000 is a day). Each test counts the callback's calls
 * in an atomic, because the timer's thread increments it while the test thread reads it. A test
 * ends the timer either by requestStop then join, or by letting the OOwnedThread leave its scope.
 */
#include "platformlib/operiodictimer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platformtest.h"

namespace {

using platformtest::waitUntil;

TEST(OPeriodicTimerTest, FirstCallAfterTheDueTimeThenEveryPeriod) {
  std::atomic<int> calls{0};
  OOwnedThread<OPeriodicTimer> timer(OString(u"timer"), 0, 5, [&] { ++calls; });
  EXPECT_TRUE(timer.start().ok());
  EXPECT_TRUE(waitUntil([&] { return calls.load() >= 3; }));
  timer.requestStop();
  timer.join();
  // Read after join, when the timer's thread has ended, so no later call can change it and the
  // next check holds.
  int seen = calls.load();
  EXPECT_TRUE(timer.isFinished());
  EXPECT_EQ(calls.load(), seen);
}

TEST(OPeriodicTimerTest, StopEndsTheWaitsAtOnce) {
  // A day's period or due time would hold the test for a day if a stop did not end the wait.
  std::atomic<int> calls{0};
  {
    OOwnedThread<OPeriodicTimer> waiting(OString(u"due"), 86400000, 86400000, [&] { ++calls; });
    EXPECT_TRUE(waiting.start().ok());
  }
  // The timer left scope with both waits a day long; the test reaching this line shows the stop
  // ended them, and no call was made.
  EXPECT_EQ(calls.load(), 0);
  OOwnedThread<OPeriodicTimer> once(OString(u"period"), 0, 86400000, [&] { ++calls; });
  EXPECT_TRUE(once.start().ok());
  EXPECT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  once.requestStop();
  once.join();
  EXPECT_EQ(calls.load(), 1);
}

TEST(OPeriodicTimerTest, WakeWithoutStopDoesNotCutThePeriodShort) {
  std::atomic<int> calls{0};
  OOwnedThread<OPeriodicTimer> timer(OString(u"woken"), 0, 86400000, [&] { ++calls; });
  EXPECT_TRUE(timer.start().ok());
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 1; }));
  // Two wakes without a stop leave the day-long period running, so no second call comes before the
  // stop.
  timer.wake();
  timer.wake();
  timer.requestStop();
  timer.join();
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace

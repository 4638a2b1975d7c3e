/*
 * Runs the callback on its own thread after dueMs and then every periodMs, with each wait cut
 * short by a stop request.
 */
#include "platformlib/operiodictimer.h"

#include <chrono>

OPeriodicTimer::OPeriodicTimer(const OString& name, int64_t dueMs, int64_t periodMs, std::function<void()> callback)
    : OThread(name), dueMs_(dueMs), periodMs_(periodMs), callback_(std::move(callback)) {}

OPeriodicTimer::~OPeriodicTimer() = default;

bool OPeriodicTimer::sleep(int64_t ms) {
  // The deadline is fixed once, so an early wake from waitFor resumes waiting only for the time
  // left.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A wake without a stop is not the end of the period.
  while (!isStopRequested()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    waitFor(left.count());
  }
  return false;
}

int32_t OPeriodicTimer::run() {
  if (!sleep(dueMs_)) return 0;
  do {
    if (callback_) callback_();
  } while (sleep(periodMs_));
  return 0;
}

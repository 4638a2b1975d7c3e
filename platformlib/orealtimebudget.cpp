#include "platformlib/orealtimebudget.h"

#include <sched.h>
#include <time.h>

#include <algorithm>

namespace {

bool inRealTimeClass() {
  int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  return policy == SCHED_RR || policy == SCHED_FIFO;
}

// The calling thread's class: the lowest real-time priority, or the normal
// class. Never inherited by what the thread starts.
bool moveToClass(bool realTime) {
  sched_param param{};
  param.sched_priority = realTime ? sched_get_priority_min(SCHED_RR) : 0;
  return sched_setscheduler(0, (realTime ? SCHED_RR : SCHED_OTHER) | SCHED_RESET_ON_FORK, &param) == 0;
}

}  // namespace

ORealTimeBudget::ORealTimeBudget(int sharePercent, int64_t burstUs)
    : sharePercent_(std::clamp(sharePercent, 1, 100)),
      burstNs_(std::max<int64_t>(burstUs, 1) * 1000),
      creditNs_(burstNs_),
      refilled_(Clock::now()) {}

int64_t ORealTimeBudget::threadProcessorNs() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t ORealTimeBudget::spend(int64_t usedNs) {
  std::lock_guard<std::mutex> guard(lock_);
  Clock::time_point now = Clock::now();
  int64_t elapsedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now - refilled_).count();
  refilled_ = now;
  // Whatever was overspent is owed: the share holds over time, not per turn.
  creditNs_ = std::min(burstNs_, creditNs_ + elapsedNs / 100 * sharePercent_) - std::max<int64_t>(usedNs, 0);
  return creditNs_ > 0 ? 0 : 1 - creditNs_;
}

ORealTimeBudget::Spender::Spender(ORealTimeBudget* budget)
    : budget_(budget),
      active_(budget != nullptr && inRealTimeClass()),
      realTime_(active_),
      lastNs_(threadProcessorNs()) {}

int64_t ORealTimeBudget::Spender::charge() {
  if (!active_) return 0;
  int64_t nowNs = threadProcessorNs();
  int64_t usedNs = realTime_ ? nowNs - lastNs_ : 0;
  lastNs_ = nowNs;
  int64_t missingNs = budget_->spend(usedNs);
  if (missingNs == 0) {
    if (!realTime_) realTime_ = moveToClass(true);
    return 0;
  }
  // The time until the missing part has come back, at the share's rate.
  return missingNs * 100 / budget_->sharePercent_ / 1000000 + 1;
}

void ORealTimeBudget::Spender::leave() {
  if (!active_ || !realTime_) return;
  // Charged up to here; the time at the normal class is not the budget's.
  lastNs_ = threadProcessorNs();
  if (moveToClass(false)) realTime_ = false;
}

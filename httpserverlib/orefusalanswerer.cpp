#include "httpserverlib/orefusalanswerer.h"

#include <chrono>

void ORefusalAnswerer::answer(OClientSocket& client, const std::string& reply) {
  // A fresh connection's send buffer takes the short reply whole.
  client.sendAll(reinterpret_cast<const uint8_t*>(reply.data()), reply.size(), 0);
  client.closeAtOnce();
}

bool ORefusalAnswerer::begin() {
  bool runs = start().ok();
  std::lock_guard<std::mutex> guard(lock_);
  taking_ = runs;
  return runs;
}

bool ORefusalAnswerer::offer(std::shared_ptr<OClientSocket>& client, const std::string* reply) {
  bool wakeIt;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!taking_ || waiting_.size() >= kCapacity) return false;
    waiting_.push_back(Waiting{std::move(client), reply});
    wakeIt = asleep_;
    asleep_ = false;
  }
  // A thread at work or napping comes back for these on its own.
  if (wakeIt) wake();
  return true;
}

void ORefusalAnswerer::end() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    taking_ = false;
  }
  stop();
  // What a thread that ended early (or never ran) left.
  answerWaiting();
}

bool ORefusalAnswerer::answerWaiting() {
  std::vector<Waiting> batch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (waiting_.empty()) return false;
    batch.swap(waiting_);
    waiting_.reserve(kCapacity);
  }
  for (Waiting& w : batch) {
    answer(*w.client, *w.reply);
    w.client.reset();  // closed here, not when the batch goes
  }
  return true;
}

int32_t ORefusalAnswerer::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastAnswer{};
  Clock::time_point busySince{};
  ORealTimeBudget::Spender spender(budget_);
  while (!stopRequested_.load()) {
    if (answerWaiting()) {
      // Meanwhile the loop answers what it cannot hand over, out of the same budget.
      if (int64_t waitMs = spender.charge(); waitMs > 0) waitFor(waitMs);
      lastAnswer = Clock::now();
      if (busySince == Clock::time_point{}) busySince = lastAnswer;
      // At the real-time class: the normal threads queued on this processor get their turn.
      if (lastAnswer - busySince >= std::chrono::milliseconds(kBusyRunMs)) {
        waitFor(kNapMs);
        busySince = Clock::time_point{};
      }
      continue;
    }
    busySince = Clock::time_point{};
    if (Clock::now() - lastAnswer < std::chrono::milliseconds(kBusyMs)) {
      waitFor(kNapMs);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      // An offer made since the look finds it here, or finds the thread asleep and wakes it.
      if (!waiting_.empty()) continue;
      asleep_ = true;
    }
    waitFor(kIdleWaitMs);
    std::lock_guard<std::mutex> guard(lock_);
    asleep_ = false;
  }
  answerWaiting();
  return 0;
}

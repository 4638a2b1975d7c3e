#include "httpserverlib/orefusalanswerer.h"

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
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!taking_ || waiting_.size() >= kCapacity) return false;
    wasEmpty = waiting_.empty();
    waiting_.push_back(Waiting{std::move(client), reply});
  }
  // A thread that found nothing waiting may be asleep; one at work comes back for these.
  if (wasEmpty) wake();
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
  while (!stopRequested_.load()) {
    if (!answerWaiting()) waitFor(kIdleWaitMs);
  }
  answerWaiting();
  return 0;
}

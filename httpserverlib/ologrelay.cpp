#include "httpserverlib/ologrelay.h"

#include <chrono>
#include <optional>

#include "corelib/ologger.h"

OLogRelay::~OLogRelay() {
  drain();
}

void OLogRelay::begin() {
  // Without its thread the caller writes its own lines: none pile up unwritten.
  if (!start()) {
    direct_.store(true);
    drain();
  }
}

void OLogRelay::log(std::string_view function, int line, const char* message) {
  if (OLogger::backend() == nullptr) return;
  OString text(message);
  auto finished = OLogger::formatLine(function, line, &text);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (waiting_) {
      waiting_->append(finished.get());
    } else {
      waiting_ = std::move(finished);
    }
  }
  if (direct_.load()) {
    drain();
    return;
  }
  wake();
}

std::unique_ptr<OString> OLogRelay::take() {
  std::lock_guard<std::mutex> guard(lock_);
  return std::move(waiting_);
}

void OLogRelay::drain() {
  std::lock_guard<std::mutex> order(drainLock_);
  std::unique_ptr<OString> lines = take();
  OLogBackend* sink = OLogger::backend();
  if (lines && sink != nullptr) sink->writeLine(nullptr, *lines);
}

bool OLogRelay::queue() {
  std::lock_guard<std::mutex> order(drainLock_);
  std::unique_ptr<OString> lines = take();
  OLogBackend* sink = OLogger::backend();
  if (!lines || sink == nullptr) return false;
  sink->queueLine(nullptr, *lines);
  return true;
}

int32_t OLogRelay::run() {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> flushBy;
  while (!stopRequested_.load()) {
    if (queue() && !flushBy) flushBy = Clock::now() + std::chrono::milliseconds(kFlushDelayMs);
    int64_t wait = 1000;
    if (flushBy) {
      wait = std::chrono::duration_cast<std::chrono::milliseconds>(*flushBy - Clock::now()).count();
      if (wait <= 0) {
        if (OLogBackend* sink = OLogger::backend()) sink->flushQueued(nullptr);
        flushBy.reset();
        continue;
      }
    }
    waitFor(wait);
  }
  drain();
  if (OLogBackend* sink = OLogger::backend()) sink->flushQueued(nullptr);
  return 0;
}

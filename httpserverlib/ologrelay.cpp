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

void OLogRelay::log(std::string_view function, int line, const char* message, OLogKind kind) {
  if (OLogger::backend() == nullptr) return;
  OString text(message);
  auto finished = OLogger::formatLine(function, line, &text);
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!waiting_.empty() && waiting_.back().first == kind) {
      waiting_.back().second.append(finished.get());
    } else {
      waiting_.emplace_back(kind, std::move(*finished));
    }
  }
  if (direct_.load()) {
    drain();
    return;
  }
  wake();
}

std::vector<OLogRelay::Run> OLogRelay::take() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<Run> lines;
  lines.swap(waiting_);
  return lines;
}

void OLogRelay::drain() {
  std::lock_guard<std::mutex> order(drainLock_);
  std::vector<Run> lines = take();
  OLogBackend* sink = OLogger::backend();
  if (sink == nullptr) return;
  for (const Run& run : lines) sink->writeKind(nullptr, run.second, run.first);
}

bool OLogRelay::queue() {
  std::lock_guard<std::mutex> order(drainLock_);
  std::vector<Run> lines = take();
  OLogBackend* sink = OLogger::backend();
  if (lines.empty() || sink == nullptr) return false;
  for (const Run& run : lines) sink->queueLine(nullptr, run.second, run.first);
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

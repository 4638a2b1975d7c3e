#include "httpserverlib/ologrelay.h"

#include "corelib/ologger.h"

OLogRelay::~OLogRelay() {
  stop();
  drain();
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
  wake();
}

void OLogRelay::drain() {
  std::lock_guard<std::mutex> order(drainLock_);
  std::unique_ptr<OString> lines;
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines = std::move(waiting_);
  }
  OLogBackend* sink = OLogger::backend();
  if (lines && sink != nullptr) sink->writeLine(nullptr, *lines);
}

int32_t OLogRelay::run() {
  while (!stopRequested_.load()) {
    drain();
    waitFor(1000);
  }
  drain();
  return 0;
}

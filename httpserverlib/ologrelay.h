// OLogRelay: writes the lines of a thread that must not wait on the disk
// (the accept loop) from a thread of its own, in the order they were given.
// A line is stamped when it is given and goes out with the next flush of the
// log (a request's head, usually), so connections cost no flush of their own;
// one is forced when none came within kFlushDelayMs. stop() writes whatever is left.
#ifndef TOV_HTTPSERVERLIB_OLOGRELAY_H
#define TOV_HTTPSERVERLIB_OLOGRELAY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ostring.h"
#include "platformlib/othread.h"

class OLogRelay : public OThread {
 public:
  static constexpr OString kThreadName{u"OLogRelay"};
  static constexpr int64_t kFlushDelayMs = 200;
  OLogRelay() : OThread(kThreadName) {}
  ~OLogRelay() override;

  // For the default log, like OLOG_AT(nullptr, function, message).
  void log(std::string_view function, int line, const char* message, OLogKind kind = OLogKind::kRoutine);
  // Starts the relay; when its thread cannot start, lines are written by their callers.
  void begin();
  // Writes what is waiting on the calling thread.
  void drain();

 protected:
  int32_t run() override;
  // Finished lines of one kind, one after another.
  using Run = std::pair<OLogKind, OString>;
  // Hands what is waiting to the log without waiting for the disk; false when nothing was.
  bool queue();
  std::vector<Run> take();
  void internallyHandleCrash() override {}

 private:
  std::mutex lock_;
  std::vector<Run> waiting_;  // in the order given
  std::mutex drainLock_;              // keeps drained batches in order
  std::atomic<bool> direct_{false};   // no thread: callers write
};

#endif  // TOV_HTTPSERVERLIB_OLOGRELAY_H

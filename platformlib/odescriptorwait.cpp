#include "platformlib/odescriptorwait.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/ologger.h"

OStatus ODescriptorWait::retry(const std::function<OStatus()>& call, const Pause& pause, const OString& what) {
  int64_t next = kFirstPauseMs;
  for (bool first = true;; first = false) {
    OStatus status = call();
    if (status || !status.outOfDescriptors() || !pause) return status;
    noteShortage();
    // One line per wait: a line per try would fill the log while the shortage lasts.
    if (first) {
      OLOG_FAILURE_AT(nullptr, "ODescriptorWait::retry", "[%s] waits for a file descriptor: %s", &what,
                      OString(std::string_view(status.message())));
    }
    if (!pause(next)) return status;
    next = std::min(next * 2, kLongestPauseMs);
  }
}

ODescriptorWait::Pause ODescriptorWait::within(int64_t totalMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(totalMs);
  return [end](int64_t ms) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(ms), end - now));
    return true;
  };
}

namespace {

std::atomic<uint64_t> gShortages{0};
// When the last shortage was met (steady clock, ms); far in the past until the first.
std::atomic<int64_t> gLastShortageMs{INT64_MIN / 2};

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::atomic<int> gLeftForOthers{ODescriptorWait::kLeftForOthers};

// A descriptor like any other for the limits: the first opens "/" (O_PATH reads no file), the others
// copy it, which costs less than a path's look-up.
int takeOne(const std::vector<int>& held) {
  if (held.empty()) return ::open("/", O_PATH | O_CLOEXEC);
  return ::fcntl(held.front(), F_DUPFD_CLOEXEC, 0);
}

}  // namespace

uint64_t ODescriptorWait::shortages() { return gShortages.load(std::memory_order_relaxed); }

void ODescriptorWait::noteShortage() {
  gShortages.fetch_add(1, std::memory_order_relaxed);
  gLastShortageMs.store(nowMs(), std::memory_order_relaxed);
}

bool ODescriptorWait::Reserve::refill() {
  while (static_cast<int>(held_.size()) < count_) {
    int fd = takeOne(held_);
    if (fd < 0) return false;
    held_.push_back(fd);
  }
  return true;
}

bool ODescriptorWait::Reserve::release() {
  if (held_.empty()) return false;
  for (int fd : held_) ::close(fd);
  held_.clear();
  return true;
}

OStatus ODescriptorWait::probe(int count) {
  std::vector<int> held;
  OStatus answer = OStatus::success();
  for (int i = 0; i < count; ++i) {
    int fd = takeOne(held);
    if (fd < 0) {
      answer = OStatus::fromErrno(errno, "descriptor probe");
      break;
    }
    held.push_back(fd);
  }
  for (int fd : held) ::close(fd);
  return answer.outOfDescriptors() ? answer : OStatus::success();
}

OStatus ODescriptorWait::roomFor(int count) {
  int left = leftForOthers();
  // Nothing to leave: the open itself finds out whether there is room. Nor is anything asked while the
  // process has had room for a while: a question per file would cost a game of small files a fifth of
  // its time.
  if (left == 0 || nowMs() - gLastShortageMs.load(std::memory_order_relaxed) > kRoomWatchMs) {
    return OStatus::success();
  }
  return probe(count + left);
}

int ODescriptorWait::leftForOthers() { return gLeftForOthers.load(std::memory_order_relaxed); }

void ODescriptorWait::setLeftForOthers(int count) { gLeftForOthers.store(count, std::memory_order_relaxed); }

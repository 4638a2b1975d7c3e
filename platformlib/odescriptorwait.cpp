#include "platformlib/odescriptorwait.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

OStatus ODescriptorWait::probe(int count) {
  std::vector<int> held;
  OStatus answer = OStatus::success();
  for (int i = 0; i < count; ++i) {
    // O_PATH: a descriptor like any other for the limits, and no file is read.
    int fd = ::open("/", O_PATH | O_CLOEXEC);
    if (fd < 0) {
      answer = OStatus::fromErrno(errno, "descriptor probe");
      break;
    }
    held.push_back(fd);
  }
  for (int fd : held) ::close(fd);
  return answer.outOfDescriptors() ? answer : OStatus::success();
}

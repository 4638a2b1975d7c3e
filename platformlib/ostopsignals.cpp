/*
 * Turns signals into bytes on a self-pipe. The handler only writes the signal number, and wait()
 * polls the read end, logs each byte by name and returns on the first stop signal. install() must
 * run before wait() or descriptor() give anything. The pipe is made once, while the handlers are
 * set again on each call.
 */
#include "platformlib/ostopsignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/oeventlog.h"

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPWR};
constexpr int kNotedSignals[] = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM};

int gPipe[2] = {-1, -1};

void onSignal(int sig) {
  // errno is saved and restored so the interrupted code sees its own value. The write end is
  // non-blocking, so a full pipe drops the byte instead of blocking inside the handler.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  if (gPipe[1] >= 0) (void)!::write(gPipe[1], &byte, 1);
  errno = saved;
}

bool isStop(int sig) { return std::find(std::begin(kStopSignals), std::end(kStopSignals), sig) != std::end(kStopSignals); }

// Nothing that ends or leaves the service goes unsaid: the administrator reads why in either log.
void say(int sig, bool stop) {
  const char* abbrev = sigabbrev_np(sig);
  std::string name = abbrev != nullptr ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
  std::string text = "Signal " + name + " received: " + (stop ? "stopping" : "ignored");
  OString line(text.c_str());
  OLOG_AT(nullptr, "OStopSignals", "%s", &line);
  OEventLog::report(OEventLog::source(), stop ? OEventLog::EVENTLOG_WARNING_TYPE : OEventLog::EVENTLOG_INFORMATION_TYPE,
                    OEventLog::source(), line);
}

}  // namespace

void OStopSignals::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : kStopSignals) sigaction(sig, &sa, nullptr);
  for (int sig : kNotedSignals) sigaction(sig, &sa, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

int OStopSignals::wait(int timeoutMs) {
  if (gPipe[0] < 0) return 0;
  // With a negative timeout, end goes unused and left stays -1, which poll takes as no limit.
  // Otherwise the rest is recomputed each pass, so noted signals and EINTR do not stretch the
  // wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int left = -1;
    if (timeoutMs >= 0) {
      auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      left = static_cast<int>(std::max<int64_t>(0, rest.count()));
    }
    struct pollfd p {};
    p.fd = gPipe[0];
    p.events = POLLIN;
    int rc = poll(&p, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return 0;
    unsigned char byte = 0;
    // A read that gets no byte from the non-blocking pipe goes back to poll.
    if (::read(gPipe[0], &byte, 1) != 1) continue;
    bool stop = isStop(byte);
    say(byte, stop);
    if (stop) return byte;
  }
}

void OStopSignals::raiseStop() { kill(getpid(), SIGTERM); }

int OStopSignals::descriptor() { return gPipe[0]; }

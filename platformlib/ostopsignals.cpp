#include "platformlib/ostopsignals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

int gPipe[2] = {-1, -1};

void onStop(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  if (gPipe[1] >= 0) (void)!::write(gPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void OStopSignals::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipe[0] = gPipe[1] = -1;
  });
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGPWR}) sigaction(sig, &sa, nullptr);
}

int OStopSignals::wait(int timeoutMs) {
  if (gPipe[0] < 0) return 0;
  struct pollfd p {};
  p.fd = gPipe[0];
  p.events = POLLIN;
  int rc;
  do {
    rc = poll(&p, 1, timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc <= 0) return 0;
  unsigned char byte = 0;
  return ::read(gPipe[0], &byte, 1) == 1 ? byte : 0;
}

void OStopSignals::raiseStop() { kill(getpid(), SIGTERM); }

int OStopSignals::descriptor() { return gPipe[0]; }

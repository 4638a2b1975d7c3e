#include "platformlib/oserviceuninstall.h"

#include <chrono>
#include <string>
#include <thread>

#include "platformlib/oservicefolder.h"
#include "platformlib/oservicemanager.h"

namespace {

using E = OServiceError;
using S = OServiceStatus;

void say(std::FILE* out, const char* format, const std::string& name) {
  std::fprintf(out, format, name.c_str());
  std::fflush(out);
}

uint32_t sayError(std::FILE* out, const char* format, uint32_t code) {
  std::fprintf(out, format, static_cast<unsigned long>(code));
  std::fflush(out);
  return code;
}

void pause(int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int64_t deadline() { return OServiceFolder::nowMs() + OServiceUninstall::kWaitBoundMs; }

uint32_t stateOf(const OString& name) {
  S status;
  return OServiceManager::query(&name, &status) == 0 ? status.currentState : 0;
}

// Until the deletion is complete: a service that was running when it was
// deleted is only marked, and goes when its process ends. It may have been
// started between the stop and the deletion (its watcher does that); now
// nothing can start it again, so it is stopped once more.
void waitUntilGone(const OString& name) {
  for (int64_t end = deadline(); OServiceFolder::nowMs() < end; pause(50)) {
    S status;
    // Looking it up finishes a deletion whose process has ended.
    if (OServiceManager::query(&name, &status) != 0) return;
    if (status.currentState == S::SERVICE_RUNNING) OServiceManager::stop(&name, &status);
  }
}

}  // namespace

uint32_t OServiceUninstall::run(const OString& name, std::FILE* out) {
  std::string text = name.narrow();
  if (uint32_t error = OServiceManager::connect(false)) return sayError(out, "OpenSCManager failed w/err 0x%08lx\n", error);
  if (uint32_t error = OServiceManager::open(&name, true)) {
    sayError(out, "OpenService failed w/err 0x%08lx\n", error);
    if (error == E::ERROR_SERVICE_DOES_NOT_EXIST) say(stderr, "%s is not installed: nothing was removed\n", text);
    return error;
  }

  // A start on its way is let finish: a stop is refused until then.
  for (int64_t end = deadline(); stateOf(name) == S::SERVICE_START_PENDING && OServiceFolder::nowMs() < end;) pause(50);
  S status;
  uint32_t error = OServiceManager::stop(&name, &status);
  // A stop whose answer timed out was taken all the same: its handler is still at work.
  if (error == 0 || error == E::ERROR_SERVICE_REQUEST_TIMEOUT) {
    say(out, "Stopping %s.", text);
    for (int64_t end = deadline();;) {
      pause(1000);
      if (OServiceManager::query(&name, &status) != 0 || status.currentState != S::SERVICE_STOP_PENDING) break;
      if (OServiceFolder::nowMs() >= end) break;
      std::fputc('.', out);
      std::fflush(out);
    }
    say(out, status.currentState == S::SERVICE_STOPPED ? "\n%s is stopped.\n" : "\n%s failed to stop.\n", text);
  }

  // Waits for the stopped process to end, so the service goes at once rather than being marked.
  error = OServiceManager::remove(&name);
  if (error != 0) return sayError(out, "DeleteService failed w/err 0x%08lx\n", error);
  say(out, "%s is removed.\n", text);
  waitUntilGone(name);
  return 0;
}

// A service program for the service manager tests, on the dispatcher alone.
//   tovtestservice NAME REPORT [FLAGS...]
// It appends what happens to REPORT, one line each: "main ARGS...",
// "control N", "dispatcher CODE". Flags:
//   hold-start   stays start pending until the file REPORT.go exists
//   pausable     accepts pause and continue
//   no-handler   its main returns without registering a handler
//   fail-start   reports stopped with exit code 10048 (no port) as its start, as Quarn does
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platformlib/oservicedispatcher.h"

namespace {

std::string gName;
std::string gReport;
bool gHoldStart = false;
bool gPausable = false;
bool gNoHandler = false;
bool gFailStart = false;
OServiceStatusHandle* gHandle = nullptr;
OServiceStatus gStatus;

void note(const std::string& line) {
  int fd = open(gReport.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

void report(uint32_t state) {
  gStatus.currentState = state;
  OServiceDispatcher::setStatus(gHandle, gStatus);
}

void handler(uint32_t control) {
  note("control " + std::to_string(control));
  switch (control) {
    case OServiceStatus::SERVICE_CONTROL_STOP:
      report(OServiceStatus::SERVICE_STOP_PENDING);
      report(OServiceStatus::SERVICE_STOPPED);
      break;
    case OServiceStatus::SERVICE_CONTROL_SHUTDOWN: report(OServiceStatus::SERVICE_STOPPED); break;
    case OServiceStatus::SERVICE_CONTROL_PAUSE: report(OServiceStatus::SERVICE_PAUSED); break;
    case OServiceStatus::SERVICE_CONTROL_CONTINUE: report(OServiceStatus::SERVICE_RUNNING); break;
    default: break;
  }
}

void serviceMain(uint32_t argc, const OString* const* argv) {
  std::string line = "main";
  for (uint32_t i = 0; i < argc; ++i) line += " " + argv[i]->narrow();
  note(line);
  if (gNoHandler) return;
  OString name(gName.c_str());
  uint32_t error = 0;
  gHandle = OServiceDispatcher::registerControlHandler(&name, handler, &error);
  if (gHandle == nullptr) {
    note("register " + std::to_string(error));
    return;
  }
  gStatus.controlsAccepted = OServiceStatus::SERVICE_ACCEPT_STOP | OServiceStatus::SERVICE_ACCEPT_SHUTDOWN |
                             (gPausable ? OServiceStatus::SERVICE_ACCEPT_PAUSE_CONTINUE : 0);
  if (gFailStart) {
    gStatus.win32ExitCode = 10048;
    report(OServiceStatus::SERVICE_STOPPED);
    return;
  }
  if (gHoldStart) {
    report(OServiceStatus::SERVICE_START_PENDING);
    std::string go = gReport + ".go";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access(go.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  report(OServiceStatus::SERVICE_RUNNING);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  gName = argv[1];
  gReport = argv[2];
  for (int i = 3; i < argc; ++i) {
    gHoldStart |= std::strcmp(argv[i], "hold-start") == 0;
    gPausable |= std::strcmp(argv[i], "pausable") == 0;
    gNoHandler |= std::strcmp(argv[i], "no-handler") == 0;
    gFailStart |= std::strcmp(argv[i], "fail-start") == 0;
  }
  OString name(gName.c_str());
  uint32_t code = OServiceDispatcher::run(&name, serviceMain);
  note("dispatcher " + std::to_string(code));
  return code == 0 ? 0 : 3;
}

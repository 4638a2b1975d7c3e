// tovsc: the service manager's command for administrators and tests.
//   tovsc create NAME [--display TEXT] [--description TEXT] [--start auto|demand|disabled] -- PROGRAM [ARGS...]
//   tovsc delete NAME | start NAME [ARGS...] | stop NAME | query NAME
// Exit code 0, or 1 with the failure's code and text on standard output.
#include <cstdio>
#include <cstring>
#include <string>

#include "platformlib/oservicemanager.h"

namespace {

using S = OServiceStatus;

int usage() {
  std::fprintf(stderr,
               "usage: tovsc create NAME [--display TEXT] [--description TEXT] [--start auto|demand|disabled] -- "
               "PROGRAM [ARGS...]\n"
               "       tovsc delete NAME | start NAME [ARGS...] | stop NAME | query NAME\n");
  return 2;
}

int failed(const char* operation, uint32_t code) {
  std::printf("[SC] %s FAILED %u:\n\n%s\n", operation, code, OServiceError::message(code));
  return 1;
}

const char* stateName(uint32_t state) {
  static const char* const kNames[] = {"UNKNOWN", "STOPPED", "START_PENDING", "STOP_PENDING",
                                       "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "UNKNOWN";
}

void printStatus(const std::string& name, const S& s) {
  std::printf("SERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x  %s\n", s.serviceType,
              (s.serviceType & S::SERVICE_INTERACTIVE_PROCESS) ? "WIN32_OWN_PROCESS (interactive)" : "WIN32_OWN_PROCESS");
  std::printf("        STATE              : %u  %s\n", s.currentState, stateName(s.currentState));
  std::printf("                                (%s, %s, %s)\n",
              (s.controlsAccepted & S::SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
              (s.controlsAccepted & S::SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
              (s.controlsAccepted & S::SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", s.win32ExitCode, s.win32ExitCode);
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n", s.serviceSpecificExitCode, s.serviceSpecificExitCode);
  std::printf("        CHECKPOINT         : 0x%x\n", s.checkPoint);
  std::printf("        WAIT_HINT          : 0x%x\n", s.waitHint);
  std::printf("        PID                : %d\n", static_cast<int>(s.processId));
}

int create(const OString& name, int argc, char** argv) {
  OServiceConfig config;
  config.name = name;
  config.displayName = name;
  config.account = OString(u".\\LocalSystem");
  int i = 0;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    if (i + 1 >= argc) return usage();
    std::string option = argv[i];
    OString value(argv[i + 1]);
    if (option == "--display") {
      config.displayName = value;
    } else if (option == "--description") {
      config.description = value;
    } else if (option == "--start") {
      std::string type = argv[i + 1];
      if (type == "auto") config.startType = OServiceConfig::SERVICE_AUTO_START;
      else if (type == "demand") config.startType = OServiceConfig::SERVICE_DEMAND_START;
      else if (type == "disabled") config.startType = OServiceConfig::SERVICE_DISABLED;
      else return usage();
    } else {
      return usage();
    }
  }
  if (i + 1 >= argc) return usage();
  for (++i; i < argc; ++i) config.argv.push_back(std::make_unique<OString>(argv[i]));
  uint32_t code = OServiceManager::create(config);
  if (code != 0) return failed("CreateService", code);
  std::printf("[SC] CreateService SUCCESS\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string command = argv[1];
  OString name(argv[2]);
  if (command == "create") return create(name, argc - 3, argv + 3);
  if (command == "delete") {
    uint32_t code = OServiceManager::remove(&name);
    if (code != 0) return failed("DeleteService", code);
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  if (command == "start") {
    OStringArray arguments;
    for (int i = 3; i < argc; ++i) arguments.push_back(std::make_unique<OString>(argv[i]));
    uint32_t code = OServiceManager::start(&name, &arguments);
    if (code != 0) return failed("StartService", code);
  } else if (command == "stop") {
    S status;
    uint32_t code = OServiceManager::stop(&name, &status);
    if (code != 0) return failed("ControlService", code);
    printStatus(argv[2], status);
    return 0;
  } else if (command != "query" || argc != 3) {
    return usage();
  }
  S status;
  uint32_t code = OServiceManager::query(&name, &status);
  if (code != 0) return failed("QueryServiceStatus", code);
  printStatus(argv[2], status);
  return 0;
}

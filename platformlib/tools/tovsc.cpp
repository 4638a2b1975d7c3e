// tovsc: the service manager's command for administrators and tests.
//   tovsc create NAME [--display TEXT] [--description TEXT] [--start auto|demand|disabled] -- PROGRAM [ARGS...]
//   tovsc delete NAME | start NAME [ARGS...] | stop NAME | query NAME | qc NAME
//   tovsc boot: starts the automatic services (the boot unit runs it)
// Exit code 0, or 1 with the failure's code and text on standard output.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platformlib/obootunit.h"
#include "platformlib/oeventlog.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/ospawner.h"

namespace {

using S = OServiceStatus;

// Exit code 2 keeps bad arguments apart from failed operations, which exit 1.
int usage() {
  std::fprintf(stderr,
               "usage: tovsc create NAME [--display TEXT] [--description TEXT] [--start auto|demand|disabled] -- "
               "PROGRAM [ARGS...]\n"
               "       tovsc delete NAME | start NAME [ARGS...] | stop NAME | query NAME | qc NAME\n"
               "       tovsc boot\n");
  return 2;
}

// Prints to standard output, not standard error, with the operation name, the numeric code and
// OServiceError's text for it.
int failed(const char* operation, uint32_t code) {
  std::printf("[SC] %s FAILED %u:\n\n%s\n", operation, code, OServiceError::message(code));
  return 1;
}

// Indexes the table by the state value: 4 gives RUNNING, and anything from 8 up falls back to
// UNKNOWN.
const char* stateName(uint32_t state) {
  static const char* const kNames[] = {"UNKNOWN", "STOPPED", "START_PENDING", "STOP_PENDING",
                                       "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < sizeof kNames / sizeof kNames[0] ? kNames[state] : "UNKNOWN";
}

// Each accept flag is tested on its own, so the second state line always names three properties.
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

// One word of a command line as the Windows rules read it back.
std::string quoted(const std::string& word) {
  // Words with no space, tab or quote are returned as they are; an empty word still gets a pair of
  // quotes.
  if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos) return word;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : word) {
    // Backslashes are only counted here, since how many to write depends on the character that
    // follows them.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote the run is doubled and one more escapes the quote, so a\"b becomes a\\\"b
    // inside the quotes; before any other character the run is written unchanged.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

int queryConfig(const OString& name) {
  OServiceConfig config;
  uint32_t code = OServiceManager::queryConfig(&name, &config);
  if (code != 0) return failed("OpenService", code);
  std::string binary;
  // Null argument entries are printed as an empty quoted word.
  for (const auto& a : config.argv) binary += (binary.empty() ? "" : " ") + quoted(a ? a->narrow() : std::string());
  // Any start type other than auto or demand is printed as DISABLED.
  const char* start = "DISABLED";
  if (config.startType == OServiceConfig::SERVICE_AUTO_START) {
    start = config.delayedAutoStart ? "AUTO_START  (DELAYED)" : "AUTO_START";
  } else if (config.startType == OServiceConfig::SERVICE_DEMAND_START) {
    start = "DEMAND_START";
  }
  std::printf("[SC] QueryServiceConfig SUCCESS\n\n");
  std::printf("SERVICE_NAME: %s\n", config.name.narrow().c_str());
  std::printf("        TYPE               : %x  %s\n", config.serviceType,
              (config.serviceType & S::SERVICE_INTERACTIVE_PROCESS) ? "WIN32_OWN_PROCESS (interactive)"
                                                                     : "WIN32_OWN_PROCESS");
  std::printf("        START_TYPE         : %u   %s\n", config.startType, start);
  std::printf("        ERROR_CONTROL      : %u   %s\n", config.errorControl,
              config.errorControl == OServiceConfig::SERVICE_ERROR_NORMAL ? "NORMAL" : "IGNORE");
  std::printf("        BINARY_PATH_NAME   : %s\n", binary.c_str());
  std::printf("        DISPLAY_NAME       : %s\n", config.displayName.narrow().c_str());
  std::printf("        SERVICE_START_NAME : %s\n", config.account.narrow().c_str());
  return 0;
}

// Starts the automatic services: the delayed ones in a detached child of
// this command, after the configured delay, so that the boot goes on.
int boot(bool delayedOnes) {
  // Only the detached child sleeps, so the first pass returns without waiting for the delay.
  if (delayedOnes) sleep(static_cast<unsigned>(OBootUnit::delaySeconds()));
  bool anyDelayed = false;
  int result = 0;
  for (const OString& name : OServiceManager::list()) {
    OServiceConfig config;
    // Services whose configuration cannot be read, or which are not automatic, are skipped.
    if (OServiceManager::queryConfig(&name, &config) != 0 || config.startType != OServiceConfig::SERVICE_AUTO_START) {
      continue;
    }
    // In the first pass this notes any delayed service so that one child is spawned for all of
    // them; in the delayed pass the skipped ones are not delayed, so anyDelayed stays false and
    // that child never spawns another.
    if (config.delayedAutoStart != delayedOnes) {
      anyDelayed = anyDelayed || config.delayedAutoStart;
      continue;
    }
    OStringArray none;
    uint32_t code = OServiceManager::start(&name, &none);
    // A service already running counts as started; any other failure is printed and logged, sets
    // the result to 1, and the loop goes on to the rest.
    if (code != 0 && code != OServiceError::ERROR_SERVICE_ALREADY_RUNNING) {
      std::printf("%s: ", name.narrow().c_str());
      result = failed("StartService", code);
      static constexpr OString kSource{u"tovsc"};
      OEventLog::report(kSource, OEventLog::EVENTLOG_ERROR_TYPE, name,
                        *OString::format("Boot start failed [%d]", code));
    }
  }
  if (anyDelayed) {
    char self[PATH_MAX];
    // readlink does not end the name with a NUL, hence the explicit length; if it fails, the
    // /proc/self/exe path itself is passed on.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    OSpawnRequest request;
    request.argv = {n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string("/proc/self/exe"), "boot",
                    "--delayed"};
    request.folder = "/";
    request.detached = true;
    pid_t pid;
    int pidfd;
    // A spawn failure makes the exit code 1 after the immediate starts have already run.
    if (OStatus started = OSpawner::spawn(request, &pid, &pidfd); !started) {
      std::printf("delayed start: %s\n", started.message().c_str());
      result = 1;
    }
  }
  return result;
}

int create(const OString& name, int argc, char** argv) {
  OServiceConfig config;
  config.name = name;
  config.displayName = name;
  // Options below replace only the display name and the description; the account stays as set
  // here.
  config.account = OString(u".\\LocalSystem");
  int i = 0;
  // Options come in pairs until "--", and only even positions are compared with "--", so
  // "--display --" takes "--" as the display text; for --start auto -- /bin/prog x the loop stops
  // at position 2 and the program's argv is /bin/prog x.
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
  // Reaching the end without "--", or having nothing after it, is a usage error, so a program is
  // required.
  if (i + 1 >= argc) return usage();
  for (++i; i < argc; ++i) config.argv.push_back(std::make_unique<OString>(argv[i]));
  uint32_t code = OServiceManager::create(config);
  if (code != 0) return failed("CreateService", code);
  std::printf("[SC] CreateService SUCCESS\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The boot forms are checked before the argc test because boot takes no NAME.
  if (argc == 2 && std::strcmp(argv[1], "boot") == 0) return boot(false);
  if (argc == 3 && std::strcmp(argv[1], "boot") == 0 && std::strcmp(argv[2], "--delayed") == 0) return boot(true);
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
  // On success start prints nothing itself and falls through to the query below, so the status
  // after the start is printed.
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
  } else if (command == "qc" && argc == 3) {
    return queryConfig(name);
  } else if (command != "query" || argc != 3) {
    return usage();
  }
  S status;
  uint32_t code = OServiceManager::query(&name, &status);
  if (code != 0) return failed("QueryServiceStatus", code);
  printStatus(argv[2], status);
  return 0;
}

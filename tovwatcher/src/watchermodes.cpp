#include "tovwatcher/src/watchermodes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "corelib/ologger.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/omutex.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/osystem.h"
#include "tovwatcher/src/overviewthread.h"
#include "tovwatcher/src/servicehandler.h"

namespace {

using S = OServiceStatus;

inline constexpr OString kLocalSystem{u".\\LocalSystem"};

void say(const char* format, const OString& name) {
  std::printf(format, name.narrow().c_str());
  std::fflush(stdout);
}

void sayError(const char* format, uint32_t code) {
  std::printf(format, static_cast<unsigned long>(code));
  std::fflush(stdout);
}

void pauseASecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

// Prints a dot a second while the service stays in the state.
void waitWhile(const OString& name, uint32_t state) {
  S status;
  while (OServiceManager::query(&name, &status) == 0 && status.currentState == state) {
    std::printf(".");
    std::fflush(stdout);
    pauseASecond();
  }
}

}  // namespace

WatcherNames readWatcherNames() {
  WatcherNames names;
  auto name = OSystem::getVersionInfo(nullptr, OSystem::PRODUCT_NAME);
  auto display = OSystem::getVersionInfo(nullptr, OSystem::FILE_DESCRIPTION);
  if (name && display) {
    names.serviceName = *name;
    names.displayName = *display;
  } else {
    OLOG_AT(nullptr, "WinMain", "Manifest data in exe is missing, this will affect service controls");
  }
  return names;
}

void runWatcher(const OCommandLine& commandLine, const WatcherNames& names) {
  if (commandLine.find(&SWITCH_SERVICE_INSTALL)) {
    installWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_UNINSTALL)) {
    uninstallWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_RUN)) {
    runWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_START)) {
    startWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_SHUTDOWN)) {
    stopWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_RUNLOCAL)) {
    runWatcherInProcess();
  } else if (!OMutex::doesExist(&WATCHER_MUTEX_NAME)) {
    runWatcherService(names);
  }
}

void installWatcherService(const WatcherNames& names) {
  if (OMutex::doesExist(&WATCHER_MUTEX_NAME)) return;
  if (names.serviceName.isEmpty() || names.displayName.isEmpty()) return;
  auto path = OFileManager::getExecutablePath();
  if (!path) {
    sayError("GetModuleFileName failed w/err 0x%08lx\n", OErrorCodes::fromErrno(errno));
    return;
  }
  if (uint32_t error = OServiceManager::connect(true)) {
    sayError("OpenSCManager failed w/err 0x%08lx\n", error);
    return;
  }
  OServiceConfig config;
  config.name = names.serviceName;
  config.displayName = names.displayName;
  config.argv.push_back(std::move(path));
  config.serviceType = S::SERVICE_WIN32_OWN_PROCESS | S::SERVICE_INTERACTIVE_PROCESS;
  config.startType = OServiceConfig::SERVICE_DEMAND_START;
  config.errorControl = OServiceConfig::SERVICE_ERROR_NORMAL;
  config.account = kLocalSystem;
  if (uint32_t error = OServiceManager::create(config)) {
    sayError("CreateService failed w/err 0x%08lx\n", error);
    return;
  }
  OServiceManager::setDescription(&names.serviceName, &names.displayName);
  OServiceManager::setDelayedAutoStart(&names.serviceName, true);
  say("%s is installed.\n", names.serviceName);
}

void uninstallWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return;
  if (uint32_t error = OServiceManager::connect(false)) {
    sayError("OpenSCManager failed w/err 0x%08lx\n", error);
    return;
  }
  if (uint32_t error = OServiceManager::open(&names.serviceName, true)) {
    sayError("OpenService failed w/err 0x%08lx\n", error);
    return;
  }
  S status;
  if (OServiceManager::stop(&names.serviceName, &status) == 0) {
    say("Stopping %s.", names.serviceName);
    pauseASecond();
    waitWhile(names.serviceName, S::SERVICE_STOP_PENDING);
    bool stopped = OServiceManager::query(&names.serviceName, &status) == 0 &&
                   status.currentState == S::SERVICE_STOPPED;
    say(stopped ? "\n%s is stopped.\n" : "\n%s failed to stop.\n", names.serviceName);
  }
  if (uint32_t error = OServiceManager::remove(&names.serviceName)) {
    sayError("DeleteService failed w/err 0x%08lx\n", error);
  } else {
    say("%s is removed.\n", names.serviceName);
  }
}

void runWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return;
  ServiceHandler handler(names.serviceName);
  // Returns at once when the service manager did not start this process; nothing to report then.
  handler.run();
}

void startWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return;
  if (OServiceManager::start(&names.serviceName, nullptr) == 0) {
    waitWhile(names.serviceName, S::SERVICE_START_PENDING);
  }
}

void stopWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return;
  S status;
  if (OServiceManager::stop(&names.serviceName, &status) == 0) {
    waitWhile(names.serviceName, S::SERVICE_STOP_PENDING);
  }
}

void runWatcherInProcess() {
  startOverviewThread();
  // Nothing sets the stop flag in this mode: the loop runs until the process is ended.
  if (OverviewThread* thread = overviewThread()) thread->join();
}

/*
 * These are the console commands that work the service manager. Install registers this executable
 * as a delayed auto-start, own-process service under the local system account. It refuses first
 * when an instance already runs or the manifest names are missing. Uninstall hands the name to
 * OServiceUninstall. Launch starts the installed service, waits while it is starting, and turns
 * the outcome into an exit code. Launch-as-service runs a ServiceHandler under the dispatcher.
 * Every command reads its names from the shared process state and reports a refusal through the
 * log, the console and state.exitCode.
 */
#include "tovexe/src/service/servicemodes.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/obootunit.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/omutex.h"
#include "platformlib/oservicedispatcher.h"
#include "platformlib/oservicefolder.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/oserviceuninstall.h"
#include "tovexe/src/service/overviewthread.h"
#include "tovexe/src/service/servicehandler.h"
#include "tovexe/src/service/tovhost.h"
#include "tovexe/src/process/startuphistory.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

constexpr OString kLocalSystem{u".\\LocalSystem"};

void printCode(const char* what, uint32_t code) { std::printf("%s failed w/err 0x%08lx\n", what, static_cast<unsigned long>(code)); }

// What a command found when it did nothing, for the administrator at the console.
void sayFound(const OString& name, const char* found) {
  std::fprintf(stderr, "%s %s\n", name.narrow().c_str(), found);
  std::fflush(stderr);
}

// Whether the service's running process began after this one.
bool startedSinceThisCommand(const OString& name) {
  OServiceStatus status;
  // A failed query, or a status with no process id, counts as not started. Otherwise the service's
  // process is new only when its start time is later than this process's own.
  if (OServiceManager::query(&name, &status) != 0 || status.processId <= 0) return false;
  return OServiceFolder::processStartTime(status.processId) > OServiceFolder::processStartTime(getpid());
}

}  // namespace

namespace Tovhost {

void onInstallService() {
  ProcessState& state = Tovhost::state();
  if (OMutex::doesExist(&INSTANCE_MUTEX_NAME)) {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onInstallService", "Cannot launch as service, TOV already running");
    sayFound(state.serviceName, "is already running: nothing was installed");
    state.exitCode.store(3);
    return;
  }
  if (state.serviceName.isEmpty() || state.displayName.isEmpty()) {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onInstallService",
                    "Service Failed to install as executable hasn't got required manifest properties");
    state.exitCode.store(2);
    return;
  }
  auto exe = OFileManager::getExecutablePath();
  if (!exe) {
    printCode("GetModuleFileName", 2);
    return;
  }
  // When this step fails, the install stops with EXIT_INSTALL_INCOMPLETE before the service
  // manager is ever contacted.
  if (!OBootUnit::commandBeside(exe->narrow(), state.serviceName.narrow())) {
    state.exitCode.store(EXIT_INSTALL_INCOMPLETE);
    return;
  }
  if (uint32_t error = OServiceManager::connect(true)) {
    printCode("OpenSCManager", error);
    return;
  }
  OServiceConfig config;
  config.name = state.serviceName;
  config.displayName = state.displayName;
  // The executable path is the service's only argument.
  config.argv.push_back(std::make_unique<OString>(*exe));
  config.serviceType = OServiceStatus::SERVICE_WIN32_OWN_PROCESS | OServiceStatus::SERVICE_INTERACTIVE_PROCESS;
  config.startType = OServiceConfig::SERVICE_AUTO_START;
  config.errorControl = OServiceConfig::SERVICE_ERROR_NORMAL;
  config.account = kLocalSystem;
  // The description and delayed start are set only after creation succeeds, because both calls
  // need the service to exist already.
  if (uint32_t error = OServiceManager::create(config)) {
    printCode("CreateService", error);
    if (error == OServiceError::ERROR_SERVICE_EXISTS) {
      sayFound(state.serviceName, "is already installed: nothing was changed");
    } else if (error == OServiceError::ERROR_SERVICE_MARKED_FOR_DELETE) {
      sayFound(state.serviceName, "is still being removed: nothing was installed");
    }
    return;
  }
  OServiceManager::setDescription(&state.serviceName, &state.displayName);
  OServiceManager::setDelayedAutoStart(&state.serviceName, true);
  std::printf("%s is installed.\n", state.serviceName.narrow().c_str());
}

void onUninstallService() {
  ProcessState& state = Tovhost::state();
  if (state.serviceName.isEmpty()) {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onUninstallService",
                    "Service Failed to uninstall as executable hasn't got required manifest properties");
    state.exitCode.store(7);
    return;
  }
  // Stopping, removing and reporting to standard output are all left to OServiceUninstall, which
  // gets the name from the manifest.
  OServiceUninstall::run(state.serviceName, stdout);
}

void onLaunchService() {
  ProcessState& state = Tovhost::state();
  if (state.serviceName.isEmpty()) {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onLaunchService",
                    "Service Failed to launch as executable hasn't got required manifest properties");
    state.exitCode.store(5);
    return;
  }
  OStringArray none;
  uint32_t error = OServiceManager::start(&state.serviceName, &none);
  if (error == OServiceError::ERROR_SERVICE_ALREADY_RUNNING && startedSinceThisCommand(state.serviceName)) {
    // The watcher this start brought up was quicker: the service runs because of this command.
    error = 0;
  }
  OServiceStatus status;
  // The wait runs only after a start that was accepted. Otherwise status stays unread, and the
  // error from start decides the outcome below.
  if (error == 0) error = OServiceManager::waitWhileStarting(&state.serviceName, &status);
  if (error == 0 && status.currentState == OServiceStatus::SERVICE_STOPPED) {
    // Its own start failed: a service that cannot serve is no start.
    if (status.win32ExitCode == ERROR_NO_PORT) {
      std::fprintf(stderr, "%s\n", noPortText().c_str());
      state.exitCode.store(EXIT_NO_PORT);
      return;
    }
    // A service that stopped with exit code 0 still counts as failed. Example: win32ExitCode 0
    // becomes ERROR_PROCESS_ABORTED, which reaches the last branch and gives EXIT_START_FAILED.
    error = status.win32ExitCode != 0 ? status.win32ExitCode : OServiceError::ERROR_PROCESS_ABORTED;
  }
  // Only the two cases that did nothing get their own exit codes. Every other nonzero error is
  // printed with its message and gives EXIT_START_FAILED.
  if (error == OServiceError::ERROR_SERVICE_DOES_NOT_EXIST) {
    sayFound(state.serviceName, "is not installed: nothing was started");
    state.exitCode.store(EXIT_NOT_INSTALLED);
  } else if (error == OServiceError::ERROR_SERVICE_ALREADY_RUNNING) {
    sayFound(state.serviceName, "is already running: nothing was started");
    state.exitCode.store(EXIT_ALREADY_RUNNING);
  } else if (error != 0) {
    std::fprintf(stderr, "%s did not start: error %u (%s)\n", state.serviceName.narrow().c_str(), error,
                 OServiceError::message(error));
    state.exitCode.store(EXIT_START_FAILED);
  }
}

void onLaunchAsService() {
  ProcessState& state = Tovhost::state();
  OLOG_AT(&LOG_MAIN, "Tovhost::onLaunchAsService", "Service Starting up");
  if (state.serviceName.isEmpty()) {
    static constexpr OString kMissing{u"Service Failed to run as executable hasn't got required manifest properties"};
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onLaunchAsService", "%s", kMissing);
    // The refusal is recorded in the startup history so that it is kept even though the dispatcher
    // never ran.
    recordStartup(false, &kMissing);
    return;
  }
  ServiceHandler handler(state.serviceName);
  // run returns only once the dispatcher has finished, so a zero here means the service ran and
  // then stopped, not that it is still running.
  uint32_t error = handler.run();
  if (error == 0) {
    OLOG_AT(&LOG_MAIN, "Tovhost::onLaunchAsService", "Service Running");
    return;
  }
  auto message = OString::format("Service Failed to run error [%d]", error);
  OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onLaunchAsService", "%s", message);
  recordStartup(false, message.get());
}

}  // namespace Tovhost

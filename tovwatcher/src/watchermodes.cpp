/*
 * Carries out the watcher's command-line modes. runWatcher picks the first switch it finds, in a
 * fixed order, and calls install, uninstall, service run, start, stop or the foreground watch. The
 * names come from readWatcherNames, and an empty service name turns most modes into a quiet exit
 * 0. Start and stop report to the console and print a dot a second while the service stays
 * pending. The service run (through ServiceHandler) and runWatcherInProcess both drive the one
 * OverviewThread that startOverviewThread creates.
 */
#include "tovwatcher/src/watchermodes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "corelib/ologger.h"
#include "platformlib/obootunit.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/omutex.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/oserviceuninstall.h"
#include "platformlib/ostopsignals.h"
#include "platformlib/osystem.h"
#include "tovwatcher/src/overviewthread.h"
#include "tovwatcher/src/servicehandler.h"

namespace {

using S = OServiceStatus;

// The account the installed service runs under.
inline constexpr OString kLocalSystem{u".\\LocalSystem"};

// Flushes at once so the line shows before a following wait or exit; the format takes the narrowed
// name as its one %s.
void say(const char* format, const OString& name) {
  std::printf(format, name.narrow().c_str());
  std::fflush(stdout);
}

// The callers' formats print the code as eight hex digits through %08lx, hence the cast to
// unsigned long.
void sayError(const char* format, uint32_t code) {
  std::printf(format, static_cast<unsigned long>(code));
  std::fflush(stdout);
}

// What a start or stop found when it did nothing, for the administrator at the console.
int sayFound(const OString& name, const char* found, int exitCode) {
  std::fprintf(stderr, "%s %s\n", name.narrow().c_str(), found);
  std::fflush(stderr);
  return exitCode;
}

// One line on standard error, e.g. "X did not start: error 5 (reason)", then hands back the exit
// code the caller chose.
int sayFailed(const OString& name, const char* what, uint32_t error, int exitCode) {
  std::fprintf(stderr, "%s did not %s: error %lu (%s)\n", name.narrow().c_str(), what,
               static_cast<unsigned long>(error), OServiceError::message(error));
  std::fflush(stderr);
  return exitCode;
}

void pauseASecond() { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); }

// Prints a dot a second while the service stays in the state.
void waitWhile(const OString& name, uint32_t state) {
  S status;
  // The loop also ends when the query fails, so a service removed while pending ends the wait
  // instead of spinning.
  while (OServiceManager::query(&name, &status) == 0 && status.currentState == state) {
    std::printf(".");
    std::fflush(stdout);
    pauseASecond();
  }
}

}  // namespace

// Both version-info strings are required; if either is missing, both names stay empty and the
// modes that check them return without acting.
WatcherNames readWatcherNames() {
  WatcherNames names;
  auto name = OSystem::getVersionInfo(nullptr, OSystem::PRODUCT_NAME);
  auto display = OSystem::getVersionInfo(nullptr, OSystem::FILE_DESCRIPTION);
  if (name && display) {
    names.serviceName = *name;
    names.displayName = *display;
  } else {
    OLOG_FAILURE_AT(nullptr, "WinMain", "Manifest data in exe is missing, this will affect service controls");
  }
  return names;
}

// main prints the usage and exits with EXIT_WATCHER_USAGE when this gives a non-null argument,
// before any mode can run.
const char* unknownWatcherArgument(int argc, const char* const* argv) {
  return OCommandLine::firstUnknown(argc, argv,
                                    {&SWITCH_SERVICE_INSTALL, &SWITCH_SERVICE_UNINSTALL, &SWITCH_SERVICE_RUN,
                                     &SWITCH_SERVICE_START, &SWITCH_SERVICE_SHUTDOWN, &SWITCH_SERVICE_RUNLOCAL});
}

void printWatcherUsage(const char* unknown) {
  std::fprintf(stderr,
               "TovWatcher.exe: not a switch: %s\n"
               "usage: TovWatcher.exe [-KEY=VALUE], KEY one of\n"
               "  service.install      install the watcher's service\n"
               "  service.uninstall    stop and remove it\n"
               "  service.start        start it and wait while it starts\n"
               "  service.shutdown     stop it and wait while it stops\n"
               "  service.runlocal     watch in the foreground\n"
               "Without a switch it runs as the service, when the service manager started it.\n",
               unknown);
}

// Only the first matching switch in this order acts, so install wins over every other switch given
// with it. The run modes fall through to return 0.
int runWatcher(const OCommandLine& commandLine, const WatcherNames& names) {
  if (commandLine.find(&SWITCH_SERVICE_INSTALL)) {
    return installWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_UNINSTALL)) {
    return uninstallWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_RUN)) {
    runWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_START)) {
    return startWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_SHUTDOWN)) {
    return stopWatcherService(names);
  } else if (commandLine.find(&SWITCH_SERVICE_RUNLOCAL)) {
    runWatcherInProcess();
  } else if (!OMutex::doesExist(&WATCHER_MUTEX_NAME)) {
    runWatcherService(names);
  }
  return 0;
}

int installWatcherService(const WatcherNames& names) {
  // Nothing is installed while the watcher's mutex exists; the exit code kRunning tells the caller
  // so.
  if (OMutex::doesExist(&WATCHER_MUTEX_NAME)) {
    std::fprintf(stderr, "%s is already running: nothing was installed\n", names.serviceName.narrow().c_str());
    return OAdminExit::kRunning;
  }
  if (names.serviceName.isEmpty() || names.displayName.isEmpty()) return 0;
  auto path = OFileManager::getExecutablePath();
  if (!path) {
    sayError("GetModuleFileName failed w/err 0x%08lx\n", OErrorCodes::fromErrno(errno));
    return 0;
  }
  // The boot unit's command must sit beside the executable; without it the install stops here with
  // kInstallIncomplete, before the service manager is touched.
  if (!OBootUnit::commandBeside(path->narrow(), names.serviceName.narrow())) return OAdminExit::kInstallIncomplete;
  if (uint32_t error = OServiceManager::connect(true)) {
    sayError("OpenSCManager failed w/err 0x%08lx\n", error);
    return 0;
  }
  OServiceConfig config;
  config.name = names.serviceName;
  config.displayName = names.displayName;
  // path is moved into the service's arguments and is not used after this.
  config.argv.push_back(std::move(path));
  config.serviceType = S::SERVICE_WIN32_OWN_PROCESS | S::SERVICE_INTERACTIVE_PROCESS;
  config.startType = OServiceConfig::SERVICE_DEMAND_START;
  config.errorControl = OServiceConfig::SERVICE_ERROR_NORMAL;
  config.account = kLocalSystem;
  if (uint32_t error = OServiceManager::create(config)) {
    sayError("CreateService failed w/err 0x%08lx\n", error);
    // An existing service gets a second, plainer line, but the exit code stays 0.
    if (error == OServiceError::ERROR_SERVICE_EXISTS) {
      std::fprintf(stderr, "%s is already installed: nothing was changed\n", names.serviceName.narrow().c_str());
    }
    return 0;
  }
  OServiceManager::setDescription(&names.serviceName, &names.displayName);
  // Delayed auto start is set after creation, so the demand start above is not what takes effect
  // at boot.
  OServiceManager::setDelayedAutoStart(&names.serviceName, true);
  say("%s is installed.\n", names.serviceName);
  return 0;
}

int uninstallWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return 0;
  OServiceUninstall::run(names.serviceName, stdout);
  return 0;
}

void runWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return;
  ServiceHandler handler(names.serviceName);
  // Returns at once when the service manager did not start this process; nothing to report then.
  handler.run();
}

// Exit codes: 0 after waiting out START_PENDING, kNotInstalled or kAlreadyRunning for the two
// "nothing done" cases, kStartFailed otherwise.
int startWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return 0;
  uint32_t error = OServiceManager::start(&names.serviceName, nullptr);
  if (error == 0) {
    waitWhile(names.serviceName, S::SERVICE_START_PENDING);
    return 0;
  }
  if (error == OServiceError::ERROR_SERVICE_DOES_NOT_EXIST) {
    return sayFound(names.serviceName, "is not installed: nothing was started", OAdminExit::kNotInstalled);
  }
  if (error == OServiceError::ERROR_SERVICE_ALREADY_RUNNING) {
    return sayFound(names.serviceName, "is already running: nothing was started", OAdminExit::kAlreadyRunning);
  }
  return sayFailed(names.serviceName, "start", error, OAdminExit::kStartFailed);
}

int stopWatcherService(const WatcherNames& names) {
  if (names.serviceName.isEmpty()) return 0;
  S status;
  // status is filled by the stop call but only the error decides the outcome.
  uint32_t error = OServiceManager::stop(&names.serviceName, &status);
  if (error == 0) {
    waitWhile(names.serviceName, S::SERVICE_STOP_PENDING);
    return 0;
  }
  if (error == OServiceError::ERROR_SERVICE_DOES_NOT_EXIST) {
    return sayFound(names.serviceName, "is not installed: nothing was stopped", EXIT_WATCHER_NOTHING_DONE);
  }
  if (error == OServiceError::ERROR_SERVICE_NOT_ACTIVE) {
    return sayFound(names.serviceName, "is not running: nothing was stopped", EXIT_WATCHER_NOTHING_DONE);
  }
  return sayFailed(names.serviceName, "stop", error, EXIT_WATCHER_FAILED);
}

void runWatcherInProcess() {
  // Before the watch begins: no signal may find its default action and end the watch without a line.
  OStopSignals::install();
  startOverviewThread();
  OverviewThread* thread = overviewThread();
  // startOverviewThread returns false when the thread already exists, so the thread is fetched
  // separately and checked for having been created.
  if (thread == nullptr || !thread->isCreated()) return;
  // A stop signal ends the watch in order, as the service's stop does.
  while (!thread->isFinished()) {
    // Each wait lasts at most 500 ms; a stop signal asks the thread to stop, and the loop keeps
    // waiting until the thread has finished.
    if (OStopSignals::wait(500) != 0) thread->stop();
  }
  // The join comes after isFinished, so it does not block on a running watch.
  thread->join();
}

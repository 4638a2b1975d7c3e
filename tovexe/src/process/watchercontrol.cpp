/*
 * Drives the watcher program: runWatcher launches it with one switch and blocks until it exits,
 * and the start and stop wrappers differ only in switch and log text. stopServiceAndRecordShutdown
 * ends a stop by stopping the watcher, asking the service manager to stop the named service and
 * closing the start-up history.
 */
#include "tovexe/src/process/watchercontrol.h"

#include <chrono>
#include <thread>

#include "corelib/ologger.h"
#include "platformlib/oprocess.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/osystem.h"
#include "tovexe/src/process/startuphistory.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

bool runWatcher(const OString& argument, const char* unavailable, const char* starting, const char* done,
                const char* function) {
  const OString& path = Tovhost::state().watcherPath;
  // With no watcher path nothing is launched; the case is logged and reported as not started.
  if (path.isEmpty()) {
    OLOG_AT(&LOG_MAIN, function, unavailable);
    return false;
  }
  OLOG_AT(&LOG_MAIN, function, starting);
  OStringArray arguments;
  arguments.push_back(std::make_unique<OString>(argument));
  auto process = OProcess::execute(&path, &arguments);
  // Success means a process with a positive id; the watcher's exit status is not read.
  bool started = process != nullptr && process->processId() > 0;
  // The watcher returns once its service has reached the new state.
  while (started && process->isRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  OLOG_AT(&LOG_MAIN, function, done);
  return started;
}

}  // namespace

namespace Tovhost {

bool onStartWatcher() {
  return runWatcher(WATCHER_START_SWITCH, "Watcher Unavailable to start", "Starting Watcher",
                    "Starting Watcher - Completed", "Tovhost::onStartWatcher");
}

bool onStopWatcher() {
  return runWatcher(WATCHER_SHUTDOWN_SWITCH, "Watcher Unavailable to stop", "Stopping Watcher",
                    "Stopping Watcher - Stopped", "Tovhost::onStopWatcher");
}

OString watcherServiceName() {
  const OString& path = Tovhost::state().watcherPath;
  if (path.isEmpty()) return OString();
  auto name = OSystem::getVersionInfo(&path, OSystem::PRODUCT_NAME);
  return name ? *name : OString();
}

void stopServiceAndRecordShutdown() {
  const OString& name = state().serviceName;
  // Without a service name only the history is closed; the status of the stop request is not
  // checked.
  if (name.isNotEmpty()) {
    onStopWatcher();
    OServiceStatus status;
    OServiceManager::stop(&name, &status);
  }
  recordShutdownAndClose();
}

}  // namespace Tovhost

/*
 * Answers the service manager's start and stop. OnStart opens the game library, starts the
 * overview thread and records the start; OnStop undoes these steps in reverse.
 */
#include "tovexe/src/service/servicehandler.h"

#include "debuglib/osystemreport.h"
#include "platformlib/omutex.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/src/service/overviewthread.h"
#include "tovexe/src/service/tovhost.h"
#include "tovexe/src/process/startuphistory.h"
#include "tovexe/src/process/tovhoststate.h"

void ServiceHandler::OnStart(uint32_t, const OString* const*) {
  OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, "Service OnStart [%d]", 4);
  Tovhost::ProcessState& state = Tovhost::state();
  state.instanceMutex = OMutex::create(&INSTANCE_MUTEX_NAME);
  state.serviceMode.store(true);
  library_ = Ludor::GameLibrary::open().release();
  library_->start();
  OverviewStart started = startOverviewThread(library_);
  // A start with no free port rolls back what OnStart set up, then throws ERROR_NO_PORT for the
  // manager.
  if (started == OverviewStart::kNoPort) {
    // The manager is told the start failed, and the process ends with a failure.
    OString notes(("Every port of the list (" + configuredPorts() + ") is taken").c_str());
    recordStartup(false, &notes);
    state.exitCode.store(EXIT_NO_PORT);
    library_->stop();
    if (state.instanceMutex) state.instanceMutex->release();
    state.instanceMutex.reset();
    throw ServiceErrorCode{ERROR_NO_PORT};
  }
  // kExists and kNoThread are only logged; the start is still recorded as successful below.
  if (started != OverviewStart::kStarted) {
    OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, "Unable to startup servicing thread");
  }
  recordStartup(true, nullptr);
}

void ServiceHandler::OnStop() {
  OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, "Service OnStop [%d]", 4);
  // Stops the overview thread, the watcher and the service, and closes the history, all before the
  // library and the mutex are released.
  stopOverviewThread();
  // Downloads end in order (their records saved) rather than being abandoned at exit.
  if (library_ != nullptr) library_->stop();
  Tovhost::ProcessState& state = Tovhost::state();
  if (state.instanceMutex) state.instanceMutex->release();
  state.instanceMutex.reset();
}

#include "tovwatcher/src/overviewthread.h"

#include <atomic>

#include "debuglib/osystemreport.h"
#include "platformlib/oservicemanager.h"

namespace {

using S = OServiceStatus;

// Set once and never cleared: the service's stop and the foreground mode wait on it.
std::atomic<OverviewThread*> gOverviewThread{nullptr};

// An administrator reading the event log or syslog learns why Quarn went away and came back.
void sayStoppedAndRestart(const OServiceStatus& seen, const std::atomic<bool>* cancel) {
  OSystemReport::logEvent(OEventLog::EVENTLOG_WARNING_TYPE,
                          "Found [%s] stopped (exit code %d, service exit code %d): starting it", &WATCHED_SERVICE_NAME,
                          static_cast<int32_t>(seen.win32ExitCode), static_cast<int32_t>(seen.serviceSpecificExitCode));
  uint32_t error = OServiceManager::start(&WATCHED_SERVICE_NAME, nullptr, cancel);
  if (error != 0) {
    OString reason(OServiceError::message(error));
    OSystemReport::logEvent(OEventLog::EVENTLOG_ERROR_TYPE, "Unable to restart [%s]: error %d (%s)",
                            &WATCHED_SERVICE_NAME, static_cast<int32_t>(error), &reason);
    return;
  }
  OServiceStatus now;
  OServiceManager::query(&WATCHED_SERVICE_NAME, &now);
  OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, "Restarted [%s] (process %d)", &WATCHED_SERVICE_NAME,
                          static_cast<int32_t>(now.processId));
}

}  // namespace

int32_t OverviewThread::run() {
  // The query error last said: a service that is not installed is said once, not every look.
  uint32_t saidMissing = 0;
  while (!isStopRequested()) {
    OServiceStatus status;
    uint32_t error = OServiceManager::query(&WATCHED_SERVICE_NAME, &status);
    if (error != 0) {
      if (error != saidMissing) {
        OString reason(OServiceError::message(error));
        OSystemReport::logEvent(OEventLog::EVENTLOG_WARNING_TYPE, "Found [%s] gone: error %d (%s)",
                                &WATCHED_SERVICE_NAME, static_cast<int32_t>(error), &reason);
      }
      saidMissing = error;
    } else {
      saidMissing = 0;
      // A failed start is tried again at the next look; a stop of this thread cuts its wait short.
      if (status.currentState == S::SERVICE_STOPPED) sayStoppedAndRestart(status, &stopRequested_);
    }
    waitFor(kWatchIntervalMs);
  }
  return 0;
}

bool startOverviewThread() {
  OverviewThread* created = OThread::make<OverviewThread>().release();
  OverviewThread* expected = nullptr;
  if (!gOverviewThread.compare_exchange_strong(expected, created)) {
    delete created;
    return false;
  }
  return created->start().ok();
}

OverviewThread* overviewThread() { return gOverviewThread.load(); }

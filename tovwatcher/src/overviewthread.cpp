#include "tovwatcher/src/overviewthread.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "debuglib/osystemreport.h"
#include "platformlib/oplatformpaths.h"
#include "platformlib/oservicemanager.h"

namespace {

using S = OServiceStatus;

// Set once and never cleared: the service's stop and the foreground mode wait on it.
std::atomic<OverviewThread*> gOverviewThread{nullptr};

}  // namespace

int64_t OverviewThread::watchIntervalMs() {
  const char* hook = OPlatformPaths::isTestRoot() ? std::getenv(WATCH_INTERVAL_HOOK) : nullptr;
  int64_t ms = hook != nullptr ? std::atoll(hook) : 0;
  return ms > 0 ? ms : kWatchIntervalMs;
}

// An administrator reading the event log or syslog learns why Quarn went away and whether
// it came back: one line an attempt, written once its outcome is known.
void OverviewThread::restart(const S& seen, int64_t nextWaitMs) {
  const int32_t found = static_cast<int32_t>(seen.win32ExitCode);
  const int32_t foundService = static_cast<int32_t>(seen.serviceSpecificExitCode);
  const int32_t nextSeconds = static_cast<int32_t>(nextWaitMs / 1000);
  uint32_t error = OServiceManager::start(&WATCHED_SERVICE_NAME, nullptr, &stopRequested_);
  S now;
  if (error == 0) error = OServiceManager::waitWhileStarting(&WATCHED_SERVICE_NAME, &now, &stopRequested_);
  if (error != 0) {
    OString reason(OServiceError::message(error));
    OSystemReport::logEvent(OEventLog::EVENTLOG_ERROR_TYPE,
                            "Unable to restart [%s], found stopped (exit code %d, service exit code %d): "
                            "error %d (%s); next look in %d s",
                            &WATCHED_SERVICE_NAME, found, foundService, static_cast<int32_t>(error), &reason,
                            nextSeconds);
    return;
  }
  if (now.currentState == S::SERVICE_STOPPED) {
    OSystemReport::logEvent(OEventLog::EVENTLOG_ERROR_TYPE,
                            "Unable to restart [%s], found stopped (exit code %d, service exit code %d): "
                            "it stopped as it started (exit code %d, service exit code %d); next look in %d s",
                            &WATCHED_SERVICE_NAME, found, foundService, static_cast<int32_t>(now.win32ExitCode),
                            static_cast<int32_t>(now.serviceSpecificExitCode), nextSeconds);
    return;
  }
  if (now.currentState == S::SERVICE_START_PENDING) {
    OSystemReport::logEvent(OEventLog::EVENTLOG_WARNING_TYPE,
                            "Started [%s] (process %d), found stopped (exit code %d, service exit code %d): "
                            "still starting",
                            &WATCHED_SERVICE_NAME, static_cast<int32_t>(now.processId), found, foundService);
    return;
  }
  OSystemReport::logEvent(OEventLog::EVENTLOG_WARNING_TYPE,
                          "Restarted [%s] (process %d), found stopped (exit code %d, service exit code %d)",
                          &WATCHED_SERVICE_NAME, static_cast<int32_t>(now.processId), found, foundService);
}

int32_t OverviewThread::run() {
  const int64_t interval = watchIntervalMs();
  // The wait after an attempt: doubled at each attempt in a row, back to the interval
  // once a look finds the service not stopped.
  int64_t wait = interval;
  // The query error last said: a service that is not installed is said once, not every look.
  uint32_t saidMissing = 0;
  while (!isStopRequested()) {
    int64_t pause = interval;
    OServiceStatus status;
    uint32_t error = OServiceManager::query(&WATCHED_SERVICE_NAME, &status);
    if (error != 0) {
      if (error != saidMissing) {
        OString reason(OServiceError::message(error));
        OSystemReport::logEvent(OEventLog::EVENTLOG_WARNING_TYPE, "Found [%s] gone: error %d (%s)",
                                &WATCHED_SERVICE_NAME, static_cast<int32_t>(error), &reason);
      }
      saidMissing = error;
      wait = interval;
    } else if (status.currentState == S::SERVICE_STOPPED) {
      saidMissing = 0;
      restart(status, wait);
      pause = wait;
      wait = std::min(wait * 2, interval * kMaxBackOffIntervals);
    } else {
      saidMissing = 0;
      wait = interval;
    }
    waitFor(pause);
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

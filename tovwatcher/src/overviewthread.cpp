#include "tovwatcher/src/overviewthread.h"

#include <atomic>

#include "platformlib/oservicemanager.h"

namespace {

// Set once and never cleared: the service's stop and the foreground mode wait on it.
std::atomic<OverviewThread*> gOverviewThread{nullptr};

}  // namespace

int32_t OverviewThread::run() {
  while (!isStopRequested()) {
    OServiceStatus status;
    if (OServiceManager::query(&WATCHED_SERVICE_NAME, &status) == 0 &&
        status.currentState == OServiceStatus::SERVICE_STOPPED) {
      // A failed start is tried again at the next look; a stop of this thread cuts its wait short.
      OServiceManager::start(&WATCHED_SERVICE_NAME, nullptr, &stopRequested_);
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

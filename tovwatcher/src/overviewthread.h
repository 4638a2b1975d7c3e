// OverviewThread: TovWatcher's watch loop. Every 10 seconds it looks at
// Quarn's service and starts it when it is stopped; a service that keeps
// failing is tried less often, the wait doubling up to 5 minutes.
#ifndef TOV_TOVWATCHER_OVERVIEWTHREAD_H
#define TOV_TOVWATCHER_OVERVIEWTHREAD_H

#include "corelib/ostring.h"
#include "platformlib/oservicestatus.h"
#include "platformlib/othread.h"

inline constexpr OString WATCHED_SERVICE_NAME{u"Kelo Ludora V4"};
inline constexpr OString OVERVIEW_THREAD_NAME{u"OverviewThread"};
// Under a test root only: the look interval in milliseconds, so a test sees the back-off in seconds.
inline constexpr const char* WATCH_INTERVAL_HOOK = "TOV_WATCH_INTERVAL_MS";

class OverviewThread : public OThread {
 public:
  static constexpr int64_t kWatchIntervalMs = 10000;
  // The longest wait between attempts, in look intervals (5 minutes).
  static constexpr int64_t kMaxBackOffIntervals = 30;

  OverviewThread() : OThread(OVERVIEW_THREAD_NAME, THREAD_PRIORITY_LOWEST) {}

  // The interval between looks: 10 s, or the test hook's.
  static int64_t watchIntervalMs();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  // Starts the service found stopped and waits until it runs or stops again; one event-log
  // line says which, and when the next look comes.
  void restart(const OServiceStatus& seen, int64_t nextWaitMs);
};

// Creates and starts the one watch thread; false when it exists already.
bool startOverviewThread();
// The watch thread once started (it is never freed); null before.
OverviewThread* overviewThread();

#endif  // TOV_TOVWATCHER_OVERVIEWTHREAD_H

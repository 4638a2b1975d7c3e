// OverviewThread: TovWatcher's watch loop. Every 10 seconds it looks at
// Quarn's service and starts it when it is stopped.
#ifndef TOV_TOVWATCHER_OVERVIEWTHREAD_H
#define TOV_TOVWATCHER_OVERVIEWTHREAD_H

#include "corelib/ostring.h"
#include "platformlib/othread.h"

inline constexpr OString WATCHED_SERVICE_NAME{u"Kelo Ludora V4"};
inline constexpr OString OVERVIEW_THREAD_NAME{u"OverviewThread"};

class OverviewThread : public OThread {
 public:
  static constexpr int64_t kWatchIntervalMs = 10000;

  OverviewThread() : OThread(OVERVIEW_THREAD_NAME, THREAD_PRIORITY_LOWEST) {}

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}
};

// Creates and starts the one watch thread; false when it exists already.
bool startOverviewThread();
// The watch thread once started (it is never freed); null before.
OverviewThread* overviewThread();

#endif  // TOV_TOVWATCHER_OVERVIEWTHREAD_H

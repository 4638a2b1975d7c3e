// OPeriodicTimer: runs a callback on a thread of its own, first after a due
// time, then once every period, until it is stopped. The stand-in for a
// timer-queue timer; unlike one, it can be stopped and waited for.
#ifndef TOV_PLATFORMLIB_OPERIODICTIMER_H
#define TOV_PLATFORMLIB_OPERIODICTIMER_H

#include <cstdint>
#include <functional>

#include "platformlib/othread.h"

class OPeriodicTimer : public OThread {
 public:
  OPeriodicTimer(const OString& name, int64_t dueMs, int64_t periodMs, std::function<void()> callback);
  // Waits for a callback that is running to return.
  ~OPeriodicTimer() override;

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  // Sleeps ms unless a stop comes first; false when stopped.
  bool sleep(int64_t ms);

  int64_t dueMs_;
  int64_t periodMs_;
  std::function<void()> callback_;
};

#endif  // TOV_PLATFORMLIB_OPERIODICTIMER_H

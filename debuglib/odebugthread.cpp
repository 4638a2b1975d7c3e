/*
 * After each waitFor(5000) that returns false, reopens the logs if the day changed.
 */
#include "debuglib/odebugthread.h"

#include "debuglib/ologfile.h"

int32_t ODebugThread::run() {
  while (!waitFor(5000)) OLogFiles::instance().reopenIfDayChanged();
  return 0;
}

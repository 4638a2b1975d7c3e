// ODebugThread: moves the logs to the new day's files after midnight UTC.
#ifndef TOV_DEBUGLIB_ODEBUGTHREAD_H
#define TOV_DEBUGLIB_ODEBUGTHREAD_H

#include "platformlib/othread.h"

class ODebugThread : public OThread {
 public:
  ODebugThread() : OThread(OString(u"ODebugThread"), THREAD_PRIORITY_LOWEST) {}

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}
};

#endif  // TOV_DEBUGLIB_ODEBUGTHREAD_H

// OSocketThread: the thread that answers one accepted connection.
#ifndef TOV_HTTPSERVERLIB_OSOCKETTHREAD_H
#define TOV_HTTPSERVERLIB_OSOCKETTHREAD_H

#include "corelib/ostring.h"
#include "platformlib/othread.h"

class OSocketThread : public OThread {
 public:
  static constexpr OString kThreadName{u"OSocketThread"};

  // Handler threads default to the lowest thread priority unless the caller gives another.
  explicit OSocketThread(const OString& name = kThreadName, int priority = THREAD_PRIORITY_LOWEST);

 protected:
  // Each subclass supplies the connection's work here.
  int32_t run() override = 0;
  void internallyHandleCrash() override;
};

#endif  // TOV_HTTPSERVERLIB_OSOCKETTHREAD_H

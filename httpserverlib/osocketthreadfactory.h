// OSocketThreadFactory: makes the handler thread of each accepted connection.
#ifndef TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H
#define TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H

#include <memory>

#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/osocketthread.h"

class OSocketThreadFactory {
 public:
  virtual ~OSocketThreadFactory() = default;
  // Runs on the accept thread, so it must not read from the connection: the
  // handler reads the head (OHttpRequestStream::readRequestHeaders) on its
  // own thread. Returns a thread that has not been started; null drops the
  // connection.
  virtual std::unique_ptr<OSocketThread> create(std::shared_ptr<OClientSocket> client) = 0;
};

#endif  // TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H

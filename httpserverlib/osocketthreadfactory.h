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
  // Asked on the accept thread before anything is read: false hands the
  // connection to a handler at once, with nothing read (a peer it refuses,
  // which it may mark so with OClientSocket::markRefused).
  virtual bool readsRequestOf(OClientSocket& client) {
    (void)client;
    return true;
  }
};

#endif  // TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H

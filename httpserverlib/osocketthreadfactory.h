// OSocketThreadFactory: makes the handler thread of each accepted connection.
#ifndef TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H
#define TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H

#include <memory>
#include <string_view>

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
  // Asked on the accept thread once a request's head (its bytes up to the
  // blank line) has come and a body is announced, before any of the body is
  // read: false hands the connection to a handler with the head alone (a
  // request its handler refuses), and nothing more is read from it.
  virtual bool wantsBodyOf(OClientSocket& client, std::string_view head) {
    (void)client;
    (void)head;
    return true;
  }
};

#endif  // TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H

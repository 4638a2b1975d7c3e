// OSocketThreadFactory: makes the handler thread of each accepted connection.
#ifndef TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H
#define TOV_HTTPSERVERLIB_OSOCKETTHREADFACTORY_H

#include <cstddef>
#include <memory>
#include <string>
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
  // A connection refused outright. The accept loop itself sends reply and
  // closes the connection at once: no handler thread, no lingering close.
  // Refusals are logged by cause, at most once a second each, with a count.
  struct Refusal {
    std::string cause;  // what the log says, e.g. "account not served"
    std::string reply;  // the whole reply, head and body
  };
  // Asked on the accept thread right after accept, before anything is read:
  // a refusal (owned by the factory) for a peer that is not served, else null.
  virtual const Refusal* refusesPeer(OClientSocket& client) {
    (void)client;
    return nullptr;
  }
  // The same for the connections the loop took from the backlog together:
  // refusals[i] for clients[i]. A factory that can ask about many at once
  // (one look-up of the kernel for the batch) answers here.
  virtual void refusesPeers(OClientSocket* const* clients, size_t count, const Refusal** refusals) {
    for (size_t i = 0; i < count; ++i) refusals[i] = refusesPeer(*clients[i]);
  }
  // Asked on the accept thread once a request's head (its bytes up to the
  // blank line) has come, before any of its body is read: a refusal for a
  // head no handler would serve, else null.
  virtual const Refusal* refusesHead(OClientSocket& client, std::string_view head) {
    (void)client;
    (void)head;
    return nullptr;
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

// OHttpServer: the accept loop of the local HTTP/1.0 interface. Every
// accepted connection gets its own handler thread from the factory; the
// handler reads the request and writes the reply, so a slow client never
// holds up the listener. The loop looks at its stop flag at least every
// kPollMs; stopping it also ends the handlers' connections.
#ifndef TOV_HTTPSERVERLIB_OHTTPSERVER_H
#define TOV_HTTPSERVERLIB_OHTTPSERVER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "corelib/ostring.h"
#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/osocketinputstream.h"
#include "httpserverlib/osocketthread.h"
#include "httpserverlib/osocketthreadfactory.h"
#include "platformlib/othread.h"

class OHttpServer : public OThread {
 public:
  static constexpr OString kThreadName{u"OHttpServer"};
  static constexpr unsigned kDefaultHandlerLimit = 64;
  static constexpr int64_t kPollMs = 100;
  // Pause after a failed accept, so that running out of descriptors cannot flood the log.
  static constexpr int64_t kAcceptRetryMs = 100;
  // How long a stopping server waits for its handlers to end.
  static constexpr int64_t kHandlerEndWaitMs = 10000;

  // listener: a stream over a socket already bound and listening on port.
  OHttpServer(int32_t port, std::unique_ptr<OSocketInputStream> listener,
              std::unique_ptr<OSocketThreadFactory> factory);
  // Stops the loop first; handlers still running then are left to end on their
  // own (their connections are ended), kept for joinOutlivingHandlers.
  ~OHttpServer() override;
  // Waits for every handler that outlived its server: the process's clean-up
  // calls it before it closes what handlers use.
  static void joinOutlivingHandlers();

  int32_t getPort() const { return port_; }
  // At most this many handlers at once (at least 1); further connections
  // wait in the listen backlog. Set before start().
  void setHandlerLimit(unsigned limit) { handlerLimit_ = limit == 0 ? 1 : limit; }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override = 0;

 private:
  struct Handler {
    std::unique_ptr<OSocketThread> thread;
    std::weak_ptr<OClientSocket> client;  // to end its connection when the server stops
  };
  // Joins and releases handlers that have ended; answers how many still run.
  unsigned sweep();
  void startHandler(std::unique_ptr<OSocketThread> thread, std::weak_ptr<OClientSocket> client);
  void endHandlers();

  int32_t port_;
  std::unique_ptr<OSocketInputStream> listener_;
  std::unique_ptr<OSocketThreadFactory> factory_;
  std::vector<Handler> handlers_;
  unsigned handlerLimit_ = kDefaultHandlerLimit;
};

#endif  // TOV_HTTPSERVERLIB_OHTTPSERVER_H

// HttpHandler: the service's listener on the first free port of the port list.
#ifndef TOV_TOVEXE_HTTPHANDLER_H
#define TOV_TOVEXE_HTTPHANDLER_H

#include <memory>

#include "httpserverlib/ohttpserver.h"
#include "httpserverlib/osocketthreadfactory.h"

namespace Ludor {
class GameLibrary;
}

class SocketHandlerFactory : public OSocketThreadFactory {
 public:
  explicit SocketHandlerFactory(Ludor::GameLibrary* library);
  std::unique_ptr<OSocketThread> create(std::shared_ptr<OClientSocket> client) override;
  // A peer the access policy does not serve is refused before anything is read.
  const Refusal* refusesPeer(OClientSocket& client) override;
  void refusesPeers(OClientSocket* const* clients, size_t count, const Refusal** refusals) override;
  // A head whose Host names neither the loopback nor (lock off) this machine.
  const Refusal* refusesHead(OClientSocket& client, std::string_view head) override;
  // A request its handler will refuse (the access rules, the Host rule, no
  // route) is handed over with its head alone: its body is never read.
  bool wantsBodyOf(OClientSocket& client, std::string_view head) override;

 private:
  Ludor::GameLibrary* library_;
  Refusal account_;
  Refusal host_;
};

class HttpHandler : public OHttpServer {
 public:
  // Bound and listening, not started; null when no port of the list can be bound.
  // A port is served on 127.0.0.1 (every address with the lock off) and on
  // [::1], so that "localhost" reaches it either way; a port where another
  // account listens is logged with its uid, said on standard error and skipped.
  // Its handlers answer the game routes from library.
  static std::unique_ptr<HttpHandler> create(Ludor::GameLibrary* library);

 protected:
  void internallyHandleCrash() override {}

 private:
  template <class>
  friend class OOwnedThread;
  using OHttpServer::OHttpServer;
};

#endif  // TOV_TOVEXE_HTTPHANDLER_H

#include "tovexe/src/interface/httphandler.h"

#include "corelib/ologger.h"
#include "httpserverlib/osocket.h"
#include "networklib/ocurltransfer.h"
#include "httpserverlib/osocketinputstream.h"
#include "tovexe/src/interface/accesspolicy.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/interface/sockethandler.h"
#include "tovexe/src/process/tovhoststate.h"

std::unique_ptr<OSocketThread> SocketHandlerFactory::create(std::shared_ptr<OClientSocket> client) {
  return OThread::make<SocketHandler>(std::move(client), library_);
}

bool SocketHandlerFactory::readsRequestOf(OClientSocket& client) {
  if (AccessPolicy::admitsPeer(client)) return true;
  client.markRefused();
  return false;
}

bool SocketHandlerFactory::wantsBodyOf(OClientSocket& client, std::string_view head) {
  (void)client;
  auto request = OHttpRequestStream::ofHead(head);
  return SocketHandler::mayReadBody(*request);
}

std::unique_ptr<HttpHandler> HttpHandler::create(Ludor::GameLibrary* library) {
  for (int32_t port : GlobalConfig::instance().ports) {
    if (!isUsablePort(port)) continue;
    // Before it listens, so no download of ours can ever be led to it.
    OCurlTransfer::refuseOwnPort(port);
    OCurlTransfer::refuseInterfaceAddresses(!GlobalConfig::instance().loopbackOnly);
    // With the loopback lock on nothing from outside reaches even the accept.
    auto socket = OSocket::listen(GlobalConfig::instance().loopbackOnly ? "127.0.0.1" : nullptr, port,
                                  OSocket::kMaxBacklog);
    if (!socket) continue;
    auto listener = std::make_unique<OSocketInputStream>(std::move(socket));
    std::unique_ptr<HttpHandler> handler(
        new OOwnedThread<HttpHandler>(port, std::move(listener), std::make_unique<SocketHandlerFactory>(library)));
    OLOG(&LOG_HTTP, "HttpHandler and Service stated");
    return handler;
  }
  return nullptr;
}

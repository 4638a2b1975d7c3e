/*
 * Opens the service's listening sockets and screens each connection before a handler thread runs.
 * create walks the configured ports and returns the first one it can bind, on IPv4 and on [::1],
 * wrapped in an HttpHandler. SocketHandlerFactory then refuses a peer the access policy rejects,
 * or a head whose Host is not served, using ReplyWriter's ready-made 403 bytes. It decides from
 * the head alone whether a body is read, and hands each admitted client to a SocketHandler sharing
 * the one game library.
 */
#include "tovexe/src/interface/httphandler.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "httpserverlib/osocket.h"
#include "networklib/ocurltransfer.h"
#include "httpserverlib/osocketinputstream.h"
#include "tovexe/src/interface/accesspolicy.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/interface/replywriter.h"
#include "tovexe/src/interface/sockethandler.h"
#include "tovexe/src/process/tovhoststate.h"

// Each refusal pairs its reason text with the full 403 reply, built once here and reused for every
// refused connection.
SocketHandlerFactory::SocketHandlerFactory(Ludor::GameLibrary* library)
    : library_(library),
      account_{"the peer's account or address is not served", ReplyWriter::forbiddenBytes()},
      host_{"the Host names no address of this machine", ReplyWriter::forbiddenBytes()} {}

std::unique_ptr<OSocketThread> SocketHandlerFactory::create(std::shared_ptr<OClientSocket> client) {
  return OThread::make<SocketHandler>(std::move(client), library_);
}

const OSocketThreadFactory::Refusal* SocketHandlerFactory::refusesPeer(OClientSocket& client) {
  return AccessPolicy::admitsPeer(client) ? nullptr : &account_;
}

void SocketHandlerFactory::refusesPeers(OClientSocket* const* clients, size_t count, const Refusal** refusals) {
  // The elements are char rather than bool because std::vector<bool> is packed and has no data()
  // array to hand to the policy.
  std::vector<char> admitted(count);
  AccessPolicy::admitsPeers(clients, count, reinterpret_cast<bool*>(admitted.data()));
  for (size_t i = 0; i < count; ++i) refusals[i] = admitted[i] ? nullptr : &account_;
}

const OSocketThreadFactory::Refusal* SocketHandlerFactory::refusesHead(OClientSocket& client, std::string_view head) {
  (void)client;
  // Parsed from the head text alone; the client is not consulted.
  auto request = OHttpRequestStream::ofHead(head);
  return SocketHandler::isHostServed(*request) ? nullptr : &host_;
}

bool SocketHandlerFactory::wantsBodyOf(OClientSocket& client, std::string_view head) {
  (void)client;
  auto request = OHttpRequestStream::ofHead(head);
  return SocketHandler::mayReadBody(*request);
}

namespace {

constexpr const char* kCreate = "HttpHandler::create";

// Logged, and said on standard error (where a console is).
void tell(const std::string& text) {
  OLOG_FAILURE_AT(&LOG_MAIN, kCreate, "%s", text.c_str());
  std::fprintf(stderr, "%s\n", text.c_str());
}

// A port that could not be bound: the reason, when another account holds it.
bool heldByAnotherAccount(int32_t port) {
  uint32_t uid = 0;
  // Only a port whose holder is reported as another account is told here, with its uid. Any other
  // cause returns false so that the caller logs its own line.
  if (portHolder(port, &uid) != PortHolder::kForeign) return false;
  tell("Port " + std::to_string(port) + " is held by a listener of another account (uid " + std::to_string(uid) +
       "): skipped");
  return true;
}

}  // namespace

std::unique_ptr<HttpHandler> HttpHandler::create(Ludor::GameLibrary* library) {
  for (int32_t port : GlobalConfig::instance().ports) {
    if (!isUsablePort(port)) continue;
    // Before it listens, so no download of ours can ever be led to it.
    OCurlTransfer::refuseOwnPort(port);
    OCurlTransfer::refuseInterfaceAddresses(!GlobalConfig::instance().loopbackOnly);
    // With the loopback lock on nothing from outside reaches even the accept.
    int error = 0;
    // nullptr binds without naming an address, which the header describes as every address when
    // the lock is off.
    auto socket = OSocket::listen(GlobalConfig::instance().loopbackOnly ? "127.0.0.1" : nullptr, port,
                                  OHttpServer::kListenBacklog, &error);
    if (!socket) {
      if (!heldByAnotherAccount(port))
        OLOG_FAILURE_AT(&LOG_MAIN, kCreate, "Port %d is taken [%d]: skipped", port, error);
      continue;
    }
    // Over IPv6 "localhost" must reach us, not whoever else took [::1] on the port.
    auto six = OSocket::listen("::1", port, OHttpServer::kListenBacklog, &error);
    // If [::1] is already in use, the whole port is skipped even though IPv4 bound. Any other
    // [::1] error still serves the port on IPv4 alone.
    if (!six && error == EADDRINUSE) {
      if (!heldByAnotherAccount(port)) OLOG_FAILURE_AT(&LOG_MAIN, kCreate, "Port %d is taken on [::1]: skipped", port);
      continue;
    }
    if (!six)
      OLOG_FAILURE_AT(&LOG_MAIN, kCreate, "Port %d served on IPv4 alone: [::1] cannot be bound [%d]", port, error);
    auto listener = std::make_unique<OSocketInputStream>(std::move(socket));
    // Built through OOwnedThread, the friend that may reach the private inherited constructor.
    std::unique_ptr<HttpHandler> handler(
        new OOwnedThread<HttpHandler>(port, std::move(listener), std::make_unique<SocketHandlerFactory>(library)));
    if (six) handler->addListener(std::move(six));
    OLOG(&LOG_HTTP, "HttpHandler and Service stated");
    return handler;
  }
  // Every port in the list was unusable or could not be bound.
  return nullptr;
}

#include "httpserverlib/oclientsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

OClientSocket::OClientSocket(int descriptor, uint32_t peerAddress, uint16_t peerPort)
    : OSocket(descriptor), peerAddress_(peerAddress), peerPort_(peerPort) {}

std::shared_ptr<OClientSocket> OClientSocket::accept(const OSocket& listener, AcceptResult* result) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listener.descriptor(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection that went away before it was taken is not a failure of ours.
    bool transient = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
                     errno == EPROTO;
    if (result != nullptr) *result = transient ? AcceptResult::kNothingPending : AcceptResult::kFailed;
    return nullptr;
  }
  if (result != nullptr) *result = AcceptResult::kAccepted;
  return std::make_shared<OClientSocket>(fd, peer.sin_addr.s_addr, ntohs(peer.sin_port));
}

std::unique_ptr<OString> OClientSocket::getPeerAddress() const {
  if (!isValid()) return nullptr;
  in_addr addr{};
  addr.s_addr = peerAddress_;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return nullptr;
  return std::make_unique<OString>(text);
}

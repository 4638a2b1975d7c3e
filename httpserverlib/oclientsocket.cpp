/*
 * Wraps an accepted descriptor with its peer's address, kept either as an IPv4 value in network
 * byte order or as 16 IPv6 bytes, and gives that address as text and both ends of the connection.
 * accept takes a connection from a listener, sorts a failure into a kind by errno, and records
 * both ends so that ends() needs no system call later. A socket built from a bare address has no
 * recorded ends, so ends() asks getsockname and getpeername on each call.
 */
#include "httpserverlib/oclientsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

OClientSocket::OClientSocket(int descriptor, uint32_t peerAddress, uint16_t peerPort)
    : OSocket(descriptor), peerAddress_(peerAddress), peerPort_(peerPort) {}

OClientSocket::OClientSocket(int descriptor, const uint8_t* ipv6Address, uint16_t peerPort)
    : OSocket(descriptor), ipv6_(true), peerPort_(peerPort) {
  std::memcpy(peerAddress6_, ipv6Address, sizeof peerAddress6_);
}

// The family is read from ss_family, and anything that is not AF_INET6 is read as sockaddr_in, so
// a zeroed Connection gives address 0 and port 0; ports are turned to host order with ntohs.
OClientSocket::OClientSocket(int descriptor, const OSocketOwner::Connection& ends)
    : OSocket(descriptor), endsKnown_(true), ends_(ends) {
  if (ends.peer.ss_family == AF_INET6) {
    const auto& six = reinterpret_cast<const sockaddr_in6&>(ends.peer);
    ipv6_ = true;
    std::memcpy(peerAddress6_, six.sin6_addr.s6_addr, sizeof peerAddress6_);
    peerPort_ = ntohs(six.sin6_port);
  } else {
    const auto& four = reinterpret_cast<const sockaddr_in&>(ends.peer);
    peerAddress_ = four.sin_addr.s_addr;
    peerPort_ = ntohs(four.sin_port);
  }
}

// On any failure, or with no valid socket, the result is a zeroed Connection rather than a
// half-filled one.
OSocketOwner::Connection OClientSocket::ends() const {
  if (endsKnown_) return ends_;
  OSocketOwner::Connection ends{};
  socklen_t ownLength = sizeof ends.own, peerLength = sizeof ends.peer;
  if (!isValid() || ::getsockname(descriptor(), reinterpret_cast<sockaddr*>(&ends.own), &ownLength) != 0 ||
      ::getpeername(descriptor(), reinterpret_cast<sockaddr*>(&ends.peer), &peerLength) != 0) {
    return OSocketOwner::Connection{};
  }
  return ends;
}

std::shared_ptr<OClientSocket> OClientSocket::accept(const OSocket& listener, AcceptResult* result, int* cause) {
  OSocketOwner::Connection ends{};
  sockaddr_storage& peer = ends.peer;
  socklen_t len = sizeof peer;
  // SOCK_CLOEXEC keeps the descriptor out of any program this process later starts with exec.
  int fd = ::accept4(listener.descriptor(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) {
    // A connection that went away before it was taken is not a failure of ours.
    bool transient = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
                     errno == EPROTO;
    // Every failure, a transient one included, reports errno through cause.
    if (cause != nullptr) *cause = errno;
    AcceptResult answer = transient                           ? AcceptResult::kNothingPending
                          : (errno == EMFILE || errno == ENFILE) ? AcceptResult::kOutOfDescriptors
                                                                 : AcceptResult::kFailed;
    if (result != nullptr) *result = answer;
    return nullptr;
  }
  // The result is kAccepted even when getsockname fails below; the own end is then left zeroed.
  if (result != nullptr) *result = AcceptResult::kAccepted;
  // The own end is the listener's address when it has one (no call a connection).
  if (const sockaddr_storage* fixed = listener.fixedAddress()) {
    ends.own = *fixed;
  } else {
    socklen_t ownLength = sizeof ends.own;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.own), &ownLength) != 0) ends.own = sockaddr_storage{};
  }
  return std::make_shared<OClientSocket>(fd, ends);
}

// peerAddress_ is already in network order, so it goes into s_addr unchanged; a failing inet_ntop
// gives null.
std::unique_ptr<OString> OClientSocket::getPeerAddress() const {
  if (!isValid()) return nullptr;
  if (ipv6_) {
    char text[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, peerAddress6_, text, sizeof text) == nullptr) return nullptr;
    return std::make_unique<OString>(text);
  }
  in_addr addr{};
  addr.s_addr = peerAddress_;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return nullptr;
  return std::make_unique<OString>(text);
}

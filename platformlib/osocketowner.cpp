#include "platformlib/osocketowner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platformlib/odescriptorwait.h"

namespace {

// Opens a socket-diagnostics socket and sends one TCP request of the family:
// the socket to read the answer from, or -1.
int sendRequest(int family, uint16_t flags, uint32_t states, const inet_diag_sockid& id) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  // The kernel answers at once; the bound only keeps a broken one from holding us.
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = states;
  message.request.id = id;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof message)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ssize_t receive(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

// The accept loop asks about every connection, a flood of them included: one
// diagnostics socket a thread, kept, spares a socket's making and closing a
// look-up. Each request has its own sequence number, and an answer of any
// other (one that came after its request gave up) is never taken for it.
class DiagChannel {
 public:
  ~DiagChannel() { reset(); }
  // The answer to one request of the family (NLM_F_REQUEST alone: one datagram) into buffer; its length, or -1.
  ssize_t ask(int family, const inet_diag_sockid& id, char* buffer, size_t size) {
    if (fd_ < 0 && !open()) return -1;
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    uint32_t seq = ++seq_;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id = id;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof message)) {
      reset();
      return -1;
    }
    for (;;) {
      ssize_t n = receive(fd_, buffer, size);
      if (n <= 0) {
        // No answer in time (or a broken socket): a late one must never meet a later request.
        reset();
        return -1;
      }
      const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
      if (NLMSG_OK(h, static_cast<int>(n)) && h->nlmsg_seq == seq) return n;
    }
  }

 private:
  bool open() {
    // With no descriptor free the client's owner is not unknown, only not asked yet: the look-up waits for
    // one (other files close within moments) rather than refuse a served account's connection.
    ODescriptorWait::retry(
        [&] {
          fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
          return fd_ >= 0 ? OStatus::success() : OStatus::fromErrno(errno, "socket diagnostics");
        },
        ODescriptorWait::within(OSocketOwner::kDescriptorWaitMs), OString(u"socket owner look-up"));
    if (fd_ < 0) return false;
    // The kernel answers at once; the bound only keeps a broken one from holding us.
    timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  uint32_t seq_ = 0;
};

// One exact look-up of the socket whose own end is (src, sport) and whose
// other end is (dst, dport); addresses are 4 bytes (IPv4) or 16 (IPv6).
bool lookUp(int family, const void* src, uint16_t sport, const void* dst, uint16_t dport, uid_t* uid) {
  inet_diag_sockid id{};
  id.idiag_sport = sport;  // both in network order, as given
  id.idiag_dport = dport;
  size_t length = family == AF_INET ? 4 : 16;
  std::memcpy(id.idiag_src, src, length);
  std::memcpy(id.idiag_dst, dst, length);
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  thread_local DiagChannel channel;
  alignas(nlmsghdr) char buffer[8192];
  ssize_t n = channel.ask(family, id, buffer, sizeof buffer);
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error (no such socket) or the end
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* info = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // A socket no process holds any more (closed, or a time-wait entry) reads
    // as root with no inode: it has no owner to go by.
    if (info->idiag_inode == 0 || info->idiag_state == TCP_LISTEN) break;
    *uid = info->idiag_uid;
    return true;
  }
  return false;
}

bool reachesLoopback(int family, const uint32_t* address) {
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  if (family == AF_INET) return address[0] == 0 || address[0] == loopback;
  in6_addr six{};
  std::memcpy(&six, address, sizeof six);
  if (IN6_IS_ADDR_UNSPECIFIED(&six) || IN6_IS_ADDR_LOOPBACK(&six)) return true;
  return IN6_IS_ADDR_V4MAPPED(&six) && (address[3] == 0 || address[3] == loopback);
}

// Every listening TCP socket of the family on port (a dump: listeners have no peer to look up by).
bool listenersOf(int family, uint16_t port, std::vector<uid_t>* uids) {
  int fd = sendRequest(family, NLM_F_REQUEST | NLM_F_DUMP, 1u << TCP_LISTEN, inet_diag_sockid{});
  if (fd < 0) return false;
  bool complete = false;
  bool failed = false;
  alignas(nlmsghdr) char buffer[32768];
  while (!complete && !failed) {
    ssize_t n = receive(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        complete = true;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        failed = true;  // an error: the dump cannot be trusted to be whole
        break;
      }
      const auto* info = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (info->idiag_state != TCP_LISTEN || ntohs(info->id.idiag_sport) != port) continue;
      if (reachesLoopback(family, info->id.idiag_src)) uids->push_back(info->idiag_uid);
    }
  }
  ::close(fd);
  return complete;
}

}  // namespace

bool OSocketOwner::listenerUids(uint16_t port, std::vector<uid_t>* uids) {
  if (uids == nullptr) return false;
  uids->clear();
  bool four = listenersOf(AF_INET, port, uids);
  // A machine without IPv6 has no IPv6 listeners to fear.
  int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return four;
  ::close(probe);
  return listenersOf(AF_INET6, port, uids) && four;
}

bool OSocketOwner::peerUid(int descriptor, uid_t* uid) {
  if (descriptor < 0 || uid == nullptr) return false;
  sockaddr_storage own{}, peer{};
  socklen_t ownLength = sizeof own, peerLength = sizeof peer;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
      ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0 ||
      own.ss_family != peer.ss_family) {
    return false;
  }
  if (own.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    if (lookUp(AF_INET, &p.sin_addr, p.sin_port, &o.sin_addr, o.sin_port, uid)) return true;
    // A client on an IPv6 socket reaches an IPv4 listener through mapped addresses.
    in6_addr src{}, dst{};
    src.s6_addr[10] = src.s6_addr[11] = dst.s6_addr[10] = dst.s6_addr[11] = 0xff;
    std::memcpy(&src.s6_addr[12], &p.sin_addr, 4);
    std::memcpy(&dst.s6_addr[12], &o.sin_addr, 4);
    return lookUp(AF_INET6, &src, p.sin_port, &dst, o.sin_port, uid);
  }
  if (own.ss_family == AF_INET6) {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(own);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    if (lookUp(AF_INET6, &p.sin6_addr, p.sin6_port, &o.sin6_addr, o.sin6_port, uid)) return true;
    // An IPv4 client of a dual-stack listener is seen with mapped addresses.
    if (IN6_IS_ADDR_V4MAPPED(&p.sin6_addr) && IN6_IS_ADDR_V4MAPPED(&o.sin6_addr)) {
      return lookUp(AF_INET, &p.sin6_addr.s6_addr[12], p.sin6_port, &o.sin6_addr.s6_addr[12], o.sin6_port, uid);
    }
  }
  return false;
}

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
#include <memory>
#include <vector>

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

// The owner an answer names, when it names one.
bool ownerOf(const char* buffer, ssize_t n, uid_t* uid) {
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buffer); n > 0 && NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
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

// One exact look-up: the socket whose own end is (src, sport) and whose
// other end is (dst, dport); addresses are 4 bytes (IPv4) or 16 (IPv6).
struct Query {
  int family = AF_INET;
  inet_diag_sockid id{};
  Query() = default;
  Query(int f, const void* src, uint16_t sport, const void* dst, uint16_t dport) : family(f) {
    id.idiag_sport = sport;  // both in network order, as given
    id.idiag_dport = dport;
    size_t length = family == AF_INET ? 4 : 16;
    std::memcpy(id.idiag_src, src, length);
    std::memcpy(id.idiag_dst, dst, length);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  }
};

struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

Request requestOf(const Query& query, uint32_t seq) {
  Request message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<uint8_t>(query.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id = query.id;
  return message;
}

// The accept loop asks about every connection, a flood of them included: one
// diagnostics socket a thread, kept, spares a socket's making and closing a
// look-up. Each request has its own sequence number, and an answer of any
// other (one that came after its request gave up) is never taken for it.
class DiagChannel {
 public:
  // Requests sent with one call, at most.
  static constexpr size_t kBatch = 64;
  // Room for one answer of a batch; an exact answer is a few hundred bytes.
  static constexpr size_t kAnswerRoom = 2048;

  ~DiagChannel() { reset(); }

  // The owner of one socket (NLM_F_REQUEST alone: one datagram answers it).
  bool ask(const Query& query, uid_t* uid) {
    alignas(nlmsghdr) char buffer[8192];
    ssize_t n = askOne(query, buffer, sizeof buffer);
    return n > 0 && ownerOf(buffer, n, uid);
  }

  // The owners of many sockets: found[i] as ask answers for queries[i].
  void askMany(const Query* queries, size_t count, uid_t* uids, bool* found) {
    for (size_t start = 0; start < count; start += kBatch) {
      size_t n = count - start < kBatch ? count - start : kBatch;
      askBatch(queries + start, n, uids + start, found + start);
    }
  }

 private:
  // The answer to one request into buffer; its length, or -1.
  ssize_t askOne(const Query& query, char* buffer, size_t size) {
    if (fd_ < 0 && !open()) return -1;
    uint32_t seq = ++seq_;
    Request message = requestOf(query, seq);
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

  // Up to kBatch requests go out with one call. The kernel answers each
  // within that call, so the answers are then all taken without waiting;
  // one that is not there (or did not fit) is asked again alone.
  void askBatch(const Query* queries, size_t n, uid_t* uids, bool* found) {
    bool answered[kBatch] = {};
    for (size_t i = 0; i < n; ++i) found[i] = false;
    if (fd_ < 0 && !open()) return;
    if (answers_.empty()) answers_.resize(kBatch * kAnswerRoom);
    Request messages[kBatch];
    iovec vectors[kBatch];
    mmsghdr headers[kBatch];
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    const uint32_t first = seq_ + 1;
    for (size_t i = 0; i < n; ++i) {
      messages[i] = requestOf(queries[i], ++seq_);
      vectors[i] = iovec{&messages[i], sizeof messages[i]};
      headers[i] = mmsghdr{};
      headers[i].msg_hdr.msg_name = &kernel;
      headers[i].msg_hdr.msg_namelen = sizeof kernel;
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    size_t sent = 0;
    while (sent < n) {
      int r = ::sendmmsg(fd_, headers + sent, static_cast<unsigned>(n - sent), 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      sent += static_cast<size_t>(r);
    }
    size_t got = 0;
    while (got < sent) {
      size_t room = sent - got;
      for (size_t j = 0; j < room; ++j) {
        vectors[j] = iovec{answers_.data() + j * kAnswerRoom, kAnswerRoom};
        headers[j] = mmsghdr{};
        headers[j].msg_hdr.msg_iov = &vectors[j];
        headers[j].msg_hdr.msg_iovlen = 1;
      }
      int r = ::recvmmsg(fd_, headers, static_cast<unsigned>(room), MSG_DONTWAIT, nullptr);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      for (int j = 0; j < r; ++j) {
        const char* buffer = answers_.data() + static_cast<size_t>(j) * kAnswerRoom;
        ssize_t length = headers[j].msg_len;
        const auto* h = reinterpret_cast<const nlmsghdr*>(buffer);
        if ((headers[j].msg_hdr.msg_flags & MSG_TRUNC) != 0 || !NLMSG_OK(h, static_cast<int>(length))) continue;
        uint32_t at = h->nlmsg_seq - first;
        if (h->nlmsg_seq < first || at >= n || answered[at]) continue;  // an answer to an earlier request
        answered[at] = true;
        ++got;
        found[at] = ownerOf(buffer, length, &uids[at]);
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (!answered[i]) found[i] = ask(queries[i], &uids[i]);
    }
  }

  bool open() {
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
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
  std::vector<char> answers_;
};

DiagChannel& channel() {
  thread_local DiagChannel channel;
  return channel;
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
  Connection connection{};
  socklen_t ownLength = sizeof connection.own, peerLength = sizeof connection.peer;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&connection.own), &ownLength) != 0 ||
      ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&connection.peer), &peerLength) != 0) {
    return false;
  }
  bool found = false;
  peerUids(&connection, 1, uid, &found);
  return found;
}

namespace {

// The look-up of a connection by its ends as they are; false when the ends
// are of no family the kernel can be asked about.
bool directQuery(const OSocketOwner::Connection& c, Query* query) {
  if (c.own.ss_family != c.peer.ss_family) return false;
  if (c.own.ss_family == AF_INET) {
    const auto& o = reinterpret_cast<const sockaddr_in&>(c.own);
    const auto& p = reinterpret_cast<const sockaddr_in&>(c.peer);
    *query = Query(AF_INET, &p.sin_addr, p.sin_port, &o.sin_addr, o.sin_port);
    return true;
  }
  if (c.own.ss_family == AF_INET6) {
    const auto& o = reinterpret_cast<const sockaddr_in6&>(c.own);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(c.peer);
    *query = Query(AF_INET6, &p.sin6_addr, p.sin6_port, &o.sin6_addr, o.sin6_port);
    return true;
  }
  return false;
}

// The same connection as the other family sees it; false when it has no such view.
bool crossQuery(const OSocketOwner::Connection& c, Query* query) {
  if (c.own.ss_family == AF_INET) {
    // A client on an IPv6 socket reaches an IPv4 listener through mapped addresses.
    const auto& o = reinterpret_cast<const sockaddr_in&>(c.own);
    const auto& p = reinterpret_cast<const sockaddr_in&>(c.peer);
    in6_addr src{}, dst{};
    src.s6_addr[10] = src.s6_addr[11] = dst.s6_addr[10] = dst.s6_addr[11] = 0xff;
    std::memcpy(&src.s6_addr[12], &p.sin_addr, 4);
    std::memcpy(&dst.s6_addr[12], &o.sin_addr, 4);
    *query = Query(AF_INET6, &src, p.sin_port, &dst, o.sin_port);
    return true;
  }
  const auto& o = reinterpret_cast<const sockaddr_in6&>(c.own);
  const auto& p = reinterpret_cast<const sockaddr_in6&>(c.peer);
  // An IPv4 client of a dual-stack listener is seen with mapped addresses.
  if (!IN6_IS_ADDR_V4MAPPED(&p.sin6_addr) || !IN6_IS_ADDR_V4MAPPED(&o.sin6_addr)) return false;
  *query = Query(AF_INET, &p.sin6_addr.s6_addr[12], p.sin6_port, &o.sin6_addr.s6_addr[12], o.sin6_port);
  return true;
}

}  // namespace

void OSocketOwner::peerUids(const Connection* connections, size_t count, uid_t* uids, bool* found) {
  if (connections == nullptr || uids == nullptr || found == nullptr) return;
  std::vector<Query> queries;
  std::vector<size_t> asked;  // which connection each query is of
  queries.reserve(count);
  asked.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    found[i] = false;
    Query query;
    if (directQuery(connections[i], &query)) {
      queries.push_back(query);
      asked.push_back(i);
    }
  }
  std::vector<uid_t> owners(queries.size());
  std::unique_ptr<bool[]> known(new bool[queries.size() + 1]);
  channel().askMany(queries.data(), queries.size(), owners.data(), known.get());
  // Those the kernel did not find as they are: asked again as the other family sees them.
  std::vector<Query> again;
  std::vector<size_t> askedAgain;
  for (size_t q = 0; q < queries.size(); ++q) {
    size_t i = asked[q];
    if (known[q]) {
      found[i] = true;
      uids[i] = owners[q];
      continue;
    }
    Query cross;
    if (crossQuery(connections[i], &cross)) {
      again.push_back(cross);
      askedAgain.push_back(i);
    }
  }
  if (again.empty()) return;
  owners.assign(again.size(), 0);
  known.reset(new bool[again.size() + 1]);
  channel().askMany(again.data(), again.size(), owners.data(), known.get());
  for (size_t q = 0; q < again.size(); ++q) {
    if (!known[q]) continue;
    found[askedAgain[q]] = true;
    uids[askedAgain[q]] = owners[q];
  }
}

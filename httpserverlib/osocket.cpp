/*
 * Wraps one socket descriptor and every system call made on it: listen creates a bound,
 * non-blocking listener, receives never block, and sendAll and the waits poll with bounded
 * time-outs. Reads go through a buffer of bytes taken ahead: receiveAhead fills it straight from
 * the descriptor, and receiveNow delivers it before touching the descriptor again. Flags set while
 * the connection is served (refuseRest, lingerOnClose, closeAtOnce), together with a peer close
 * seen by a read, decide in the destructor whether the close first shuts the sending side and
 * whether it drains the client's rest.
 */
#include "httpserverlib/osocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// Time left until deadline in whole milliseconds, never negative, so a past deadline becomes a
// poll that does not wait.
int64_t millisUntil(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : left;
}

// One poll that survives signals: false when the time ran out.
bool waitFor(int fd, short events, int64_t timeoutMs) {
  if (fd < 0) return false;
  // A negative time-out is treated as 0, which means one poll that returns at once.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    pollfd p{fd, events, 0};
    int64_t left = millisUntil(deadline);
    // poll takes an int, so longer waits are cut to its largest value; each retry after a signal
    // polls only for the time still left.
    int rc = ::poll(&p, 1, static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let the next call report the error
  }
}

}  // namespace

const int OSocket::kMaxBacklog = SOMAXCONN;

OSocket::OSocket(int descriptor) : fd_(descriptor) {}

// Picks one of three closes: shut the sending side only (rest refused), shut it and drain the
// client's input for up to kLingerMs (lingering asked or bytes unread, with the peer still open),
// or close at once; closeAtOnce overrides both others.
OSocket::~OSocket() {
  if (fd_ < 0) return;
  if (restRefused_.load() && !closeAtOnce_.load()) {
    // Unread input makes the close send a reset: the reply and the end of
    // the sending side are already on their way before it.
    ::shutdown(fd_, SHUT_WR);
  } else if (!closeAtOnce_.load() && (linger_.load() || pendingBytes() > 0) && !peerClosed_.load()) {
    // Closing with unread input sends a reset, which can overtake the reply.
    ::shutdown(fd_, SHUT_WR);
    auto deadline = Clock::now() + std::chrono::milliseconds(kLingerMs);
    uint8_t sink[4096];
    while (waitFor(fd_, POLLIN, millisUntil(deadline))) {
      ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
      // Ends on the peer's close or a real error; EAGAIN and EINTR just go back to waiting.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      // waitFor with no time left still polls once and reports ready while the client keeps
      // sending, so without this check a steady sender could hold the destructor past kLingerMs.
      if (millisUntil(deadline) == 0) break;
    }
  }
  ::close(fd_);
}

std::unique_ptr<OSocket> OSocket::listen(const char* address, int32_t port, int backlog, int* error) {
  int ignored = 0;
  int& failure = error != nullptr ? *error : ignored;
  // Preset so that a bad port or bad address text, which set no errno, reports EINVAL.
  failure = EINVAL;
  if (port < 0 || port > 65535) return nullptr;
  sockaddr_storage storage{};
  socklen_t length = 0;
  // Any colon marks IPv6 text; anything else, null included, takes the IPv4 path, where null keeps
  // INADDR_ANY.
  bool six = address != nullptr && std::strchr(address, ':') != nullptr;
  if (six) {
    auto& addr = reinterpret_cast<sockaddr_in6&>(storage);
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, address, &addr.sin6_addr) != 1) return nullptr;
    length = sizeof addr;
  } else {
    auto& addr = reinterpret_cast<sockaddr_in&>(storage);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (address != nullptr && ::inet_pton(AF_INET, address, &addr.sin_addr) != 1) return nullptr;
    length = sizeof addr;
  }
  int fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    failure = errno;
    return nullptr;
  }
  // Owned before the options are set, so each failure below just returns and the destructor closes
  // fd.
  auto socket = std::make_unique<OSocket>(fd);
  int on = 1;
  bool bound = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
               // The IPv4 side of the port is its own listener's.
               (!six || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0) &&
               ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) == 0 && ::listen(fd, backlog) == 0;
  if (!bound) {
    failure = errno;
    return nullptr;
  }
  // Only a listener bound to one address records it; getsockname then also fills in the port the
  // system picked when port was 0.
  bool wildcard = six ? IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<sockaddr_in6&>(storage).sin6_addr)
                      : reinterpret_cast<sockaddr_in&>(storage).sin_addr.s_addr == htonl(INADDR_ANY);
  // Its connections' own end, known once here rather than asked of each.
  socklen_t boundLength = sizeof storage;
  if (!wildcard && ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &boundLength) == 0) {
    socket->fixed_ = std::make_unique<sockaddr_storage>(storage);
  }
  failure = 0;
  return socket;
}

int32_t OSocket::localPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

bool OSocket::waitReadable(int64_t timeoutMs) const {
  // Bytes taken ahead, or a close already seen, let the next read return at once without polling;
  // an ended input with nothing ahead answers false at once, whatever the time-out.
  if (aheadRead_ < ahead_.size() || peerClosed_.load()) return true;
  if (inputEnded_) return false;
  return waitFor(fd_, POLLIN, timeoutMs);
}

void OSocket::waitAny(std::vector<Wait>& waits, int64_t timeoutMs) {
  std::vector<pollfd> fds;
  fds.reserve(waits.size());
  for (Wait& w : waits) {
    w.ready = false;
    // A null socket polls descriptor -1, which poll skips, so its entry stays not ready; with read
    // false no event is asked, yet poll still reports hang-ups and errors.
    fds.push_back(pollfd{w.socket != nullptr ? w.socket->fd_ : -1, static_cast<short>(w.read ? POLLIN : 0), 0});
  }
  int rc = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(timeoutMs, 0, 0x7fffffff)));
  if (rc <= 0) return;  // a signal counts as a time-out: the caller loops anyway
  for (size_t i = 0; i < fds.size(); ++i) waits[i].ready = fds[i].revents != 0;
}

int64_t OSocket::receiveAhead(size_t length) {
  // Received into a block of the caller's stack: the buffer keeps only the
  // bytes that came, so a connection that sent a few bytes costs a few bytes.
  uint8_t chunk[kAheadChunk];
  // takeAhead false reads the descriptor directly, past the buffered bytes and the ended-input
  // check.
  int64_t n = receiveNow(chunk, std::min(length, sizeof chunk), false);
  if (n > 0) ahead_.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
  return n;
}

void OSocket::releaseSpareAhead() {
  if (ahead_.capacity() > ahead_.size()) ahead_.shrink_to_fit();
}

int64_t OSocket::receiveNow(uint8_t* buffer, size_t length) { return receiveNow(buffer, length, true); }

// Keeps the first keep bytes taken ahead; restRefused_ is what steers the destructor to shut the
// sending side without draining.
void OSocket::refuseRest(size_t keep) {
  if (ahead_.size() > keep) ahead_.resize(keep);
  inputEnded_ = true;
  restRefused_.store(true);
}

int64_t OSocket::receiveNow(uint8_t* buffer, size_t length, bool takeAhead) {
  // Bytes taken ahead are delivered before the descriptor is read again; for example 10 taken
  // ahead with 6 already read and length 8 gives 4, and then the buffer is freed.
  if (takeAhead && aheadRead_ < ahead_.size()) {
    size_t n = std::min(length, ahead_.size() - aheadRead_);
    std::memcpy(buffer, ahead_.data() + aheadRead_, n);
    aheadRead_ += n;
    if (aheadRead_ == ahead_.size()) {
      ahead_ = std::string();  // a body is held once: freed as soon as it has been read
      aheadRead_ = 0;
    }
    return static_cast<int64_t>(n);
  }
  if (fd_ < 0) return kFailed;
  // A close already seen reads as 0 again without another recv; an ended input reads as
  // kWouldBlock, not as the end.
  if (takeAhead && peerClosed_.load()) return 0;
  if (takeAhead && inputEnded_) return kWouldBlock;
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, length, MSG_DONTWAIT);
    if (n > 0) return n;
    if (n == 0) {
      peerClosed_.store(true);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kWouldBlock;
    return kFailed;
  }
}

size_t OSocket::sendAll(const uint8_t* data, size_t length, int64_t idleLimitMs) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < length) {
    ssize_t n = ::send(fd_, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Out of room: waits up to idleLimitMs for it; with 0 that is a single check, so a full send
    // buffer ends the loop and the short count is returned.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd_, POLLOUT, idleLimitMs)) continue;
    break;
  }
  return sent;
}

size_t OSocket::pendingBytes() const {
  size_t ahead = ahead_.size() - aheadRead_;
  int count = 0;
  // If FIONREAD fails, only the bytes taken ahead are counted.
  if (fd_ < 0 || ::ioctl(fd_, FIONREAD, &count) != 0 || count < 0) return ahead;
  return ahead + static_cast<size_t>(count);
}

void OSocket::abort() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

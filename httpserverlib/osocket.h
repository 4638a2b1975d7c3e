// OSocket: the one owner of a socket descriptor, and the only place that
// calls the operating system's socket functions. The descriptor is closed
// once, by the destructor; every wait is bounded.
#ifndef TOV_HTTPSERVERLIB_OSOCKET_H
#define TOV_HTTPSERVERLIB_OSOCKET_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sockaddr_storage;

class OSocket {
 public:
  // How long a close that follows an early reply keeps reading the client's rest.
  static constexpr int64_t kLingerMs = 1000;

  // Takes ownership of descriptor (-1: none).
  explicit OSocket(int descriptor);
  virtual ~OSocket();
  OSocket(const OSocket&) = delete;
  OSocket& operator=(const OSocket&) = delete;

  // The system's largest listen backlog (SOMAXCONN).
  static const int kMaxBacklog;
  // A listening socket (SO_REUSEADDR, close-on-exec, accepts never block).
  // address: dotted IPv4 text, null for every IPv4 interface, or IPv6 text
  // ("::1"), which binds IPv6 alone; port 0 picks a free one. On failure
  // *error (when given) holds the errno (EADDRINUSE: the port is taken).
  static std::unique_ptr<OSocket> listen(const char* address, int32_t port, int backlog, int* error = nullptr);

  int descriptor() const { return fd_; }
  bool isValid() const { return fd_ >= 0; }
  // The bound port, or -1.
  int32_t localPort() const;
  // A listener bound to one address (not every interface's): that address,
  // which is the own end of every connection it accepts; else null.
  const sockaddr_storage* fixedAddress() const { return fixed_.get(); }

  // Waits until a read would not block (data, the peer's close or an error).
  // False when timeoutMs passed first.
  bool waitReadable(int64_t timeoutMs) const;
  // One wait over many sockets: marks ready those a read would not block
  // (with read false, only a close or an error counts).
  struct Wait {
    const OSocket* socket;
    bool read;
    bool ready;
  };
  static void waitAny(std::vector<Wait>& waits, int64_t timeoutMs);
  // Takes what is there without waiting: the count, 0 when the peer closed,
  // kWouldBlock when nothing is there yet, kFailed on an error.
  static constexpr int64_t kWouldBlock = -1;
  static constexpr int64_t kFailed = -2;
  int64_t receiveNow(uint8_t* buffer, size_t length);
  // Sends all of data, waiting for room at most idleLimitMs at a time; never
  // raises SIGPIPE. Returns the number of bytes sent (less than length: failed).
  size_t sendAll(const uint8_t* data, size_t length, int64_t idleLimitMs);
  // Bytes received and not yet read (those taken ahead included).
  size_t pendingBytes() const;

  // Takes ahead: receives what is there, without waiting, into the socket's
  // own buffer, which later reads deliver first. Lets the server gather a
  // request before a handler thread is spent on it. Answers like receiveNow.
  // At most kAheadChunk bytes a call; the buffer grows by what arrived.
  static constexpr size_t kAheadChunk = 16 * 1024;
  int64_t receiveAhead(size_t length);
  const std::string& takenAhead() const { return ahead_; }
  // Gives back the buffer's room beyond the bytes taken ahead (at hand-over).
  void releaseSpareAhead();
  // No more is read from the connection: once the bytes taken ahead are
  // read, waits find nothing (the request's time ran out).
  void endInput() { inputEnded_ = true; }
  // A request whose body is refused: the bytes taken ahead past its head
  // (the first keep) are dropped unread, nothing more is received, and the
  // close neither waits for nor reads what the client still sends; it shuts
  // the sending side after the reply, so the reply goes out first.
  void refuseRest(size_t keep);
  // Bytes later reads deliver as if taken ahead: a copy of a head to be read
  // again away from its connection (the socket has no descriptor then).
  void keepAhead(std::string bytes) { ahead_ = std::move(bytes); }
  bool isPeerClosed() const { return peerClosed_.load(); }

  // Shuts both directions so that waits on other threads return at once;
  // the descriptor stays open until its owner goes.
  void abort();
  // The close reads and discards what the client still sends (up to kLingerMs)
  // after shutting the sending side, so the reply is not lost to a reset.
  void lingerOnClose() { linger_.store(true); }
  // The close does not linger, whatever is unread: for a connection that was
  // promised nothing (a stop while its request was still coming in).
  void closeAtOnce() { closeAtOnce_.store(true); }

 private:
  int64_t receiveNow(uint8_t* buffer, size_t length, bool takeAhead);

  int fd_;
  std::unique_ptr<sockaddr_storage> fixed_;
  std::string ahead_;
  size_t aheadRead_ = 0;
  bool inputEnded_ = false;
  std::atomic<bool> peerClosed_{false};
  std::atomic<bool> linger_{false};
  std::atomic<bool> closeAtOnce_{false};
  std::atomic<bool> restRefused_{false};
};

#endif  // TOV_HTTPSERVERLIB_OSOCKET_H

// Raw-socket clients and fixtures for the server tests: plain POSIX calls on
// the loopback, so the tests see the bytes a real client sees.
#ifndef TOV_HTTPSERVERLIB_TESTS_LOOPBACK_CLIENT_H
#define TOV_HTTPSERVERLIB_TESTS_LOOPBACK_CLIENT_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"

namespace loopback {

constexpr int kGenerousMs = 30000;

// A connected client socket, closed on destruction. from: source address
// (e.g. "127.0.0.2" to look like a foreign peer), null for the default.
class Client {
 public:
  Client(int port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) closeNow();
    }
    connect(port);
  }
  // A socket made now and connected by connect(): its descriptor is had before
  // the process's limit is lowered.
  struct Unconnected {};
  explicit Client(Unconnected) { fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  bool connect(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) closeNow();
    return fd_ >= 0;
  }
  ~Client() { closeNow(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // True when every byte went out.
  bool send(std::string_view data) {
    size_t sent = 0;
    while (fd_ >= 0 && sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return fd_ >= 0;
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of the orderly close.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    closeNow();
  }
  // True when something (data or the close) can be read right now.
  bool readableNow() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  struct Reply {
    std::string bytes;
    bool cleanClose = false;  // ended by the server's orderly close, not a reset
  };
  // Everything until the server closes, within a generous deadline.
  Reply readToClose() {
    Reply reply;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerousMs);
    char buffer[16384];
    while (fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        reply.bytes.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      reply.cleanClose = n == 0;
      break;
    }
    return reply;
  }

 private:
  void closeNow() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

inline std::vector<std::string> logLines(const std::string& log) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(log.substr(start, end - start));
  }
  return lines;
}

// How many log lines end with the given text.
inline int countLinesEndingWith(const std::string& log, const std::string& tail) {
  int count = 0;
  for (size_t at = log.find(tail + "\r\n"); at != std::string::npos; at = log.find(tail + "\r\n", at + 1)) ++count;
  return count;
}

// How many log lines hold the given text.
inline int countLinesContaining(const std::string& log, const std::string& text) {
  int count = 0;
  for (const std::string& line : logLines(log)) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// A one-shot signal between threads; waits are bounded by a generous deadline.
class Gate {
 public:
  void open() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      open_ = true;
    }
    cond_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable cond_;
  bool open_ = false;
};

// The whole test program runs under a fresh TOV_ROOT.
class FreshRoot : public ::testing::Environment {
 public:
  void SetUp() override { root_ = std::make_unique<TovTestRoot>(); }
  void TearDown() override { root_.reset(); }

 private:
  std::unique_ptr<TovTestRoot> root_;
};
inline ::testing::Environment* const kFreshRoot = ::testing::AddGlobalTestEnvironment(new FreshRoot);

}  // namespace loopback

#endif  // TOV_HTTPSERVERLIB_TESTS_LOOPBACK_CLIENT_H

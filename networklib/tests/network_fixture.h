// What the network tests share: a temporary machine root with its own CA,
// the fixture servers (plain, TLS, TLS from an untrusted CA) and the log.
#ifndef TOV_NETWORKLIB_TESTS_NETWORK_FIXTURE_H
#define TOV_NETWORKLIB_TESTS_NETWORK_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corelib/oinputstream.h"
#include "platformlib/tests/tovtestroot.h"

extern char** environ;

namespace nettest {

inline std::string readFile(const std::string& path) { return TovTestRoot::read(path); }
inline void writeFile(const std::string& path, const std::string& data) { TovTestRoot::write(path, data); }

// Reads a body to its end; the largest single read goes to *largest.
inline std::string readAll(OInputStream* stream, int chunk = 8192, int* largest = nullptr) {
  std::string out;
  std::vector<uint8_t> buffer(chunk);
  for (int n; (n = stream->read(buffer.data(), chunk)) > 0;) {
    if (largest != nullptr && n > *largest) *largest = n;
    out.append(reinterpret_cast<char*>(buffer.data()), n);
  }
  return out;
}

// Deterministic bytes that differ at every offset of interest.
inline std::string makeContent(size_t size, uint32_t seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<char>(x >> 16);
  }
  return data;
}

// Polls a condition with a generous deadline; no fixed sleeps elsewhere.
inline bool waitUntil(const std::function<bool()>& condition, int seconds = 60) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A port nothing listens on: bound, then released.
inline int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Tokens group a test's requests on the fixture; unique even when tests repeat.
inline std::string uniqueToken(const std::string& base) {
  static std::atomic<int> next{0};
  return base + "-" + std::to_string(next++);
}

inline int run(const std::string& command) { return std::system(command.c_str()); }

// A CA and a server certificate for 127.0.0.1 signed by it: <dir>/<name>-ca.pem,
// <name>-server.pem and <name>-server.key.
inline void makePki(const std::string& dir, const std::string& name) {
  std::string ext = dir + "/" + name + "-ext.cnf";
  writeFile(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  std::string p = dir + "/" + name;
  std::string quiet = " >/dev/null 2>&1";
  ASSERT_EQ(0, run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p +
                   "-ca.key -out " + p + "-ca.pem -days 2 -subj '/CN=" + name +
                   " Test CA' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + quiet));
  ASSERT_EQ(0, run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + p +
                   "-server.key -out " + p + "-server.csr -subj /CN=127.0.0.1" + quiet));
  ASSERT_EQ(0, run("openssl x509 -req -in " + p + "-server.csr -CA " + p + "-ca.pem -CAkey " + p +
                   "-ca.key -CAcreateserial -out " + p + "-server.pem -days 2 -extfile " + ext + quiet));
}

// The fixture server (or another Python server script) as a child process; its
// port is read from its first line: the line itself, or the number after "127.0.0.1:".
class FixtureServer {
 public:
  static std::unique_ptr<FixtureServer> start(
      const std::vector<std::string>& extra,
      const std::string& script = std::string(TOV_SOURCE_DIR) + "/networklib/tests/fixture_server.py") {
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    std::vector<std::string> args = {"python3", script};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return nullptr;
    }
    std::unique_ptr<FixtureServer> server(new FixtureServer(pid));
    std::string line;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 60000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    size_t at = line.find("127.0.0.1:");
    server->port_ = atoi(line.c_str() + (at == std::string::npos ? 0 : at + 10));
    if (server->port_ <= 0) return nullptr;
    return server;
  }
  ~FixtureServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& path) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  explicit FixtureServer(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  int port_ = 0;
};

struct Network {
  std::unique_ptr<TovTestRoot> testRoot;
  std::string root;   // TOV_ROOT
  std::string files;  // what the servers serve
  std::string logFile;
  std::unique_ptr<FixtureServer> plain;
  std::unique_ptr<FixtureServer> tls;
  std::unique_ptr<FixtureServer> untrusted;

  std::string http(const std::string& path) const { return plain->url("http", path); }
  std::string https(const std::string& path) const { return tls->url("https", path); }
  std::string log() const { return readFile(logFile); }
  // The requests the servers saw for a token: one JSON array.
  std::string requests(const std::string& token) const;
  // A new file under files/ with deterministic content; returns the content.
  std::string serve(const std::string& name, size_t size) const {
    std::string data = makeContent(size, static_cast<uint32_t>(std::hash<std::string>()(name)));
    writeFile(files + "/" + name, data);
    return data;
  }
  // A fresh folder under the root for one test's files.
  std::string scratch(const std::string& name) const {
    std::string path = root + "/scratch/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
};

// Set up once for the test program by the global environment.
Network& net();

}  // namespace nettest

#endif  // TOV_NETWORKLIB_TESTS_NETWORK_FIXTURE_H

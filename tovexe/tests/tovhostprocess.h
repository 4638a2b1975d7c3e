// The built Tovhost.exe as the end-to-end tests run it: administrator mode on a
// temporary root and one port, from an installation folder inside the root.
#ifndef TOV_TOVEXE_TESTS_TOVHOSTPROCESS_H
#define TOV_TOVEXE_TESTS_TOVHOSTPROCESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platformlib/tests/tovtestroot.h"

namespace tovhosttest {

// Starts Tovhost.exe in administrator mode on the root and port; ready when it
// says where it listens (in *said). The pid, or -1. The interactive user is the
// one named (empty: nobody is logged on, and the user's folders are the caller's,
// under a home inside the root).
// configExtra: more members for global.cfg, each with its leading comma;
// with port 0 it names the ports itself ("portslist").
// stream: the descriptor whose first line is awaited (2: standard error); 0:
// both, read until the line that says where it listens, or the end.
inline pid_t startTovhost(const TovTestRoot& root, int port, std::string* said, const std::string& interactiveUser = "",
                          const std::string& configExtra = "", int stream = 1) {
  std::string config = root.path() + "/var/lib/Kelo Tovlink/global/config";
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(root.path() + "/etc");
  TovTestRoot::write(root.path() + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  // An empty piece of the list is never bound.
  TovTestRoot::write(config + "/global.cfg",
                     port > 0 ? "{\"portslist\":\"," + std::to_string(port) + "\"" + configExtra + "}"
                              : "{" + configExtra.substr(configExtra.empty() ? 0 : 1) + "}");
  // An installation folder: the program, with the launcher it requires beside it.
  std::string bin = root.path() + "/bin";
  std::filesystem::create_directories(bin);
  // Renamed into place: a game's keeper, a fork of the last run, may still map the program.
  std::filesystem::copy_file(std::string(TOV_BINARY_DIR) + "/bin/Tovhost.exe", bin + "/Tovhost.exe.new",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::rename(bin + "/Tovhost.exe.new", bin + "/Tovhost.exe");
  TovTestRoot::write(bin + "/TovLauncher.exe", "");
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], stream == 0 ? 1 : stream);
    if (stream == 0) dup2(out[1], 2);
    close(out[0]);
    setenv("TOV_ROOT", root.path().c_str(), 1);
    setenv("TOV_INTERACTIVE_USER", interactiveUser.c_str(), 1);
    setenv("HOME", (root.path() + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    std::string exe = bin + "/Tovhost.exe";
    execl(exe.c_str(), exe.c_str(), "-service.runasadmin=true", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char buf[256];
  auto awaited = [&] {
    if (stream != 0) return said->find('\n') != std::string::npos;
    size_t at = said->find("listens on");
    return at != std::string::npos && said->find('\n', at) != std::string::npos;
  };
  while (!awaited()) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said->append(buf, n);
  }
  close(out[0]);
  return pid;
}

// One request on a fresh connection; everything the server sends until it closes
// (or stays silent for quietSeconds).
inline std::string roundTrip(int port, const std::string& request, const char* source = "127.0.0.1",
                             int quietSeconds = 30) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source, &local.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return "<connect failed>";
  }
  if (!request.empty()) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quietSeconds * 1000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, n);
  }
  close(fd);
  return reply;
}

// The exit status, or -1 when the process did not end within a generous deadline.
inline int waitExit(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  return -1;
}

// Stops it as an administrator would (SIGTERM), killing it only when it does not end.
inline void stopTovhost(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitExit(pid) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace tovhosttest

#endif  // TOV_TOVEXE_TESTS_TOVHOSTPROCESS_H

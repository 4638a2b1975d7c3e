// Helpers of the platform tests: waiting on conditions, running tools,
// reading the child program's reports, and capturing log lines.
#ifndef TOV_PLATFORMLIB_TESTS_PLATFORMTEST_H
#define TOV_PLATFORMLIB_TESTS_PLATFORMTEST_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corelib/ologger.h"

extern char** environ;

namespace platformtest {

// Takes every descriptor the process may still open, the way a busy process
// runs out of them; gives them back when released or gone. The soft limit is
// lowered for as long: filling a limit of a million would take a while.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    takeAll();
  }
  // Takes what has come free since.
  void takeAll() {
    for (int fd; (fd = dup(0)) >= 0;) taken_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~DescriptorsTaken() { release(); }
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;
  bool full() const { return full_; }
  // Closes count of them: that many opens succeed again.
  void giveBack(size_t count) {
    for (; count > 0 && !taken_.empty(); --count) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  void release() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool full_ = false;
};

// Polls the condition until it holds or a generous deadline passes.
inline bool waitUntil(const std::function<bool()>& condition, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a tool to its end; its exit code, or -1.
inline int run(const std::vector<std::string>& argv, const std::string& output = "/dev/null",
               const std::string& errors = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A TCP socket bound to a free loopback port (not yet listening); the port in *port.
inline int bindLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback port that nothing listens on.
inline int freeLoopbackPort() {
  int port = 0;
  close(bindLoopback(&port));
  return port;
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Empty or cut short, never a throw: a /proc file whose process ends while it
// is read fails the read, and filebuf throws that through an iterator.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  if (in) bytes << in.rdbuf();
  return bytes.str();
}

// The key=value lines the child program writes.
inline std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The state letter of /proc/<pid>/stat ('Z' zombie), or 0 when the process is gone.
inline char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The parent's pid; 0 when the process is gone.
inline pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 4 >= stat.size() ? 0 : static_cast<pid_t>(atoi(stat.c_str() + close + 4));
}

inline bool isGoneOrZombie(pid_t pid) {
  char s = processState(pid);
  return s == 0 || s == 'Z';
}

// Collects log lines while it lives; the previous back end comes back afterwards.
class LogCapture : public OLogBackend {
 public:
  LogCapture() : previous_(OLogger::backend()) { OLogger::setBackend(this); }
  ~LogCapture() override { OLogger::setBackend(previous_); }
  void writeLine(const OString*, const OString& line) override {
    std::lock_guard<std::mutex> guard(lock_);
    text_ += line.narrow();
  }
  bool contains(const std::string& piece) {
    std::lock_guard<std::mutex> guard(lock_);
    return text_.find(piece) != std::string::npos;
  }
  std::string text() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }

 private:
  OLogBackend* previous_;
  std::mutex lock_;
  std::string text_;
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

}  // namespace platformtest

#endif  // TOV_PLATFORMLIB_TESTS_PLATFORMTEST_H

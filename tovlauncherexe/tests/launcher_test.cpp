// End to end: the built TovLauncher.exe under a fresh root, against a
// fixture server on free ports, copies of it beside a stand-in service
// program, and the real Tovhost.exe.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"

namespace {

using platformtest::readFile;
using platformtest::waitUntil;

using platformtest::freeLoopbackPort;

// Answers the status probe (503 for the first refusals probes, then 200)
// and every other request with 404; keeps the request lines.
class FixtureServer {
 public:
  // bindLoopback fills port_. The serving thread starts last, so fd_ is listening before serve
  // first polls it.
  explicit FixtureServer(int refusals = 0) : refusals_(refusals) {
    fd_ = platformtest::bindLoopback(&port_);
    listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ at least every 50 ms, but a connection being read can hold it up to 10 s.
  // The close comes after the join so serve never polls a closed descriptor.
  ~FixtureServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy taken under the lock, so a test can compare it while serve may still append.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }

 private:
  // Handles one connection at a time: accept, read the request head, answer, close. The 50 ms poll
  // is what lets the destructor's stop_ be seen.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      // Reads until the blank line that ends the head, giving up after 10 s of silence or when the
      // peer closes; a cut-off head still yields whatever first line arrived.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10000) <= 0) break;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, n);
      }
      // Keeps the request line only; with no CRLF at all, find gives npos and the whole head is
      // kept.
      std::string line = head.substr(0, head.find("\r\n"));
      int status = 404;
      // rfind at position 0 is a prefix test. With refusals_ = 2: the first probe sees 2 and gets
      // 503, the second sees 1 and gets 503, the third sees 0 and gets 200, and later probes see
      // negative counts and keep getting 200.
      if (line.rfind("GET /system/status ", 0) == 0) status = refusals_-- > 0 ? 503 : 200;
      {
        std::lock_guard<std::mutex> guard(lock_);
        requests_.push_back(line);
      }
      // The body "{}" is exactly the 2 bytes that Content-Length announces.
      std::string reply = "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Length: 2\r\n\r\n{}";
      // MSG_NOSIGNAL turns a write to a client that already closed into an error instead of a
      // SIGPIPE that would end the test binary.
      send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  // Status probes still to refuse; it keeps counting down below zero.
  int refusals_;
  // Written by the test thread in the destructor and read by the serving thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Guards requests_ only.
  std::mutex lock_;
  std::vector<std::string> requests_;
};

// Each test gets a fresh TovTestRoot, and every path below is under it.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An installed system: the data folders exist.
    std::filesystem::create_directories(config());
    std::filesystem::create_directories(logs());
  }
  // The global data folder under the test root, holding config and logs.
  std::string base() const { return root.file("var/lib/Kelo Tovlink/global"); }
  std::string config() const { return base() + "/config"; }
  std::string logs() const { return base() + "/logs"; }
  // The launcher's log file under the "launcher" log name, read whole.
  std::string log() const { return readFile(logs() + "/zx.launcher.log.log"); }
  // The launcher probes these ports; several tests put an unused port first so that only a later
  // one answers.
  void setPorts(const std::string& ports) const {
    TovTestRoot::write(config() + "/global.cfg", "{\"portslist\":\"" + ports + "\"}");
  }
  // The launcher copied into a folder of its own, optionally beside a stand-in
  // service program that notes each start in its folder.
  std::string installLauncher(bool withStandIn) {
    // The launcher looks for Tovhost.exe in its own folder, so the copy and the script share
    // "app".
    std::string folder = root.file("app");
    std::filesystem::create_directories(folder);
    std::string exe = folder + "/TovLauncher.exe";
    // overwrite_existing because a test may install more than once into the same root.
    std::filesystem::copy_file(TOV_LAUNCHER_EXE, exe, std::filesystem::copy_options::overwrite_existing);
    if (withStandIn) {
      standIn_ = folder + "/Tovhost.exe";
      // A shell script that appends its arguments to "starts" beside itself; each start by
      // launchService adds one "-service.run=true" line.
      TovTestRoot::write(standIn_, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/starts\"\n");
      // The executable bits make it runnable; without them the spawn fails with Permission denied,
      // as the missing-program case expects.
      chmod(standIn_.c_str(), 0755);
    }
    return exe;
  }
  // Runs a launcher to its end; its exit code. Standard error goes to errors().
  int launch(const std::string& exe, std::vector<std::string> arguments) {
    // argv[0] is the executable's own path.
    arguments.insert(arguments.begin(), exe);
    // Standard input comes from /dev/null and standard error goes to the file that errors() reads.
    return platformtest::run(arguments, "/dev/null", root.file("stderr"));
  }
  std::string errors() const { return readFile(root.file("stderr")); }
  // Overlapping matches count, since the search resumes one past the last hit: count("aaa", "aa")
  // is 2.
  static int count(const std::string& text, const std::string& piece) {
    int n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  }
  // The stand-in's starts, once as many as expected have noted themselves and none
  // of them runs any more (a detached start may still be on its way when the launcher ends).
  int standInStarts(int expected) {
    auto noted = [&] { return count(readFile(root.file("app/starts")), "-service.run=true\n"); };
    waitUntil([&] {
      if (noted() < expected) return false;
      // A process still running the script may not have written its line yet. Finding the script's
      // path in any /proc cmdline means the wait goes on.
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        if (readFile(entry.path().string() + "/cmdline").find(standIn_) != std::string::npos) return false;
      }
      return true;
    });
    // waitUntil's result is ignored, so after a timeout the count may fall short and the caller's
    // EXPECT reports it.
    return noted();
  }

  TovTestRoot root;
  std::string standIn_;
};

// Nothing listens on the first port, so the second port's server answers the probe at once and no
// service is started.
TEST_F(LauncherTest, AServerOnTheSecondPortGetsTheChannelRequest) {
  FixtureServer server;
  setPorts(std::to_string(freeLoopbackPort()) + "," + std::to_string(server.port()));
  std::string exe = installLauncher(true);
  EXPECT_EQ(launch(exe, {"-channel.launch=abc123"}), 0);
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"GET /system/status HTTP/1.1", "GET /system/channel/launch/abc123 HTTP/1.1"}));
  // With 0 expected, this only waits until no script process is left and checks that none ran.
  EXPECT_EQ(standInStarts(0), 0);
  // A line tagged WinMain must be in the log.
  EXPECT_NE(log().find("'WinMain:"), std::string::npos);
  EXPECT_NE(log().find("Launched with [-channel.launch=abc123]"), std::string::npos) << log();
  // Empty standard error means the error shown on a failed launch never appeared.
  EXPECT_EQ(errors(), "");
}

// A listener of another account on the first port answers like a service
// would, but it is not asked: the channel request goes to the server of the
// launcher's own account on the second port.
TEST_F(LauncherTest, AnotherAccountsListenerIsNeverAsked) {
  // Switching to another uid needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  const int impostorPort = freeLoopbackPort();
  int heard[2];
  ASSERT_EQ(pipe2(heard, O_CLOEXEC), 0);
  pid_t impostor = fork();
  // The child takes another uid, listens on the first port, reports "ready" through the pipe, then
  // copies into the pipe whatever any client sends.
  if (impostor == 0) {
    // Its socket becomes the other account's once that account listens on it.
    close(heard[0]);
    // Steps past every uid that has a passwd entry, so the account is one no listed user owns.
    uid_t other = 54321;
    while (getpwuid(other) != nullptr) ++other;
    // Groups and gid must change before uid, since an unprivileged process can no longer change
    // them. Exit codes 2 and 3 tell the two setup failures apart.
    if (setgroups(0, nullptr) != 0 || setgid(other) != 0 || setuid(other) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    // SO_REUSEADDR lets the bind succeed even if the port just found free still has connections in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(impostorPort));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 16) != 0) _exit(3);
    (void)!write(heard[1], "ready\n", 6);
    for (;;) {
      int c = accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[1024];
      ssize_t n = recv(c, buf, sizeof buf, 0);
      // Any bytes a client sends end up in the pipe, so a non-empty told means the launcher
      // connected and sent something.
      if (n > 0) (void)!write(heard[1], buf, static_cast<size_t>(n));
      const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}";
      send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
      close(c);
    }
  }
  // The parent closes its write end so that reads on heard[0] reach end of file once the child is
  // gone.
  close(heard[1]);
  char ready[6] = {};
  // Blocks until the child listens; if the child exits first, read returns 0 and the assertion
  // fails.
  ASSERT_EQ(read(heard[0], ready, sizeof ready), 6);

  FixtureServer server;
  setPorts(std::to_string(impostorPort) + "," + std::to_string(server.port()));
  std::string exe = installLauncher(true);
  EXPECT_EQ(launch(exe, {"-channel.launch=abc123"}), 0);
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"GET /system/status HTTP/1.1", "GET /system/channel/launch/abc123 HTTP/1.1"}));
  // The child is killed and reaped before the pipe is drained, so its write end is closed and the
  // read loop ends.
  kill(impostor, SIGKILL);
  waitpid(impostor, nullptr, 0);
  std::string told;
  char buf[1024];
  // "ready" was already consumed above, so only bytes from clients are collected here.
  for (ssize_t n; (n = read(heard[0], buf, sizeof buf)) > 0;) told.append(buf, static_cast<size_t>(n));
  close(heard[0]);
  EXPECT_EQ(told, "") << "the launcher asked another account's listener";
}

// No server and a service program that is missing or cannot run: each attempt says why.
TEST_F(LauncherTest, NoServerAndNoServiceProgramThatStarts) {
  // The path that launchService checks, beside the installed launcher.
  std::string service = root.file("app/Tovhost.exe");
  struct Case {
    bool present;  // a file that is not a program
    std::string line;
  } cases[] = {
      {false, "] Service exe not installed\r\n"},
      {true, "] Unable to start the service: spawn " + service + ": Permission denied (error 5)\r\n"},
  };
  // Each case starts from an empty log and a port nobody listens on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::filesystem::remove(logs() + "/zx.launcher.log.log");
    setPorts(std::to_string(freeLoopbackPort()));
    std::string exe = installLauncher(false);
    // A plain text file with no executable bits: it exists, so the spawn is tried and refused.
    if (c.present) TovTestRoot::write(service, "not a program");
    EXPECT_EQ(launch(exe, {"-channel.launch=abc"}), 0);
    std::string text = log();
    // The budget loop tries at 3000, 2500, 2000, 1500, 1000 and 500 ms left, six launchService
    // calls, and stops at 0 with one failure line.
    EXPECT_EQ(count(text, "launchService:"), 6) << text;
    EXPECT_EQ(count(text, c.line), 6) << text;
    EXPECT_EQ(count(text, "] Cannot find or startup the TOV, service run and find failed\r\n"), 1) << text;
    // The final error goes both to standard error and to the log.
    EXPECT_NE(errors().find("Unable to launch Tovlink"), std::string::npos);
    EXPECT_NE(text.find("Tov Error: Unable to launch Tovlink"), std::string::npos);
  }
}

// The server refuses the first two probes, so the launcher starts the script twice and sends the
// channel request after the third probe.
TEST_F(LauncherTest, TheStartedServiceAnswersFromTheThirdAttempt) {
  FixtureServer server(2);
  setPorts(std::to_string(server.port()));
  std::string exe = installLauncher(true);
  // The test expects a '/' switch prefix to be accepted and the quotes to be removed, leaving
  // "quoted" as the code.
  EXPECT_EQ(launch(exe, {"/channel.launch=\"quoted\""}), 0);
  EXPECT_EQ(standInStarts(2), 2);
  auto requests = server.requests();
  // Three status probes and the launch request.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3], "GET /system/channel/launch/quoted HTTP/1.1");
  // No "Cannot find" line: the budget was not used up.
  EXPECT_EQ(log().find("Cannot find"), std::string::npos);
}

// Each case ends before any server is looked for.
TEST_F(LauncherTest, CommandLinesWithoutAChannel) {
  std::string exe = installLauncher(false);
  const char* unusable = "Unable to process command line arguments, or arguments empty/bad";
  struct Case {
    std::vector<std::string> arguments;
    const char* line;
    // A count of CRLF-ended log lines: 1 for the parse failure alone, 2 when "Launched with" comes
    // before the missing-channel line.
    int lines;  // "Launched with" comes only after a usable command line
  } cases[] = {
      {{}, unusable, 1},
      {{"plain words"}, unusable, 1},
      {{"-channel.launch"}, unusable, 1},
      {{"-other=1"}, "Unable to launch as command line arguments do not contain a channel code", 2},
  };
  for (const Case& c : cases) {
    // Cleared per case so the line counts cover one run.
    std::filesystem::remove(logs() + "/zx.launcher.log.log");
    EXPECT_EQ(launch(exe, c.arguments), 0);
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    EXPECT_EQ(count(log(), "\r\n"), c.lines) << log();
  }
  // global.cfg was missing: written with the default ports before anything else.
  EXPECT_NE(readFile(config() + "/global.cfg").find("\"2080,2081,2082\""), std::string::npos);
}

// One server serves every case, so its requests accumulate across runs.
TEST_F(LauncherTest, TheChannelCodeIsOnePathSegment) {
  FixtureServer server;
  setPorts(std::to_string(server.port()));
  std::string exe = installLauncher(false);
  // Nothing in the code can lead the request to another route.
  struct Case {
    const char* code;
    const char* line;
  } cases[] = {
      {"abc-1_X~", "GET /system/channel/launch/abc-1_X~ HTTP/1.1"},
      {"a/b", "GET /system/channel/launch/a%2Fb HTTP/1.1"},
      {"a b", "GET /system/channel/launch/a%20b HTTP/1.1"},
      {"../../../service_watcher_stop", "GET /system/channel/launch/%2E%2E%2F%2E%2E%2F%2E%2E%2Fservice_watcher_stop HTTP/1.1"},
      {"..", "GET /system/channel/launch/%2E%2E HTTP/1.1"},
      {"x?y#z%", "GET /system/channel/launch/x%3Fy%23z%25 HTTP/1.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch(exe, {std::string("-channel.launch=") + c.code}), 0);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    // The last request is this run's launch request, since each run sends it after its probe.
    EXPECT_EQ(requests.back(), c.line);
  }
}

#ifdef TOV_HOST_EXE
// A desktop user (nobody) runs the launcher: no service answers and the
// installed one is not this user's to start; the machine-wide logs folder
// belongs to root.
TEST_F(LauncherTest, ADesktopUserWhoCannotStartTheServiceIsToldWhy) {
  // The real service program, installed as root, with the launcher run as nobody.
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "needs root and the account nobody";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  // 0755 lets nobody reach the launcher and the program inside the root.
  chmod(root.path().c_str(), 0755);
  setPorts(std::to_string(freeLoopbackPort()));
  std::string exe = installLauncher(false);
  std::string service = root.file("app/Tovhost.exe");
  std::filesystem::copy_file(TOV_HOST_EXE, service);
  // Installing needs the boot unit's command beside the program.
  std::filesystem::copy_file(std::filesystem::path(TOV_HOST_EXE).parent_path() / "tovsc", root.file("app/tovsc"));
  // Installed by root, so the service is not one that nobody may start.
  ASSERT_EQ(platformtest::run({service, "-service.install=true"}), 0);
  std::string home = root.file("home");
  std::filesystem::create_directories(home);
  // A home owned by nobody, where the launcher can create its own log folder.
  ASSERT_EQ(chown(home.c_str(), uid, gid), 0);

  // The descriptor is opened with O_CLOEXEC, but dup2 gives descriptor 2 a copy without that flag,
  // so it survives the exec.
  int errorsFd = open(root.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(errorsFd, 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errorsFd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // Same order as before: groups, gid, then uid. 126 marks a failed switch and 127 a failed
    // exec.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    // Unset so the log folder follows HOME, which is the path the test reads below.
    unsetenv("XDG_STATE_HOME");
    execl(exe.c_str(), exe.c_str(), "-channel.launch=abc", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errorsFd);
  int status = -1;
  ASSERT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The service program the launcher started for nothing has ended too.
  waitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      if (readFile(entry.path().string() + "/cmdline").find(service) != std::string::npos) return false;
    }
    return true;
  });

  const std::string why = "Tov Error: cannot start the service [Kelo Ludora V4]: error 5 (";
  // Exactly once across all attempts: sayWhyTheServiceCannotStart keeps a static flag after its
  // first report.
  EXPECT_EQ(count(errors(), why), 1) << errors();
  EXPECT_EQ(count(errors(), "Tov Error: Unable to launch Tovlink\n"), 1) << errors();
  std::string own = home + "/.local/state/Kelo Tovlink/logs";
  std::string text = readFile(own + "/zx.launcher.log.log");
  EXPECT_NE(text.find("Launched with [-channel.launch=abc]"), std::string::npos) << text;
  EXPECT_NE(text.find(why), std::string::npos) << text;
  EXPECT_NE(text.find("Tov Error: Unable to launch Tovlink"), std::string::npos) << text;
  struct stat folder {};
  ASSERT_EQ(stat(own.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, uid);
  // The root-owned machine logs folder got no launcher log.
  EXPECT_FALSE(std::filesystem::exists(logs() + "/zx.launcher.log.log"));
}

// The real service program in administrator mode answers the probe.
TEST_F(LauncherTest, FindsARunningTovhost) {
  int port = freeLoopbackPort();
  // An empty entry comes before the port in the list.
  setPorts("," + std::to_string(port));
  std::filesystem::create_directories(root.file("etc"));
  TovTestRoot::write(root.file("etc/machine-id"), "0123456789abcdef0123456789abcdef\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t host = fork();
  if (host == 0) {
    // The child's standard output goes into the pipe; its first line has to name the port before
    // the launcher runs.
    dup2(out[1], 1);
    close(out[0]);
    execl(TOV_HOST_EXE, TOV_HOST_EXE, "-service.runasadmin=true", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string said;
  char buf[256];
  // Reads until the first newline, or until 60 s pass with nothing to read.
  while (said.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, n);
  }
  close(out[0]);
  ASSERT_NE(said.find(std::to_string(port)), std::string::npos) << said;

  // The launcher runs from its build location; the server already answers, so no service start is
  // needed.
  EXPECT_EQ(launch(TOV_LAUNCHER_EXE, {"-channel.launch=chan42"}), 0);
  EXPECT_EQ(log().find("Cannot find"), std::string::npos) << log();
  // The launcher does not read the answer, so the request is confirmed through the program's own
  // http log file among logs().
  auto httpLogged = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(logs())) {
      if (entry.path().filename().string().rfind("zx.http", 0) == 0 &&
          readFile(entry.path().string()).find("Request [/system/channel/launch/chan42]") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(waitUntil(httpLogged));
  // SIGTERM, then a bounded wait for the program to exit and be reaped.
  kill(host, SIGTERM);
  int status = 0;
  EXPECT_TRUE(waitUntil([&] { return waitpid(host, &status, WNOHANG) == host; }, 60));
}
#endif

}  // namespace

// End to end: the ports the built Tovhost.exe serves, and who else is on
// them. Another account's connections are refused by the accept loop without
// costing the user anything; another account's listener is never taken for
// the service, by the service itself or by the programs that look for it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/tests/tovhostprocess.h"

namespace {

using namespace tovhosttest;

constexpr int kExitNoPort = 12;
constexpr int kExitNothingStopped = 13;

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string logs(const TovTestRoot& root) {
  std::string text;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/var/lib/Kelo Tovlink/global/logs", ec)) {
    text += TovTestRoot::read(e.path());
  }
  return text;
}

// An account no one has.
uid_t unusedUid() {
  for (uid_t uid = 54321;; ++uid) {
    if (getpwuid(uid) == nullptr) return uid;
  }
}

// A Python program run in the background as the account uid (its own group,
// no others); what it prints goes to output. The pid.
pid_t spawnAs(uid_t uid, const std::string& code, const std::vector<std::string>& args, const std::string& output) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     "--clear-groups", "--", "/usr/bin/python3", "-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  return pid;
}

void end(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitExit(pid) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Runs a program of the installation folder to its end: the exit code (-1:
// it did not end), its standard error in *err.
int runInstalled(const TovTestRoot& root, const std::string& program, const std::string& option, std::string* err) {
  std::string errors = root.file("stderr.txt");
  int code = platformtest::run({root.path() + "/bin/" + program, option}, "/dev/null", errors);
  *err = platformtest::readFile(errors);
  return code;
}

// GET path over IPv6 to [::1]:port; the whole reply.
std::string getOverIpv6(int port, const std::string& path) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(port));
  to.sin6_addr = in6addr_loopback;
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: [::1]:" + std::to_string(port) + "\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 30000) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, n);
    }
  }
  close(fd);
  return reply;
}

// A listener of another account that answers anything with 200 "success", as
// a service would, and prints the first line of each request it gets.
const char* const kImpostor =
    "import socket,sys\n"
    "s=socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
    "s.bind(('127.0.0.1',int(sys.argv[1])))\n"
    "s.listen(16)\n"
    "print('ready',flush=True)\n"
    "while True:\n"
    "  c,_=s.accept()\n"
    "  d=c.recv(65536)\n"
    "  print('request',d.split(b'\\r\\n')[0].decode('latin-1'),flush=True)\n"
    "  c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 20\\r\\n\\r\\n{\"status\":\"success\"}')\n"
    "  c.close()\n";

TEST(PortsTest, AnotherAccountsListenerIsSkippedAndNeverAsked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  TovTestRoot root;
  const int held = platformtest::freeLoopbackPort();
  int ours = platformtest::freeLoopbackPort();
  while (ours == held) ours = platformtest::freeLoopbackPort();
  const uid_t other = unusedUid();
  const std::string impostorOut = root.file("impostor.out");
  pid_t impostor = spawnAs(other, kImpostor, {std::to_string(held)}, impostorOut);
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return platformtest::readFile(impostorOut).find("ready") != std::string::npos; }, 60))
      << platformtest::readFile(impostorOut);

  std::string said;
  const std::string ports = std::to_string(held) + "," + std::to_string(ours);
  pid_t pid = startTovhost(root, 0, &said, "", ",\"portslist\":\"" + ports + "\"", 0);
  const std::string skipped = "Port " + std::to_string(held) + " is held by a listener of another account (uid " +
                              std::to_string(other) + "): skipped";
  EXPECT_NE(said.find(skipped + "\n"), std::string::npos) << said;
  EXPECT_NE(said.find("Quarn listens on http://127.0.0.1:" + std::to_string(ours) + "\n"), std::string::npos) << said;
  EXPECT_NE(logs(root).find(skipped), std::string::npos);
  // "localhost" over IPv6 reaches the service too, not whoever might take [::1] after it.
  EXPECT_EQ(statusLine(getOverIpv6(ours, "/system/status")), "HTTP/1.0 200 OK");

  // The shutdown goes past the impostor to the service.
  std::string err;
  EXPECT_EQ(runInstalled(root, "Tovhost.exe", "-service.shutdown=true", &err), 0) << err;
  EXPECT_NE(waitExit(pid), -1) << "the service stopped";
  pid = -1;

  // With the instance held but only the impostor listening, nothing real is reached.
  std::string lockPath = root.path() + "/var/lib/tov-platform/locks/Global_TovMutexHandleUnique1077";
  int lock = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0) << lockPath;
  ASSERT_EQ(flock(lock, LOCK_SH), 0);
  EXPECT_EQ(runInstalled(root, "Tovhost.exe", "-service.shutdown=true", &err), kExitNothingStopped);
  EXPECT_EQ(err, "Unable to shutdown: no running service of ours answered on the ports of the list (" + ports + ")\n");
  close(lock);
  // And with nothing running, it says so.
  EXPECT_EQ(runInstalled(root, "Tovhost.exe", "-service.shutdown=true", &err), kExitNothingStopped);
  EXPECT_EQ(err, "Unable to shutdown running service / or stop running as admin: nothing is running\n");

  EXPECT_EQ(platformtest::readFile(impostorOut).find("request"), std::string::npos)
      << "a program of ours asked the impostor: " << platformtest::readFile(impostorOut);
  end(impostor);
}

// Every port taken (on 127.0.0.1, or on [::1] alone): the start fails, says
// why on the console and in the log, and the process ends with a failure.
TEST(PortsTest, AStartWithEveryPortTakenEndsWithAFailure) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    TovTestRoot root;
    int port = platformtest::freeLoopbackPort();
    bool six = std::string(address) == "::1";
    int taken = socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (six) {
      auto& a = reinterpret_cast<sockaddr_in6&>(at);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      length = sizeof a;
      int on = 1;
      setsockopt(taken, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(at);
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof a;
    }
    if (bind(taken, reinterpret_cast<sockaddr*>(&at), length) != 0 && six) {
      close(taken);
      GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(listen(taken, 1), 0);
    std::string said;
    pid_t pid = startTovhost(root, port, &said, "", "", 2);
    EXPECT_EQ(said, "Quarn listens on no port: every port of the list (" + std::to_string(port) + ") is taken\n");
    int status = waitExit(pid);
    ASSERT_NE(status, -1) << "it ended on its own";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitNoPort) << status;
    EXPECT_NE(logs(root).find("Every port of the list (" + std::to_string(port) + ") is taken: nothing can be served"),
              std::string::npos);
    close(taken);
  }
}

// Another account connects and closes, and holds half-sent requests, as fast
// as it can, while the user asks the service: every request of the user is
// answered, and the flood leaves a line a second with its count in the log,
// not a line per connection.
const char* const kFlooder =
    "import socket,sys,signal\n"
    "port=int(sys.argv[1]); n=0; stop=False; held=[]\n"
    "def end(*a):\n"
    "  global stop; stop=True\n"
    "signal.signal(signal.SIGTERM,end)\n"
    "while not stop:\n"
    "  try:\n"
    "    c=socket.create_connection(('127.0.0.1',port))\n"
    "  except OSError:\n"
    "    continue\n"
    "  n+=1\n"
    "  if n%2:\n"
    "    c.close()\n"
    "  else:\n"
    "    try: c.send(b'GET /version HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n')\n"
    "    except OSError: pass\n"
    "    held.append(c)\n"
    "    if len(held)>200: held.pop(0).close()\n"
    "  if n%250==0: print('connections',n,flush=True)\n"
    "print('ended',n,flush=True)\n";

long lastCount(const std::string& output) {
  long n = 0;
  std::istringstream in(output);
  std::string word;
  long value = 0;
  while (in >> word) {
    if ((word == "connections" || word == "ended") && in >> value) n = value;
  }
  return n;
}

TEST(PortsTest, AFloodFromAnotherAccountLeavesTheUserServedAndTheLogShort) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the flood as another account";
  TovTestRoot root;
  int port = platformtest::freeLoopbackPort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  const auto began = std::chrono::steady_clock::now();
  const std::string floodOut = root.file("flood.out");
  pid_t flooder = spawnAs(unusedUid(), kFlooder, {std::to_string(port)}, floodOut);

  // The user's requests go on until the flood has made its mark, and one more after it.
  constexpr long kFlood = 2000;
  int asked = 0, answered = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  bool floodDone = false;
  while (std::chrono::steady_clock::now() < deadline) {
    floodDone = lastCount(platformtest::readFile(floodOut)) >= kFlood;
    ++asked;
    if (statusLine(roundTrip(port, "GET /system/status HTTP/1.0\r\n\r\n")) == "HTTP/1.0 200 OK") ++answered;
    if (floodDone && asked >= 20) break;
  }
  kill(flooder, SIGTERM);
  ASSERT_NE(waitExit(flooder), -1);
  const long flood = lastCount(platformtest::readFile(floodOut));
  ASSERT_TRUE(floodDone) << platformtest::readFile(floodOut);
  EXPECT_EQ(answered, asked);
  stopTovhost(pid);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();

  const std::string text = logs(root);
  const std::regex refusal(R"(Refused \[(\d+)\] connection\(s\): the peer's account or address is not served)");
  long counted = 0;
  long lines = 0;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), refusal); it != std::sregex_iterator(); ++it) {
    ++lines;
    counted += std::stol((*it)[1]);
  }
  // The connections made before the user's last request came before it in the
  // backlog: refused and counted. (Of the half-sent ones, a few the flood
  // closed with a reset before they were accepted may have left the backlog.)
  EXPECT_GE(counted, kFlood / 2);
  EXPECT_LE(counted, flood);
  EXPECT_LE(lines, seconds + 3) << "one line a second at most, and one at the stop";
  size_t perConnection = 0;
  for (size_t at = text.find("- Got Socket Connection"); at != std::string::npos;
       at = text.find("- Got Socket Connection", at + 1)) {
    ++perConnection;
  }
  EXPECT_LE(perConnection, static_cast<size_t>(asked)) << "only the user's connections have lines of their own";
}

}  // namespace

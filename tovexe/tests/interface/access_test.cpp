// End to end: who the built Tovhost.exe serves. Channel pages are https pages
// unless settings.json lets http ones count; only root, the service's own
// account and the interactive user are served; the listener's address follows
// the loopback lock.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/src/interface/accesspolicy.h"
#include "tovexe/tests/tovhostprocess.h"

namespace {

using namespace tovhosttest;

std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string request(const std::string& method, const std::string& target, const std::string& headers,
                    const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers;
  if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

// The local addresses (hex, as /proc/net/tcp writes them) of the sockets listening on port.
std::string listeningAddresses(int port) {
  char hexPort[8];
  snprintf(hexPort, sizeof hexPort, "%04X", port);
  std::ifstream in("/proc/net/tcp");
  std::string line, out;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == hexPort) {
      out += (out.empty() ? "" : " ") + local.substr(0, local.size() - 5);
    }
  }
  return out;
}

class ServedTovhost {
 public:
  ServedTovhost(const std::string& interactiveUser, const std::string& config = "") {
    port_ = platformtest::freeLoopbackPort();
    std::string said;
    pid_ = startTovhost(root_, port_, &said, interactiveUser, config);
    ok_ = said.find("listens on") != std::string::npos;
  }
  ~ServedTovhost() { stopTovhost(pid_); }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  // Waits for it to end on its own; its exit status, or -1.
  int waitEnd() {
    int status = waitExit(pid_);
    if (status != -1) pid_ = -1;
    return status;
  }
  TovTestRoot& root() { return root_; }
  std::string send(const std::string& text) { return roundTrip(port_, text); }

 private:
  TovTestRoot root_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

TEST(AccessTest, HttpChannelPagesCannotRegisterPlayOrStopUnlessSwitchedOn) {
  ServedTovhost tovhost("");
  ASSERT_TRUE(tovhost.ok());
  EXPECT_EQ(listeningAddresses(tovhost.port()), "0100007F") << "the loopback lock binds 127.0.0.1 only";
  const std::string https = "Origin: https://games.kelo.example\r\n";
  const std::string http = "Origin: http://games.kelo.example\r\n";
  const std::string domains = R"({"channelCode":"ch","allowedSourceDomains":["games.kelo.example"]})";
  const std::string play = R"({"game_code":"g1"})";
  const std::string refused = "HTTP/1.0 401 Unauthorized";

  EXPECT_EQ(statusLine(tovhost.send(request("POST", "/initialise", http, domains))), refused);
  EXPECT_EQ(statusLine(tovhost.send(request("GET", "/ch/installed", https))), refused) << "nothing registered";
  ASSERT_NE(tovhost.send(request("POST", "/initialise", https, domains)).find("\"success\""), std::string::npos);
  // The channel's https page is served; its http page, on the same host, is not.
  EXPECT_EQ(statusLine(tovhost.send(request("GET", "/ch/installed", https))), "HTTP/1.0 200 OK");
  for (const auto& [method, target] : {std::pair<std::string, std::string>{"POST", "/ch/play"},
                                       {"POST", "/ch/play/force"}, {"GET", "/ch/installed"},
                                       {"GET", "/service_stop"}, {"GET", "/system/stop"}}) {
    EXPECT_EQ(statusLine(tovhost.send(request(method, target, http, play))), refused) << target;
  }
  EXPECT_EQ(statusLine(tovhost.send(request("POST", "/initialise", http, domains))), refused);

  // Fixtures and trials may let http pages count.
  tovhost.root().writeSettings(R"("allow_http_channel_pages": true)");
  const std::string httpDomains = R"({"channelCode":"hp","allowedSourceDomains":["games.kelo.example"]})";
  EXPECT_NE(tovhost.send(request("POST", "/initialise", http, httpDomains)).find("\"success\""), std::string::npos);
  EXPECT_EQ(statusLine(tovhost.send(request("POST", "/hp/play", http, play))), "HTTP/1.0 200 OK");
  // The bare host was stored with the registering page's scheme: the https page is another page.
  EXPECT_EQ(statusLine(tovhost.send(request("GET", "/hp/installed", https))), refused);
  EXPECT_EQ(statusLine(tovhost.send(request("GET", "/service_stop", http))), "HTTP/1.0 200 OK");
  EXPECT_NE(tovhost.waitEnd(), -1) << "the stop from the page stopped it";
}

TEST(AccessTest, WithTheLockOffTheListenerTakesEveryAddress) {
  ServedTovhost tovhost("", ",\"bindlock\":\"off\"");
  ASSERT_TRUE(tovhost.ok());
  EXPECT_EQ(listeningAddresses(tovhost.port()), "00000000");
}

// A command's standard output, run as the account uid (its own group, no others).
std::string runAs(uid_t uid, const std::vector<std::string>& command, const std::string& scratch) {
  std::vector<std::string> argv = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                   "--clear-groups", "--"};
  argv.insert(argv.end(), command.begin(), command.end());
  std::string out = scratch + "/out-" + std::to_string(uid);
  platformtest::run(argv, out);
  return platformtest::readFile(out);
}

// A client in Python: sends the request to the port and prints the whole reply.
// A refused connection is closed at once, unread: what the client still sends
// then meets a reset, after the reply has come.
std::vector<std::string> client(int port, const std::string& text) {
  std::string code =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port) + "))\n"
      "r=b''\n"
      "try:\n"
      "  s.sendall(sys.argv[1].encode())\n"
      "except OSError: pass\n"
      "try:\n"
      "  while True:\n"
      "    d=s.recv(4096)\n"
      "    if not d: break\n"
      "    r+=d\n"
      "except OSError: pass\n"
      "sys.stdout.write(r.decode('latin-1'))\n";
  return {"/usr/bin/python3", "-c", code, text};
}

// An account no one has: the account of a user the test makes up for itself.
uid_t unusedUid() {
  for (uid_t uid = 54321;; ++uid) {
    if (getpwuid(uid) == nullptr) return uid;
  }
}

TEST(AccessTest, OnlyRootTheServiceAndTheInteractiveUserAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other accounts";
  // The service runs as root here, so root is also its own account; "nobody" is the user at the seat.
  ServedTovhost tovhost("nobody");
  ASSERT_TRUE(tovhost.ok());
  const std::string origin = "Origin: https://games.kelo.example\r\n";
  ASSERT_NE(tovhost.send(request("POST", "/initialise", origin,
                                 R"({"channelCode":"ch","allowedSourceDomains":["games.kelo.example"]})"))
                .find("\"success\""),
            std::string::npos);
  const std::string forbidden = "HTTP/1.0 403 Forbidden";
  const uid_t third = unusedUid();
  const uid_t nobody = getpwnam("nobody")->pw_uid;
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"open", request("GET", "/system/status", "")},
      {"information", request("GET", "/version", "")},
      {"channel", request("GET", "/ch/installed", origin)},
      {"control", request("GET", "/service_watcher_stop", "")},
      {"preflight", request("OPTIONS", "/version", origin)},
      {"registration", request("POST", "/initialise", origin, R"({"channelCode":"x"})")},
  };
  for (const Case& c : cases) {
    std::string reply = runAs(third, client(tovhost.port(), c.request), tovhost.root().path());
    EXPECT_EQ(statusLine(reply), forbidden) << c.what << "\n" << reply;
    EXPECT_NE(reply.find("\"forbidden\""), std::string::npos) << c.what << "\n" << reply;
    // The interactive user and root are served as the route says.
    EXPECT_NE(statusLine(runAs(nobody, client(tovhost.port(), c.request), tovhost.root().path())), forbidden)
        << c.what;
    EXPECT_NE(statusLine(tovhost.send(c.request)), forbidden) << c.what;
  }
}

// A service that is not root asks who it serves while no descriptor is free:
// its own account is known by its id alone, and the seat's look-up that
// failed for want of a descriptor is asked again at once when one is free,
// not kept as "no user" (root is the user at the seat here). Run as the child
// of the test below, as another account; skipped on its own.
TEST(AccessPolicyChild, AccountsAskedWithoutADescriptorAreAskedAgain) {
  if (getenv("TOV_ACCESS_CHILD") == nullptr) GTEST_SKIP() << "run by ALookUpWithoutADescriptorIsNotKept";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  ASSERT_NE(geteuid(), 0u);
  {
    platformtest::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    // What these answer without a descriptor is not asked: only that nothing of it is kept.
    (void)AccessPolicy::isServedAccount(geteuid());
    (void)AccessPolicy::isServedAccount(0);
  }
  EXPECT_TRUE(AccessPolicy::isServedAccount(geteuid()));
  EXPECT_TRUE(AccessPolicy::isServedAccount(0));
  EXPECT_FALSE(AccessPolicy::isServedAccount(geteuid() + 1));
}

TEST(AccessTest, ALookUpWithoutADescriptorIsNotKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another account";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  TovTestRoot root;
  const uid_t nobody = getpwnam("nobody")->pw_uid;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string out = runAs(nobody,
                          {"env", "TOV_ACCESS_CHILD=1", "TOV_ROOT=" + root.path(), "TOV_INTERACTIVE_USER=root", exe,
                           "--gtest_filter=AccessPolicyChild.AccountsAskedWithoutADescriptorAreAskedAgain"},
                          root.path());
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace

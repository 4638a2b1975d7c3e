// End to end: the built Tovhost.exe in administrator mode on a temporary root
// and a free port, spoken to over raw sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "httpserverlib/tests/loopback_client.h"
#include "networklib/tests/network_fixture.h"
#include "platformlib/osignedfile.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/src/process/database.h"
#include "tovexe/tests/tovhostprocess.h"

namespace {

using namespace tovhosttest;

// Checks the service's HTTP interface from outside its process: every request goes out as raw
// HTTP/1.0 text, and most replies are compared byte for byte with jsonReply and statusBody, which
// rebuild the exact headers and JSON body the service writes. The LocalInterfaceTest cases share
// one process started in SetUpTestSuite, so what one case leaves behind, such as a registered
// channel code or rewritten settings, is still there for the cases that run after it. Each plain
// TEST starts its own process on a fresh TovTestRoot and stops it at its end. Several cases also
// look at what the service left on disk (logs, databases, the log archive) or at its /proc
// entries. freePort hands out a loopback port that platformtest reports as free.
int freePort() { return platformtest::freeLoopbackPort(); }

// The Host line comes first and the blank line follows the extra headers directly, so each line in
// headers must end with its own CRLF or the head runs together.
std::string get(int port, const std::string& target, const std::string& headers = "") {
  return roundTrip(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

// Text up to the first CRLF; when there is none, find gives npos and substr returns the whole
// reply, so a "<connect failed>" result comes back as itself.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::string body(const std::string& reply) {
  // Everything after the first blank line. A reply with no blank line gives "", and so does a HEAD
  // reply, since nothing follows its head.
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

// Three outcomes a test can tell apart: "<not json>" when the body does not parse, "" when the key
// is absent or not a string, otherwise the string's value.
std::string field(const std::string& reply, const char* key) {
  OString text(body(reply));
  auto doc = OJSon::parse(&text);
  if (!doc) return "<not json>";
  OString k(key);
  auto value = doc->getString(&k);
  return value ? value->narrow() : "";
}

// The exact text the service writes for {"status": word}.
std::string statusBody(const char* word) {
  // Built with the same OJSon writer the service uses, so a comparison does not depend on spacing
  // or key quoting.
  auto doc = OJSon::createObject();
  OString key("status"), value(word);
  doc->setString(&key, &value);
  OStringOutputStream out;
  doc->writeNode(&out);
  return out.text->narrow();
}

// The header order, the "Connection: Closed;" text and the cache line are fixed; only
// Content-Length follows the body. For example, a body of 20 bytes gives "Content-Length: 20".
std::string jsonReply(const char* statusLine, const std::string& json) {
  return std::string(statusLine) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(json.size()) +
         "\r\nAccess-Control-Allow-Origin: *\r\nConnection: Closed;\r\nCache-Control: private, max-age=5\r\n\r\n" + json;
}

// True once a process that is not our child has ended.
bool waitUntilGone(pid_t pid) {
  // A zombie counts as ended because a process that is not our child cannot be reaped here, and it
  // stays a zombie until its own parent waits for it.
  return platformtest::waitUntil([&] { return platformtest::isGoneOrZombie(pid); }, 60);
}

// One service process serves every TEST_F below, so the order of the cases matters. For example,
// ChannelRegistrationAndOriginCheck registers "e2e", and that code stays registered for the rest
// of the suite.
class LocalInterfaceTest : public ::testing::Test {
 protected:
  // said collects what the process printed at start. Requiring the exact port in the listen line
  // makes a process that listened elsewhere fail here, before any case sends requests to the wrong
  // place.
  static void SetUpTestSuite() {
    root_ = new TovTestRoot;
    port_ = freePort();
    std::string said;
    pid_ = startTovhost(*root_, port_, &said);
    ASSERT_NE(said.find("listens on http://127.0.0.1:" + std::to_string(port_)), std::string::npos) << said;
  }
  // The process is stopped before its root is deleted, so the service never runs on a folder that
  // is being removed.
  static void TearDownTestSuite() {
    stopTovhost(pid_);
    delete root_;
  }

  static TovTestRoot* root_;
  static int port_;
  static pid_t pid_;
};

// Static members shared by the suite; pid_ stays -1 and root_ stays null until SetUpTestSuite
// runs.
TovTestRoot* LocalInterfaceTest::root_ = nullptr;
int LocalInterfaceTest::port_ = 0;
pid_t LocalInterfaceTest::pid_ = -1;

// Comparing the whole reply with jsonReply built around its own body checks every header byte
// while leaving the body free, and the body is then checked field by field.
TEST_F(LocalInterfaceTest, VersionReplyBytes) {
  std::string reply = get(port_, "/version");
  OString text(body(reply));
  auto doc = OJSon::parse(&text);
  ASSERT_TRUE(doc) << reply;
  EXPECT_EQ(reply, jsonReply("HTTP/1.0 200 OK", body(reply)));
  EXPECT_EQ(field(reply, "version"), "4.0.0.1");
  EXPECT_EQ(field(reply, "hardware_id").size(), 36u);
  // selectKey moves the document's cursor into the "api" array, so size and getStringAt then refer
  // to that array and not to the top object.
  OString api("api");
  ASSERT_TRUE(doc->selectKey(&api));
  EXPECT_EQ(doc->size(), 1u);
  EXPECT_EQ(doc->getStringAt(0)->narrow(), "1.0");
}

// Path matching is exact: a trailing slash, upper case or a query alone with no path gives 404,
// while a query after a known path is ignored. An empty status means the reply has no status
// member, as field returns "" for a missing key.
TEST_F(LocalInterfaceTest, RouteTable) {
  struct Case {
    const char* target;
    const char* statusLine;
    const char* status;  // "" when the reply has no status member
  } cases[] = {
      {"/version?x=1", "HTTP/1.0 200 OK", ""},
      {"/version/", "HTTP/1.0 404 Not Found", "not found"},
      {"/VERSION", "HTTP/1.0 404 Not Found", "not found"},
      {"/system/status", "HTTP/1.0 200 OK", "success"},
      {"/machine_info", "HTTP/1.0 200 OK", ""},
      {"/hardware_id", "HTTP/1.0 200 OK", ""},
      {"/c/game_data/a.b", "HTTP/1.0 404 Not Found", "not found"},
      {"/service_restart", "HTTP/1.0 200 OK", "failed"},
      {"/initialise", "HTTP/1.0 200 OK", "failed"},
      {"/initialise?data=", "HTTP/1.0 200 OK", "failed"},
      {"/?version", "HTTP/1.0 404 Not Found", "not found"},
  };
  for (const Case& c : cases) {
    std::string reply = get(port_, c.target);
    EXPECT_EQ(statusLine(reply), c.statusLine) << c.target;
    EXPECT_EQ(field(reply, "status"), c.status) << c.target << "\n" << reply;
  }
  // The two replies checked byte for byte: the 404 for an unknown path and the success reply of
  // /system/status.
  EXPECT_EQ(get(port_, "/nothing"), jsonReply("HTTP/1.0 404 Not Found", statusBody("not found")));
  EXPECT_EQ(get(port_, "/system/status"), jsonReply("HTTP/1.0 200 OK", statusBody("success")));
}

// Nested members are reached by moving a cursor: selectKey steps into an object, and selectParent
// must step back out before the next sibling can be selected.
TEST_F(LocalInterfaceTest, MachineInfoDocument) {
  std::string reply = get(port_, "/machine_info");
  OString text(body(reply));
  auto doc = OJSon::parse(&text);
  ASSERT_TRUE(doc);
  OString cpu("os_cpu"), bits("bit_depth"), user("os_user"), sid("SID"), id("client_identifier");
  // getString is dereferenced without a check, so a missing client_identifier crashes the case
  // rather than failing one expectation.
  EXPECT_EQ(doc->getString(&id)->narrow().find('-'), std::string::npos);
  ASSERT_TRUE(doc->selectKey(&cpu));
  // On a 64-bit build bit_depth must be 64; on other builds the value is compared with itself, so
  // nothing is checked there.
  EXPECT_EQ(doc->getInt(&bits), sizeof(void*) == 8 ? 64 : doc->getInt(&bits));
  doc->selectParent();
  ASSERT_TRUE(doc->selectKey(&user));
  EXPECT_EQ(doc->getString(&sid)->narrow().rfind("S-1-", 0), 0u);
}

// A HEAD reply carries no Content-Type or Content-Length and no body. OPTIONS answers any path
// with the same CORS block. An external request adds one line before that block, and the
// private-network grant comes after it, for an https origin under a channel host suffix only.
TEST_F(LocalInterfaceTest, HeadOptionsAndSilence) {
  const std::string headLines = "\r\nAccess-Control-Allow-Origin: *\r\nConnection: Closed;\r\nCache-Control: private, max-age=5\r\n\r\n";
  EXPECT_EQ(roundTrip(port_, "HEAD /version HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK" + headLines);
  EXPECT_EQ(roundTrip(port_, "HEAD /nothing HTTP/1.0\r\n\r\n"), "HTTP/1.0 404 Not Found" + headLines);
  const std::string cors =
      "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, PUT, DELETE, OPTIONS, HEAD\r\n"
      "Access-Control-Allow-Headers: Origin, X-Requested-With, Content-Type, Accept, Authorization\r\n"
      "Access-Control-Request-Method: *\r\nAccess-Control-Max-Age: 600\r\n";
  // The grant line sits between the CORS block and the closing lines, so the expected text is
  // built from these three pieces.
  const std::string grant = "Access-Control-Allow-Private-Network: true\r\n";
  const std::string end = "Cache-Control: max-age=600\r\nConnection: Closed;\r\n\r\n";
  EXPECT_EQ(roundTrip(port_, "OPTIONS /anything HTTP/1.0\r\n\r\n"), "HTTP/1.0 200 OK\r\n" + cors + end);
  EXPECT_EQ(roundTrip(port_, "OPTIONS /x HTTP/1.0\r\nAccess-Control-Request-External: 1\r\n\r\n"),
            "HTTP/1.0 200 OK\r\nAccess-Control-Allow-External: true\r\n" + cors + end);
  // The private-network grant goes to trusted channel origins only.
  EXPECT_EQ(roundTrip(port_, "OPTIONS /version HTTP/1.0\r\nOrigin: https://games.kelo.example\r\n\r\n"),
            "HTTP/1.0 200 OK\r\n" + cors + grant + end);
  // Each of these is refused the grant: a foreign host, the right host over http, the literal
  // origin "null", and the bare parent domain, which is not under the suffix.
  for (const char* page : {"https://evil.example", "http://games.kelo.example", "null", "https://kelo.example"}) {
    EXPECT_EQ(roundTrip(port_, std::string("OPTIONS /version HTTP/1.0\r\nOrigin: ") + page + "\r\n\r\n"),
              "HTTP/1.0 200 OK\r\n" + cors + end)
        << page;
  }
  // A client that sends nothing gets the CORS reply after the first-data wait.
  EXPECT_EQ(roundTrip(port_, ""), "HTTP/1.0 200 OK\r\n" + cors + end);
}

// The four routes that tell who and what this machine is answer a browser
// request only from a trusted channel origin; local programs are served.
TEST_F(LocalInterfaceTest, InformationRoutesRefuseForeignPages) {
  // Every refusal below must match this text byte for byte: status 401 with {"status":"Not
  // Authorized"}.
  std::string refused = jsonReply("HTTP/1.0 401 Unauthorized", statusBody("Not Authorized"));
  for (const char* route : {"/version", "/hardware_id", "/machine_info", "/data"}) {
    // A foreign Origin is refused even when Sec-Fetch-Site says same-origin, so the origin
    // decides. A cross-site fetch with no Origin at all is refused too.
    for (const char* page : {"Origin: https://evil.example\r\n", "Origin: http://games.kelo.example\r\n",
                             "Origin: null\r\n", "Sec-Fetch-Site: cross-site\r\n",
                             "Sec-Fetch-Site: same-origin\r\nOrigin: https://evil.example\r\n"}) {
      EXPECT_EQ(get(port_, route, page), refused) << route << " " << page;
    }
    // Trusted channel origins need no registration here; what a user types or a program sends is served.
    for (const char* served : {"Origin: https://any.kelo.example\r\nSec-Fetch-Site: cross-site\r\n",
                               "Sec-Fetch-Site: none\r\n", ""}) {
      // A trusted origin outweighs a cross-site Sec-Fetch-Site. A typed request ("none") and a
      // request with neither header are served.
      EXPECT_EQ(statusLine(get(port_, route, served)), "HTTP/1.0 200 OK") << route << " " << served;
    }
  }
}

TEST_F(LocalInterfaceTest, ForeignPeersAndHostsAreRefused) {
  std::string forbidden = jsonReply("HTTP/1.0 403 Forbidden", statusBody("forbidden"));
  EXPECT_EQ(roundTrip(port_, "GET /version HTTP/1.0\r\n\r\n", "127.0.0.2"), forbidden);
  EXPECT_EQ(roundTrip(port_, "OPTIONS /version HTTP/1.0\r\n\r\n", "127.0.0.2"), forbidden);
  EXPECT_EQ(roundTrip(port_, "GET /version HTTP/1.0\r\nHost: rebind.example\r\n\r\n"), forbidden);
  EXPECT_EQ(roundTrip(port_, "GET /version HTTP/1.0\r\nHost: 127.0.0.1.evil.example:80\r\n\r\n"), forbidden);
  for (const char* host : {"localhost", "localhost:2080", "127.0.0.1:9", "[::1]", "[::1]:2080"}) {
    EXPECT_EQ(statusLine(roundTrip(port_, std::string("GET /version HTTP/1.0\r\nHost: ") + host + "\r\n\r\n")),
              "HTTP/1.0 200 OK")
        << host;
  }
  EXPECT_EQ(statusLine(roundTrip(port_, "GET /version HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// A request the service refuses to read is answered with a status that says
// why and {"status":"failed"}, never 200; each limit at its edge is served.
// The reply reaches a client that is still sending what the service no
// longer reads.
TEST_F(LocalInterfaceTest, RefusedRequestShapesSayWhy) {
  // Builds a request line of exactly length bytes, not counting its CRLF. For example, 65536 gives
  // "GET /" (5 bytes), then 65522 'a', then " HTTP/1.0" (9 bytes). That line names an unknown
  // path, so at the limit it is read and answered 404.
  auto requestLine = [](size_t length) {
    const std::string start = "GET /", end = " HTTP/1.0";
    return start + std::string(length - start.size() - end.size(), 'a') + end + "\r\n";
  };
  const std::string version = "GET /version HTTP/1.0\r\n";
  // "X-Big: " is 7 bytes, so length counts the name, colon, blank and value but not the CRLF: 8192
  // gives 8185 'b'.
  auto headerLine = [](size_t length) { return "X-Big: " + std::string(length - 7, 'b') + "\r\n"; };
  // Each line has its own name (X-0, X-1, ...), so the count limit is tested and not a limit on
  // repeated headers.
  auto headerLines = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
    return lines;
  };
  const std::string failed = statusBody("failed");
  struct Case {
    const char* name;
    std::string head;  // without the empty line that ends it
    const char* statusLine;
  } cases[] = {
      {"request line at its limit", requestLine(65536), "HTTP/1.0 404 Not Found"},
      {"request line one byte over", requestLine(65537), "HTTP/1.0 414 URI Too Long"},
      {"request line far over", requestLine(300000), "HTTP/1.0 414 URI Too Long"},
      {"header line at its limit", version + headerLine(8192), "HTTP/1.0 200 OK"},
      {"header line one byte over", version + headerLine(8193), "HTTP/1.0 431 Request Header Fields Too Large"},
      {"100 header lines", version + headerLines(100), "HTTP/1.0 200 OK"},
      {"101 header lines", version + headerLines(101), "HTTP/1.0 431 Request Header Fields Too Large"},
      {"tab-separated request line", "GET\t/version\tHTTP/1.0\r\n", "HTTP/1.0 400 Bad Request"},
      {"no version", "GET /version\r\n", "HTTP/1.0 400 Bad Request"},
      {"method alone", "GET\r\n", "HTTP/1.0 400 Bad Request"},
      {"two blanks", "GET  /version HTTP/1.0\r\n", "HTTP/1.0 400 Bad Request"},
      {"a fourth part", "GET /version HTTP/1.0 x\r\n", "HTTP/1.0 400 Bad Request"},
      {"no HTTP version", "GET /version 1.0\r\n", "HTTP/1.0 400 Bad Request"},
      {"a control byte in the target", "GET /ver\x01sion HTTP/1.0\r\n", "HTTP/1.0 400 Bad Request"},
      {"malformed line with a body", "POST\t/initialise\tHTTP/1.0\r\nContent-Length: 900000\r\n",
       "HTTP/1.0 400 Bad Request"},
      {"negative length", "POST /initialise HTTP/1.0\r\nContent-Length: -1\r\n", "HTTP/1.0 400 Bad Request"},
      {"body over its cap", "POST /initialise HTTP/1.0\r\nContent-Length: 1048577\r\n",
       "HTTP/1.0 413 Content Too Large"},
  };
  // What the client goes on sending after the head, unread by the service.
  const std::string rest(1 << 20, 'z');
  // Each case opens a fresh connection, because the service closes one after refusing it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loopback::Client client(port_);
    ASSERT_TRUE(client.connected());
    // The added CRLF is the empty line that ends the head.
    ASSERT_TRUE(client.send(c.head + "\r\n"));
    // Only refusals get the extra 1 MiB. It is sent from another thread while this one reads:
    // sending it first could block once the service stops reading and the socket buffers fill, and
    // then the reply would never be read.
    const bool refused = std::string(c.statusLine).find(" 200 ") == std::string::npos &&
                         std::string(c.statusLine).find(" 404 ") == std::string::npos;
    std::thread sender;
    if (refused) sender = std::thread([&] { client.send(rest); });
    std::string reply = client.readToClose().bytes;
    // The sender is joined only after the read, because its send can only end once the service has
    // closed the connection.
    if (sender.joinable()) sender.join();
    EXPECT_EQ(statusLine(reply), c.statusLine) << reply.substr(0, 300);
    // A refusal must be the exact failed reply, with nothing of the unread data echoed back.
    if (refused) EXPECT_EQ(reply, jsonReply(c.statusLine, failed));
  }
  // A well-formed line with a method no route knows is no refusal: the CORS reply, as before.
  EXPECT_EQ(statusLine(roundTrip(port_, "PUT /version HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// With the loopback lock off, remote clients are served when they name this machine.
TEST(TovhostLifeTest, LockOffServesClientsThatNameThisMachine) {
  // A separate process, since the lock setting is passed at start as extra settings text and the
  // suite's shared process keeps the lock on.
  TovTestRoot root;
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said, "", ",\"bindlock\":\"off\"");
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  char name[256] = {};
  // Passing one byte less than the zeroed array keeps a terminating zero even if the name is cut
  // short.
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  std::string forbidden = jsonReply("HTTP/1.0 403 Forbidden", statusBody("forbidden"));
  struct Case {
    std::string host;  // empty: no Host line
    const char* peer;
    bool served;
  };
  for (const Case& c : std::vector<Case>{{"", "127.0.0.2", true},
                                         {name, "127.0.0.2", true},
                                         {std::string(name) + ":" + std::to_string(port), "127.0.0.1", true},
                                         {"localhost", "127.0.0.2", true},
                                         {"rebind.example", "127.0.0.2", false},
                                         {std::string(name) + ".evil.example", "127.0.0.1", false}}) {
    // An empty host in a case means the request carries no Host line at all.
    std::string head = c.host.empty() ? "" : "Host: " + c.host + "\r\n";
    std::string reply = roundTrip(port, "GET /version HTTP/1.0\r\n" + head + "\r\n", c.peer);
    if (c.served) {
      EXPECT_EQ(statusLine(reply), "HTTP/1.0 200 OK") << c.host << " from " << c.peer;
    } else {
      EXPECT_EQ(reply, forbidden) << c.host << " from " << c.peer;
    }
  }
  stopTovhost(pid);
}

// A POST of a registration with the given extra header lines.
std::string registration(const std::string& payload, const std::string& headers) {
  // The headers come before Content-Length, and each must end with CRLF; the payload follows the
  // blank line, and its length in bytes is what Content-Length states.
  return "POST /initialise HTTP/1.0\r\nHost: localhost\r\n" + headers + "Content-Length: " +
         std::to_string(payload.size()) + "\r\n\r\n" + payload;
}

// Registering needs an Origin that is a channel host. No origin, a host outside the suffix, or the
// bare parent domain all get the 401 reply.
TEST_F(LocalInterfaceTest, ChannelRegistrationAndOriginCheck) {
  const std::string payload = R"({"channelCode":"e2e","allowedSourceDomains":["games.kelo.example"]})";
  std::string refused = jsonReply("HTTP/1.0 401 Unauthorized", statusBody("Not Authorized"));
  // Only a page of a channel host registers a channel.
  for (const char* origin : {"", "Origin: https://games.example\r\n", "Origin: https://kelo.example\r\n"}) {
    EXPECT_EQ(roundTrip(port_, registration(payload, origin)), refused) << origin;
  }
  // Before registration even the later owner is refused /e2e/installed, since the code is unknown.
  EXPECT_EQ(statusLine(get(port_, "/e2e/installed", "Origin: https://games.kelo.example\r\n")),
            "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(roundTrip(port_, registration(payload, "Origin: https://games.kelo.example\r\n")),
            jsonReply("HTTP/1.0 200 OK", statusBody("success")));
  // After registration a request with no origin is refused outright, and so is another host under
  // the suffix that is not in the channel's list.
  EXPECT_EQ(get(port_, "/e2e/installed"), refused);
  EXPECT_EQ(statusLine(get(port_, "/e2e/installed", "Origin: https://other.kelo.example\r\n")),
            "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(statusLine(get(port_, "/e2e/installed", "Origin: https://games.kelo.example\r\n")), "HTTP/1.0 200 OK");

  // The same registration through ?data= from a page of another host is refused.
  std::string hostile = "/initialise?data=%7B%22channelCode%22%3A%22e2e%22%2C%22allowedSourceDomains%22%3A%5B%22evil."
                        "kelo.example%22%5D%7D";
  // ?data= carries the same JSON, URL-encoded. An unregistered host cannot add itself to "e2e",
  // but a page of the registered host can add another host, which is then served.
  EXPECT_EQ(statusLine(get(port_, hostile, "Origin: https://evil.kelo.example\r\n")), "HTTP/1.0 401 Unauthorized");
  EXPECT_EQ(field(get(port_, hostile, "Origin: https://games.kelo.example\r\n"), "status"), "success");
  EXPECT_EQ(statusLine(get(port_, "/e2e/installed", "Origin: https://evil.kelo.example\r\n")), "HTTP/1.0 200 OK");

  // Once the list no longer holds its suffix, a stored channel host is refused at once.
  root_->writeSettings(R"("channel_host_suffixes": [".other.example"])");
  EXPECT_EQ(statusLine(get(port_, "/e2e/installed", "Origin: https://evil.kelo.example\r\n")),
            "HTTP/1.0 401 Unauthorized");
  // Called with no argument it writes the default settings, and the stored host is served again.
  root_->writeSettings();
  EXPECT_EQ(statusLine(get(port_, "/e2e/installed", "Origin: https://evil.kelo.example\r\n")), "HTTP/1.0 200 OK");

  // A body that is not JSON fails even from the registered host. An empty body with no origin
  // answers "failed", not the 401 refusal.
  std::string junk = "POST /initialise HTTP/1.0\r\nOrigin: https://games.kelo.example\r\nContent-Length: 7\r\n\r\nnotjson";
  EXPECT_EQ(field(roundTrip(port_, junk), "status"), "failed");
  EXPECT_EQ(field(roundTrip(port_, "POST /initialise HTTP/1.0\r\nContent-Length: 0\r\n\r\n"), "status"), "failed");
}

// A second handle holds an exclusive transaction on the channel database, so the service cannot
// write to it during the registration.
TEST_F(LocalInterfaceTest, RegistrationWithTheChannelFileLockedStoresNothing) {
  OString path(root_->path() + "/var/lib/Kelo Tovlink/global/config/channels.dat");
  auto other = Database::open(&path);
  ASSERT_TRUE(other);
  OString begin("BEGIN EXCLUSIVE"), commit("COMMIT");
  ASSERT_TRUE(other->execute(&begin));
  const std::string payload = R"({"channelCode":"locked","allowedSourceDomains":["locked.kelo.example"]})";
  const std::string origin = "Origin: https://locked.kelo.example\r\n";
  // The registration must report failure while the lock is held, not claim a success it could not
  // store.
  EXPECT_EQ(field(roundTrip(port_, registration(payload, origin)), "status"), "failed");
  ASSERT_TRUE(other->execute(&commit));
  // After the lock is released, neither table may hold a row for the code: the failed attempt left
  // nothing half written.
  OString rows("SELECT ID FROM channels WHERE CODE = 'locked' UNION ALL SELECT ID FROM domains WHERE CODE = 'locked'");
  EXPECT_EQ(other->executeCountResults(&rows), 0);
  // Once the file is free its owner registers, and a foreign page cannot take the code.
  const std::string foreign = R"({"channelCode":"locked","allowedSourceDomains":["evil.kelo.example"]})";
  EXPECT_EQ(field(roundTrip(port_, registration(payload, origin)), "status"), "success");
  // Once the owner has registered "locked", another host under the suffix cannot take the code
  // over.
  EXPECT_EQ(statusLine(roundTrip(port_, registration(foreign, "Origin: https://evil.kelo.example\r\n"))),
            "HTTP/1.0 401 Unauthorized");
}

// Registers "ctl" first, so a registered channel host exists and the refusals below are about the
// page and not about an empty list.
TEST_F(LocalInterfaceTest, ControlRoutesRefusePagesOfForeignHosts) {
  const std::string payload = R"({"channelCode":"ctl","allowedSourceDomains":["ctl.kelo.example"]})";
  ASSERT_EQ(field(roundTrip(port_, registration(payload, "Origin: https://ctl.kelo.example\r\n")), "status"),
            "success");
  std::string refused = jsonReply("HTTP/1.0 401 Unauthorized", statusBody("Not Authorized"));
  // These routes stop, restart, download, launch or package logs. Each must get the exact 401
  // reply, even for a same-site fetch and for an origin under the suffix that is not registered.
  const char* routes[] = {"/service_stop",   "/service_watcher_stop", "/service_watcher_restart", "/modules/download",
                          "/modules/launch", "/package_quarn_log",    "/ctl/package_quarn_log",   "/system/stop"};
  const char* pages[] = {"Origin: https://evil.example\r\n", "Origin: https://unknown.kelo.example\r\n",
                         "Sec-Fetch-Site: cross-site\r\n", "Sec-Fetch-Site: same-site\r\n", "Origin: null\r\n"};
  for (const char* route : routes) {
    for (const char* page : pages) EXPECT_EQ(get(port_, route, page), refused) << route << " " << page;
  }
  // The stop routes were refused, so the process must still answer afterwards.
  EXPECT_EQ(statusLine(get(port_, "/version")), "HTTP/1.0 200 OK") << "still serving";
  // A page of a registered channel host, and a request the user typed, are served as the route says.
  for (const char* served : {"Origin: https://ctl.kelo.example\r\nSec-Fetch-Site: cross-site\r\n",
                             "Sec-Fetch-Site: none\r\n", ""}) {
    // Served requests reach the route itself, and that route reports "failed" here because no
    // watcher runs beside the program.
    EXPECT_EQ(field(get(port_, "/service_watcher_stop", served), "status"), "failed") << served;
  }
}

TEST_F(LocalInterfaceTest, ServiceAndModuleRoutes) {
  // /data answers with its own api version ("2.0") and a modules_data member.
  std::string data = get(port_, "/data");
  OString text(body(data));
  auto doc = OJSon::parse(&text);
  ASSERT_TRUE(doc) << data;
  OString api("api"), modules("modules_data"), status("status");
  EXPECT_TRUE(doc->hasKey(&modules));
  ASSERT_TRUE(doc->selectKey(&api));
  EXPECT_EQ(doc->getStringAt(0)->narrow(), "2.0");

  EXPECT_EQ(field(get(port_, "/service_restart"), "status"), "failed");
  EXPECT_EQ(field(get(port_, "/service_reset"), "status"), "failed");
  EXPECT_EQ(field(get(port_, "/service_watcher_stop"), "status"), "failed") << "no watcher beside the program";
  EXPECT_EQ(field(get(port_, "/modules/list"), "status"), "success");

  // Sends no Host line, which the service accepts from 127.0.0.1.
  auto post = [](const std::string& path, const std::string& json) {
    return "POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json;
  };
  struct Case {
    std::string request;
    const char* statusLine;
    const char* status;
  } cases[] = {
      {post("/modules/download", R"({"module":"m","version":"1"})"), "HTTP/1.0 200 OK", "failed"},
      {post("/modules/download", R"({"module":"m","version":"1","url":"https://evil.example/m.zip"})"),
       "HTTP/1.0 401 Unauthorized", "Not Authorized"},
      {post("/modules/download", "not json"), "HTTP/1.0 200 OK", "failed"},
      // Only a host under the module suffixes, on an allowed port, with nothing around it.
      {post("/modules/download", R"({"module":"m","version":"1","url":"https://evil.example?.modules.kelo.example/m.zip"})"),
       "HTTP/1.0 401 Unauthorized", "Not Authorized"},
      {post("/modules/download", R"({"module":"m","version":"1","url":"https://evil.example#.modules.kelo.example/m.zip"})"),
       "HTTP/1.0 401 Unauthorized", "Not Authorized"},
      {post("/modules/download", R"({"module":"m","version":"1","url":"https://evil.example@a.modules.kelo.example/m"})"),
       "HTTP/1.0 401 Unauthorized", "Not Authorized"},
      {post("/modules/download", R"({"module":"m","version":"1","url":"https://evil.example\\.modules.kelo.example/m"})"),
       "HTTP/1.0 401 Unauthorized", "Not Authorized"},
      {post("/modules/download", R"({"module":"m","version":"1","url":"https://127.0.0.1:8443?.modules.kelo.example/m"})"),
       "HTTP/1.0 401 Unauthorized", "Not Authorized"},
      {post("/modules/download", R"({"module":"m","version":"1","url":"https://a.modules.kelo.example:8443/m.zip"})"),
       "HTTP/1.0 401 Unauthorized", "Not Authorized"},
      // A name that is not one folder name is a failed request, whatever the URL.
      {post("/modules/download", R"({"module":"..","version":"1","url":"https://a.modules.kelo.example/m.zip"})"),
       "HTTP/1.0 200 OK", "failed"},
      {post("/modules/launch", R"({"module":"m","cmd":"../../../bin/sh"})"), "HTTP/1.0 200 OK", "failed"},
      {"GET /modules/launch HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "failed"},
      {post("/modules/quickget", R"({"module":"m"})"), "HTTP/1.0 200 OK", "failed"},
  };
  // Every case is checked on both its status line and its JSON status.
  for (const Case& c : cases) {
    std::string reply = roundTrip(port_, c.request);
    EXPECT_EQ(statusLine(reply), c.statusLine) << c.request;
    EXPECT_EQ(field(reply, "status"), c.status) << c.request;
  }
}

// The desktop folder lies under the test root, so the archive is looked for there.
TEST_F(LocalInterfaceTest, LogPackageLandsOnTheDesktop) {
  std::string desktop = root_->path() + "/home/Desktop";
  std::filesystem::create_directories(desktop);
  // Both the plain route and the route with a channel prefix must produce the archive.
  for (const char* path : {"/package_quarn_log", "/any-channel/package_quarn_log"}) {
    // Removed first, so a file found afterwards can only come from this request.
    std::filesystem::remove(desktop + "/quarn.zip");
    EXPECT_EQ(field(get(port_, path), "status"), "success") << path;
    std::string zip = TovTestRoot::read(desktop + "/quarn.zip");
    // More than 22 bytes, the size of an empty ZIP archive. "PK" is the ZIP signature, and the
    // file names in the archive are searched in its raw bytes.
    ASSERT_GT(zip.size(), 22u) << path;
    EXPECT_EQ(zip.substr(0, 2), "PK");
    EXPECT_NE(zip.find("global.cfg"), std::string::npos);
    EXPECT_NE(zip.find("zx.main.log-["), std::string::npos);
  }
  // The archive of every log and data file is staged where only the service's account may look.
  struct stat staging {};
  // The staging folder must carry mode 0700 exactly, with no setuid, setgid or sticky bit, which
  // is why the mask is 07777.
  ASSERT_EQ(stat((root_->path() + "/var/lib/Kelo Tovlink/global/package").c_str(), &staging), 0);
  EXPECT_EQ(staging.st_mode & 07777, 0700u);
  // A link planted in place of the archive is never followed.
  std::string victim = root_->path() + "/victim";
  // The link points at a file outside the desktop; after the request its contents must be
  // unchanged.
  TovTestRoot::write(victim, "keep");
  std::filesystem::remove(desktop + "/quarn.zip");
  std::filesystem::create_symlink(victim, desktop + "/quarn.zip");
  get(port_, "/package_quarn_log");
  EXPECT_EQ(TovTestRoot::read(victim), "keep");
}

// A small file system mounted for one test, gone with the object.
class SmallDisk {
 public:
  // Mounting a tmpfs needs the right to mount; a failed mount is only recorded, and the test skips
  // when mounted() is false.
  SmallDisk(const std::string& folder, const char* size) : folder_(folder) {
    std::filesystem::create_directories(folder);
    mounted_ = mount("tmpfs", folder.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
  }
  // MNT_DETACH unmounts lazily, so files the service still holds open do not keep the mount busy.
  // In the test the disk is declared after the root, so it is unmounted before the root's folder
  // is removed.
  ~SmallDisk() {
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string folder_;
  bool mounted_ = false;
};

// The noise is 2,560,000 bytes on a 4 MiB (4,194,304 byte) disk. It fits once, but with a staged
// copy of it there would be 5,120,000 bytes, so packaging must run out of room.
TEST(TovhostLifeTest, LogPackageFailsWhenTheDiskIsFull) {
  TovTestRoot root;
  // The service's folder lies on a disk with room for its files but not for their archive.
  SmallDisk disk(root.path() + "/var/lib/Kelo Tovlink/global", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "needs the right to mount a file system";
  std::string config = root.path() + "/var/lib/Kelo Tovlink/global/config";
  std::filesystem::create_directories(config);
  std::string noise(2500 * 1024, '\0');
  uint32_t x = 7;
  // Each step keeps only the top byte of the 32-bit state, so the data looks random and cannot
  // shrink when compressed into the archive.
  for (char& c : noise) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  TovTestRoot::write(config + "/noise.dat", noise);
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  std::string desktop = root.path() + "/home/Desktop";
  std::filesystem::create_directories(desktop);
  // Out of room, the route answers "failed", leaves no archive on the desktop, and leaves no
  // "quarn-" file anywhere under the service's folder.
  EXPECT_EQ(field(get(port, "/package_quarn_log"), "status"), "failed");
  EXPECT_FALSE(std::filesystem::exists(desktop + "/quarn.zip"));
  std::string global = root.path() + "/var/lib/Kelo Tovlink/global";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(global)) {
    EXPECT_NE(entry.path().filename().string().rfind("quarn-", 0), 0u) << "left behind: " << entry.path();
  }
  stopTovhost(pid);
}

// A figure of /proc/<pid>/status ("VmRSS:", "VmHWM:") in kB; -1 when unreadable.
long statusKb(pid_t pid, const std::string& name) {
  // Searching for "\n" plus the name matches only at the start of a line. atol skips the blanks
  // after the name and stops at " kB". For example, "VmRSS:\t  12345 kB" gives 12345.
  std::string text = TovTestRoot::read("/proc/" + std::to_string(pid) + "/status");
  size_t at = text.find("\n" + name);
  return at == std::string::npos ? -1 : atol(text.c_str() + at + 1 + name.size());
}

#if defined(__SANITIZE_ADDRESS__)
// GCC marks an AddressSanitizer build with __SANITIZE_ADDRESS__, and Clang reports it through
// __has_feature(address_sanitizer).
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Registers "big" before the load, so half of the large posts come from the channel's own page,
// and measures idle RSS only after a first request has been served.
TEST(TovhostLoadTest, ConcurrentLargePostsAreAnsweredWithinMemoryBounds) {
  TovTestRoot root;
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  const std::string origin = "Origin: https://big.kelo.example\r\n";
  const std::string small = R"({"channelCode":"big","allowedSourceDomains":["big.kelo.example"]})";
  ASSERT_EQ(field(roundTrip(port, registration(small, origin)), "status"), "success");
  ASSERT_EQ(statusLine(get(port, "/version")), "HTTP/1.0 200 OK");
  long idle = statusKb(pid, "VmRSS:");
  ASSERT_GT(idle, 0);

  // Bodies of exactly the largest size served: a registration padded to 1 MiB.
  std::string payload = small.substr(0, small.size() - 1) + R"(,"padding":")";
  payload += std::string((1u << 20) - payload.size() - 2, 'a') + "\"}";
  ASSERT_EQ(payload.size(), 1u << 20);
  // Half from the channel's own page (registered again), half from no page at all (refused).
  std::vector<std::string> replies(32);
  std::vector<std::thread> posts;
  // Even indices send the registered origin and must get success. Odd indices send none and must
  // get the 401 reply. All 32 run at once.
  for (size_t i = 0; i < replies.size(); ++i) {
    // Four are handled at a time: on a busy machine the last answers take a while.
    posts.emplace_back(
        [&, i] { replies[i] = roundTrip(port, registration(payload, i % 2 ? "" : origin), "127.0.0.1", 240); });
  }
  for (std::thread& t : posts) t.join();
  std::string refused = jsonReply("HTTP/1.0 401 Unauthorized", statusBody("Not Authorized"));
  std::string registered = jsonReply("HTTP/1.0 200 OK", statusBody("success"));
  for (size_t i = 0; i < replies.size(); ++i) {
    EXPECT_EQ(replies[i], i % 2 ? refused : registered) << i;
  }
  EXPECT_EQ(statusLine(get(port, "/version")), "HTTP/1.0 200 OK") << "still serving";

  // The sanitizer's own bookkeeping says nothing about the program's memory.
  // What bounds the peak: the server gathers at most 32 MiB of bodies and hands
  // at most 4 large requests to handlers at once; each 1 MiB registration costs
  // its handler about 9 MB on its way (copies of the text, the logged body, the
  // JSON document), so the peak sits some 65 MB above idle, whatever the timing.
  if (!kAddressSanitizer) {
    // VmHWM is the process's peak resident size, and it must stay under 100 MiB.
    long peak = statusKb(pid, "VmHWM:");
    EXPECT_LT(peak, 100 * 1024) << "peak resident kB, idle " << idle;
    long rss = -1;
    // rss is kept from the last poll, so a failure shows how far above idle memory stayed.
    bool settled = platformtest::waitUntil([&] { return (rss = statusKb(pid, "VmRSS:")) <= idle + 16 * 1024; }, 60);
    EXPECT_TRUE(settled) << "resident kB " << rss << " against " << idle << " idle, peak " << peak;
  }
  stopTovhost(pid);
}

// All the service's logs of the day, one text.
std::string serviceLogs(const TovTestRoot& root) {
  // Directory order is unspecified, so the joined text is only good for searching, not for
  // ordering lines across files.
  std::string text;
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/var/lib/Kelo Tovlink/global/logs")) {
    text += TovTestRoot::read(e.path());
  }
  return text;
}

TEST(TovhostFetchTest, ModuleRedirectNeverReachesTheService) {
  TovTestRoot root;
  std::string pki = root.file("pki"), files = root.file("files");
  std::filesystem::create_directories(pki);
  std::filesystem::create_directories(files);
  nettest::makePki(pki, "trusted");
  auto tls = nettest::FixtureServer::start(
      {"--root", files, "--cert", pki + "/trusted-server.pem", "--key", pki + "/trusted-server.key"});
  ASSERT_TRUE(tls);
  int port = freePort();
  // Module URLs may name 127.0.0.1 and both ports, so only the connection itself is left to refuse.
  root.writeSettings("\"trust_anchors\": [\"" + pki + "/trusted-ca.pem\"], \"module_host_suffixes\": [\".0.0.1\"], " +
                     "\"module_ports\": [" + std::to_string(tls->port()) + ", " + std::to_string(port) + "]");
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  const std::string own = "https://127.0.0.1:" + std::to_string(port) + "/service_stop";
  // The fixture's /redirect path sends the download on to the service's own stop route.
  const std::string json = R"({"module":"m","version":"1","url":")" + tls->url("https", "/redirect?to=" + own) + "\"}";
  std::string reply = roundTrip(port, "POST /modules/download HTTP/1.0\r\nContent-Length: " +
                                          std::to_string(json.size()) + "\r\n\r\n" + json);
  // "success" here only means the download was accepted; its outcome appears later in
  // /modules/list.
  EXPECT_EQ(field(reply, "status"), "success") << reply;
  // The download fails, and the service is still there to say so.
  std::string list;
  // The module list must show "failed" within the wait, and the process must still answer
  // afterwards, so the redirect never reached the stop route.
  EXPECT_TRUE(platformtest::waitUntil(
      [&] { return (list = body(get(port, "/modules/list"))).find("\"failed\"") != std::string::npos; }, 120))
      << list;
  EXPECT_EQ(statusLine(get(port, "/version")), "HTTP/1.0 200 OK");
  EXPECT_NE(serviceLogs(root).find("OCurlTransfer refused [" + own + "]"), std::string::npos);
  stopTovhost(pid);
}

// A module program run through /modules/launch, as the user and with the
// service's rights: one that starts, one that cannot, and one outside its
// module's folder.
TEST(TovhostModulesTest, LaunchAnswersWhetherTheProgramStarted) {
  // Builds its own signing chain with the openssl command line: a self-signed root CA and a maker
  // certificate it issues. The settings trust that root and expect the maker's CN as publisher.
  TovTestRoot root;
  std::string pki = root.file("pki");
  std::filesystem::create_directories(pki);
  // The extension file makes the maker certificate a code-signing end certificate that is not a
  // CA.
  TovTestRoot::write(pki + "/code.ext",
                     "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
  const std::string quiet = " >/dev/null 2>&1";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + pki +
                         "/root.key -out " + pki + "/root.pem -days 2 -subj '/CN=Tov Test Root' -addext "
                         "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign" + quiet).c_str()), 0);
  ASSERT_EQ(std::system(("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + pki +
                         "/maker.key -out " + pki + "/maker.csr -subj '/CN=Kelo Test Maker'" + quiet).c_str()), 0);
  ASSERT_EQ(std::system(("openssl x509 -req -in " + pki + "/maker.csr -CA " + pki + "/root.pem -CAkey " + pki +
                         "/root.key -set_serial 7 -days 2 -extfile " + pki + "/code.ext -out " + pki + "/maker.pem" +
                         quiet).c_str()), 0);
  root.writeSettings("\"expected_publisher\":\"Kelo Test Maker\",\"trust_anchors\":[\"" + pki + "/root.pem\"]");

  // Modules "m" and "other", ready; each holds the maker's signed programs.
  const std::string child = std::string(TOV_BINARY_DIR) + "/platformlib/tovtestchild";
  const std::string modules = root.path() + "/var/lib/Kelo Tovlink/modules";
  auto signedCopy = [&](const std::string& from, const std::string& to, std::filesystem::perms mode) {
    std::filesystem::copy_file(from, to);
    std::filesystem::permissions(to, mode);
    std::string error;
    EXPECT_TRUE(OSignedFile::sign(pki + "/maker.key", pki + "/maker.pem", "", to, &error)) << error;
  };
  using P = std::filesystem::perms;
  for (const char* module : {"m", "other"}) {
    std::string folder = modules + "/" + module + "/1.0";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(modules, P::all & ~(P::group_write | P::others_write));
    // Locked.exe is readable by its owner but executable by nobody, so the start fails with a
    // permission error despite a valid signature.
    signedCopy(child, folder + "/Prog.exe", P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec);
    // The maker's program, but nobody may run it: the start itself fails.
    signedCopy(child, folder + "/Locked.exe", P::owner_read | P::owner_write);
  }
  std::string config = root.path() + "/var/lib/Kelo Tovlink/global/config";
  std::filesystem::create_directories(config);
  {
    // The modules table is created by hand with both modules in state 'ready'. module_path ends
    // with a slash, and the URL and zip columns are filled with '-'.
    OString path(config + "/modules.dat");
    auto db = Database::open(&path);
    ASSERT_TRUE(db);
    OString create(u"CREATE TABLE modules (ID INTEGER PRIMARY KEY AUTOINCREMENT, module_id TEXT NULL, "
                   u"module_version TEXT NOT NULL, module_status TEXT NOT NULL, module_path TEXT NOT NULL, "
                   u"module_srcurl TEXT NOT NULL, module_destzip TEXT NOT NULL, module_crc32 TEXT)");
    ASSERT_TRUE(db->execute(&create, {}));
    OString insert(u"INSERT INTO modules (module_id, module_version, module_status, module_path, module_srcurl, "
                   u"module_destzip) VALUES (?, ?, 'ready', ?, '-', '-')");
    for (const char* module : {"m", "other"}) {
      OString id(module), version(u"1.0"), folder(modules + "/" + module + "/1.0/");
      ASSERT_TRUE(db->execute(&insert, {&id, &version, &folder}));
    }
  }
  // Where the programs say who they ran as; the user's one writes there too.
  std::filesystem::permissions(root.path(), P::all & ~(P::group_write | P::others_write));
  std::string out = root.file("out");
  std::filesystem::create_directories(out);
  // The report folder is writable by everyone, so a program run as nobody can still write its
  // report there.
  std::filesystem::permissions(out, P::all);
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // When the test runs as root, the user is nobody; otherwise it is the current user, and user
  // runs and admin runs then share one uid.
  std::string user = getuid() == 0 ? "nobody" : getpwuid(getuid())->pw_name;
  uid_t userUid = getuid() == 0 ? nobody->pw_uid : getuid();

  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said, user);
  // The destructor stops the service even when an ASSERT below returns early.
  struct Stop {
    pid_t pid;
    ~Stop() { stopTovhost(pid); }
  } stop{pid};
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  // asAdmin is pasted into the JSON as raw text, so "\"true\"" sends a string and "true" a
  // boolean; a null pointer leaves the member out.
  auto launch = [&](const std::string& cmd, const char* asAdmin) {
    std::string json = "{\"module\":\"m\",\"cmd\":\"" + cmd + "\"" + (asAdmin ? std::string(",\"asAdmin\":") + asAdmin : "") + "}";
    return field(roundTrip(port, "POST /modules/launch HTTP/1.0\r\nContent-Length: " + std::to_string(json.size()) +
                                     "\r\n\r\n" + json),
                 "status");
  };
  struct Case {
    const char* what;
    std::string cmd;
    const char* asAdmin;  // null: left out
    const char* status;
    std::string report;  // the file the program writes, empty when it must not run
    uid_t uid;
  } cases[] = {
      {"as the user", "Prog.exe report " + out + "/user", nullptr, "success", out + "/user", userUid},
      {"as admin", "Prog.exe report " + out + "/admin", "\"true\"", "success", out + "/admin", getuid()},
      {"as admin, a JSON true", "Prog.exe report " + out + "/admin2", "true", "success", out + "/admin2", getuid()},
      {"cannot start, as the user", "Locked.exe report " + out + "/never1", "false", "failed", "", 0},
      {"cannot start, as admin", "Locked.exe report " + out + "/never2", "\"TRUE\"", "failed", "", 0},
      // Signed by the maker, but another module's: refused before anything starts.
      {"outside the folder", "../../other/1.0/Prog.exe report " + out + "/outside", "true", "failed", "", 0},
  };
  // A report is written only by a program that started, so each started case waits for its file,
  // and the cases that must not run skip the wait.
  for (const Case& c : cases) {
    EXPECT_EQ(launch(c.cmd, c.asAdmin), c.status) << c.what;
    if (c.report.empty()) continue;
    // The reply comes before the program has necessarily run, hence the wait for the report file.
    ASSERT_TRUE(platformtest::waitUntil([&] { return std::filesystem::exists(c.report); }, 60)) << c.what;
    std::string report = TovTestRoot::read(c.report);
    // The report must start with the expected uid and name the resolved Prog.exe in module m's own
    // folder.
    EXPECT_EQ(report.rfind("uid=" + std::to_string(c.uid) + "\n", 0), 0u) << c.what << report;
    EXPECT_NE(report.find("\nexe=" + modules + "/m/1.0/Prog.exe\n"), std::string::npos) << c.what << report;
  }
  std::string logs = serviceLogs(root);
  // Both failed starts are logged with their cause.
  size_t lines = 0;
  // Walks every "did not start" line. Each must name Locked.exe and the permission error, and
  // there must be exactly two, so the refused outside path adds none.
  for (size_t at = logs.find("Module program did not start"); at != std::string::npos;
       at = logs.find("Module program did not start", at + 1)) {
    size_t end = logs.find('\n', at);
    std::string line = logs.substr(at, end - at);
    EXPECT_NE(line.find("Locked.exe"), std::string::npos) << line;
    EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << logs;
  // The program outside the module's folder was refused by the folder check, never started.
  EXPECT_EQ(logs.find("Launching Executable: " + modules + "/m/1.0/../../other"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out + "/outside"));
}

TEST(TovhostLifeTest, ServiceStopRouteAnswersThenStops) {
  TovTestRoot root;
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  // The exact success reply arrives before the process exits, and the process then exits with
  // status 0.
  EXPECT_EQ(get(port, "/service_stop"), jsonReply("HTTP/1.0 200 OK", statusBody("success")));
  int status = waitExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The start and the stop are recorded in the start-up history.
  OString path(root.path() + "/var/lib/Kelo Tovlink/global/logs/startup.dat");
  auto db = Database::open(&path);
  ASSERT_TRUE(db);
  // Exactly one start-up row has its shutdown time set and no notes.
  OString stopped("SELECT ID FROM startups WHERE SHUTDOWN IS NOT NULL AND NOTES IS NULL");
  EXPECT_EQ(db->executeCountResults(&stopped), 1);
}

// Runs a program of the installation folder as x=$(program ...) would: its
// output through a pipe, read to its end, so anything that keeps the pipe open
// (a service it started) holds the caller up. The exit status, or -1 when the
// output did not end within a generous deadline. asUser: run as "nobody".
int runInstalled(const TovTestRoot& root, std::vector<std::string> argv, std::string* out, bool asUser = false) {
  // The program name is replaced by its path in the test root's bin folder. asUser puts setpriv in
  // front of it, which switches uid and gid to 65534 and clears supplementary groups.
  argv[0] = root.path() + "/bin/" + argv[0];
  if (asUser) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  int pipeFds[2];
  // O_CLOEXEC keeps the pipe out of other exec'd programs; dup2 onto descriptors 1 and 2 makes
  // copies without that flag, so only stdout and stderr of the child hold the write end.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    setenv("TOV_ROOT", root.path().c_str(), 1);
    // TOV_STRAY is an extra variable from the caller; the installed-service case later checks that
    // the service's environment has no trace of it.
    setenv("TOV_INTERACTIVE_USER", "", 1);
    setenv("TOV_STRAY", "from the caller", 1);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit keeps a child whose exec failed from running the parent's exit handlers; 127 is then
    // its exit status.
    _exit(127);
  }
  // The parent closes its write end, so end of file arrives only when every other holder has
  // closed it, including a service the program left running with the pipe.
  close(pipeFds[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    // Polls of one second let the deadline be checked. A read of 0 is end of file and counts as
    // ended; a read error also stops the loop but does not.
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    out->append(buf, n);
  }
  close(pipeFds[0]);
  int status = waitExit(pid);
  // Returns -1 unless the output ended and the child exited normally; otherwise the child's exit
  // code.
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runSwitch(const TovTestRoot& root, const char* option, std::string* out, bool asUser = false) {
  return runInstalled(root, {"Tovhost.exe", option}, out, asUser);
}

bool serves(int port) {
  // Tries up to 600 times, 100 ms apart, so for about 60 seconds.
  for (int i = 0; i < 600; ++i) {
    if (statusLine(get(port, "/system/status")) == "HTTP/1.0 200 OK") return true;
    usleep(100000);
  }
  return false;
}

// The running service's pid, from the service manager's status.
pid_t servicePid(const TovTestRoot& root) {
  std::string out;
  runInstalled(root, {"tovsc", "query", "Kelo Ludora V4"}, &out);
  // Reads the number after the 21-character label: 0 when the service is installed but not
  // running, -1 when the query printed no PID line.
  size_t at = out.find("PID                : ");
  return at == std::string::npos ? -1 : atoi(out.c_str() + at + 21);
}

TEST(TovhostLifeTest, InstalledServiceBootsRunsCleanAndIsRemoved) {
  TovTestRoot root;
  int port = freePort();
  std::string said;
  // Set up the installation folder, then stop the administrator instance at once.
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  kill(pid, SIGTERM);
  ASSERT_NE(waitExit(pid), -1);
  std::filesystem::copy_file(std::string(TOV_BINARY_DIR) + "/bin/tovsc", root.path() + "/bin/tovsc");
  std::string state = root.path() + "/var/lib/tov-platform";
  // A 2-second delay for delayed automatic start, so the check right after boot can see the
  // service still waiting.
  TovTestRoot::write(state + "/settings.json", "{\"delayed_start_seconds\": 2}\n");
  std::string unit = root.path() + "/etc/systemd/system/tov-platform.service";
  std::string link = root.path() + "/etc/systemd/system/multi-user.target.wants/tov-platform.service";

  // Someone who may not install or remove services is told so.
  if (geteuid() == 0) {
    // As root, the root folder gets mode 0755 so nobody can reach bin and run the program, and the
    // run as nobody then fails on the permission to install, not on a missing path.
    chmod(root.path().c_str(), 0755);
    std::string out;
    EXPECT_EQ(runSwitch(root, "-service.install=true", &out, true), 0);
    EXPECT_NE(out.find("OpenSCManager failed w/err 0x00000005\n"), std::string::npos) << out;
  }

  std::string out;
  EXPECT_EQ(runSwitch(root, "-service.install=true", &out), 0);
  EXPECT_NE(out.find("Kelo Ludora V4 is installed.\n"), std::string::npos) << out;
  out.clear();
  // A second install must report the error text and still exit with 0.
  EXPECT_EQ(runSwitch(root, "-service.install=true", &out), 0);
  EXPECT_NE(out.find("CreateService failed w/err 0x00000431\n"), std::string::npos) << out;
  if (geteuid() == 0) {
    out.clear();
    EXPECT_EQ(runSwitch(root, "-service.uninstall=true", &out, true), 0);
    EXPECT_NE(out.find("OpenService failed w/err 0x00000005\n"), std::string::npos) << out;
  }
  out.clear();
  EXPECT_EQ(runInstalled(root, {"tovsc", "qc", "Kelo Ludora V4"}, &out), 0);
  for (const std::string& line : {std::string("START_TYPE         : 2   AUTO_START  (DELAYED)"),
                                  "BINARY_PATH_NAME   : " + root.path() + "/bin/Tovhost.exe",
                                  std::string("DISPLAY_NAME       : Kelo Ludora V4")}) {
    EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  }

  // Installing enabled the boot unit; booting starts the (delayed) automatic service.
  std::string text = TovTestRoot::read(unit);
  for (const std::string& line : {std::string("Type=oneshot"), std::string("RemainAfterExit=yes"),
                                  "ExecStart=\"" + root.path() + "/bin/tovsc\" boot"}) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(std::filesystem::read_symlink(link), unit);
  auto booted = std::chrono::steady_clock::now();
  out.clear();
  EXPECT_EQ(runInstalled(root, {"tovsc", "boot"}, &out), 0) << out;
  // A pid of 0 is expected only when boot returned within the delay; after that the service may
  // already have started.
  if (std::chrono::steady_clock::now() - booted < std::chrono::seconds(2)) {
    EXPECT_EQ(servicePid(root), 0) << "a delayed service waits for the delay";
  }
  ASSERT_TRUE(serves(port));
  pid_t booted_pid = servicePid(root);
  EXPECT_GT(booted_pid, 0);
  out.clear();
  // Installing again while an instance runs exits with 3.
  EXPECT_EQ(runSwitch(root, "-service.install=true", &out), 3) << "an instance runs";

  // Stopped, then started by the switch: x=$(Tovhost.exe -service.run=true) returns
  // and the service holds nothing of its starter's, environment included.
  out.clear();
  EXPECT_EQ(runInstalled(root, {"tovsc", "stop", "Kelo Ludora V4"}, &out), 0) << out;
  EXPECT_TRUE(waitUntilGone(booted_pid));
  out.clear();
  // The switch must return, so the service it starts has closed its copy of the pipe; descriptors
  // 0 to 2 of the service must all point at /dev/null.
  EXPECT_EQ(runSwitch(root, "-service.run=true", &out), 0) << out;
  ASSERT_TRUE(serves(port));
  pid_t service = servicePid(root);
  ASSERT_GT(service, 0);
  for (int fd = 0; fd <= 2; ++fd) {
    std::string path = "/proc/" + std::to_string(service) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(std::filesystem::read_symlink(path).string(), "/dev/null") << fd;
  }
  std::string environ = TovTestRoot::read("/proc/" + std::to_string(service) + "/environ");
  std::set<std::string> names;
  // /proc environ holds NUL-terminated NAME=value entries. Each step takes the text before '=' and
  // jumps past the next NUL. For example, "A=1\0B=2\0" gives A and B, so TOV_STRAY must not appear
  // among the names.
  for (size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) names.insert(environ.substr(at, environ.find('=', at) - at));
  EXPECT_EQ(names, (std::set<std::string>{"LANG", "PATH", "TOV_INTERACTIVE_USER", "TOV_ROOT", "TOV_SERVICE_NAME",
                                          "TOV_SERVICE_TOKEN"}));
  EXPECT_NE(environ.find(std::string("TOV_ROOT=") + root.path() + '\0'), std::string::npos);
  EXPECT_NE(environ.find(std::string("LANG=C.UTF-8") + '\0'), std::string::npos);

  out.clear();
  EXPECT_EQ(runSwitch(root, "-service.uninstall=true", &out), 0);
  EXPECT_NE(out.find("Stopping Kelo Ludora V4."), std::string::npos) << out;
  EXPECT_NE(out.find("Kelo Ludora V4 is stopped.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Kelo Ludora V4 is removed.\n"), std::string::npos) << out;
  // After uninstall nothing listens on the port any more.
  EXPECT_EQ(roundTrip(port, "GET /version HTTP/1.0\r\n\r\n"), "<connect failed>");
  // The last service took the boot unit with it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
  EXPECT_FALSE(std::filesystem::exists(unit));
  out.clear();
  // A second uninstall must report the error text that the service does not exist.
  runSwitch(root, "-service.uninstall=true", &out);
  EXPECT_NE(out.find("OpenService failed w/err 0x00000424\n"), std::string::npos) << out;

  // The event log has the service's start and stop.
  std::string events = TovTestRoot::read(state + "/eventlog.log");
  EXPECT_NE(events.find("Service OnStart [4]"), std::string::npos) << events;
  EXPECT_NE(events.find("Service OnStop [4]"), std::string::npos) << events;
}

TEST(TovhostLifeTest, ShutdownSwitchStopsTheAdministratorMode) {
  TovTestRoot root;
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  std::string out;
  // The switch run from another process must make the administrator instance exit with 0 and close
  // its port.
  EXPECT_EQ(runSwitch(root, "-service.shutdown=true", &out), 0) << out;
  int status = waitExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(roundTrip(port, "GET /version HTTP/1.0\r\n\r\n"), "<connect failed>");
}

TEST(TovhostLifeTest, StopSignalEndsServingCleanly) {
  TovTestRoot root;
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_GT(pid, 0);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  ASSERT_EQ(statusLine(get(port, "/system/status")), "HTTP/1.0 200 OK");
  // SIGTERM must lead to exit status 0, a closed port, the start-up banner in the main log and no
  // crash log file.
  kill(pid, SIGTERM);
  int status = waitExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(roundTrip(port, "GET /version HTTP/1.0\r\n\r\n"), "<connect failed>");
  // The day's logs hold the banner; no crash was reported.
  std::string logs = root.path() + "/var/lib/Kelo Tovlink/global/logs";
  bool banner = false, crash = false;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    std::string name = e.path().filename();
    if (name.rfind("zx.main.log-[", 0) == 0) banner = TovTestRoot::read(e.path()).find("----- Startup of Quarn ----") != std::string::npos;
    if (name.rfind("zx.crash.log", 0) == 0) crash = true;
  }
  EXPECT_TRUE(banner);
  EXPECT_FALSE(crash);
}

// The bytes of every file in the service's logs folder.
uintmax_t logBytes(const TovTestRoot& root) {
  // Only regular files count, so a subfolder in the logs folder adds nothing.
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/var/lib/Kelo Tovlink/global/logs")) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// What a page sends to fill the disk through the logs is cut to a bound: a
// refused 1 MiB registration logs none of its body, a 60 KiB URL only its
// first KiB; secrets in a query and in headers are not logged at all.
TEST(TovhostLogBoundsTest, RefusedBodiesLongUrlsAndSecretsAreNotLogged) {
  TovTestRoot root;
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  ASSERT_EQ(statusLine(get(port, "/version")), "HTTP/1.0 200 OK");
  // Measured after start-up and the first request, so only the lines of the requests below count.
  const uintmax_t before = logBytes(root);

  std::string payload = R"({"channelCode":"big","padding":")";
  // The filler is 'p', so finding "pppppppp" in the logs means some body was logged.
  payload += std::string((1u << 20) - payload.size() - 2, 'p') + "\"}";  // the largest body served
  const std::string longPath = "/" + std::string(60 * 1024, 'u');
  // Four rounds of three requests: a foreign origin, no origin and the 60 KiB path.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(statusLine(roundTrip(port, registration(payload, "Origin: https://evil.example\r\n"))),
              "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(statusLine(roundTrip(port, registration(payload, ""))), "HTTP/1.0 401 Unauthorized");
    EXPECT_EQ(statusLine(get(port, longPath)), "HTTP/1.0 404 Not Found");
  }
  EXPECT_EQ(statusLine(get(port, "/version?token=QS3cret&x=1",
                           "X-Api-Key: K3ySecret\r\nCookie: session=C00kie\r\nAuthorization: Bearer AuthS3cret\r\n"
                           "Proxy-Authorization: Basic Pr0xy\r\nX-Session-Token: T0ken\r\n"
                           "Location: /path?token=L0cation\r\nReferer: page?token=Ref3rer\r\n"
                           "X-Note: see /a#Fr4gment\r\n")),
            "HTTP/1.0 200 OK");
  const uintmax_t growth = logBytes(root) - before;
  std::string logs = serviceLogs(root);
  stopTovhost(pid);

  // Twelve requests of 1 MiB or 60 KiB each: a few KiB of lines apiece.
  EXPECT_LT(growth, 12u * 8 * 1024) << "the logs grew by " << growth << " bytes";
  EXPECT_EQ(logs.find("pppppppp"), std::string::npos);
  // The logged request line keeps its first 1024 bytes ("GET /" plus 1019 'u') and then gives the
  // full length. The path is 61,441 bytes, and "GET " and " HTTP/1.0" add 13, so the line reads
  // 61454 bytes.
  EXPECT_NE(logs.find("Read Line: GET /" + std::string(1019, 'u') + "... [" + std::to_string(longPath.size() + 13) +
                      " bytes]\r\n"),
            std::string::npos);
  // The Request line keeps the first 1024 bytes of the path ("/" plus 1023 'u') and gives its own
  // length, 61441.
  EXPECT_NE(logs.find("Request [/" + std::string(1023, 'u') + "... [" + std::to_string(longPath.size()) + " bytes]]"),
            std::string::npos);
  for (const char* secret : {"QS3cret", "K3ySecret", "C00kie", "AuthS3cret", "Pr0xy", "T0ken", "L0cation", "Ref3rer",
                             "Fr4gment"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
  // The query after "?" and after a fragment "#" is redacted, and so are the whole values of the
  // secret-bearing headers. Location and Referer keep their path up to the "?".
  for (const char* line : {"Read Line: GET /version?[redacted] HTTP/1.0\r\n", "Read Line: X-Api-Key: [redacted]\r\n",
                           "Read Line: Cookie: [redacted]\r\n", "Read Line: Authorization: [redacted]\r\n",
                           "Read Line: Proxy-Authorization: [redacted]\r\n",
                           "Read Line: X-Session-Token: [redacted]\r\n", "Request [/version?[redacted]]\r\n",
                           "Read Line: Location: /path?[redacted]\r\n", "Read Line: Referer: page?[redacted]\r\n",
                           "Read Line: X-Note: see /a#[redacted]\r\n"}) {
    EXPECT_NE(logs.find(line), std::string::npos) << line;
  }
}

// settings.json "log_file_max_bytes" caps each log's file of the day.
// Requests that succeed fill three quarters of it, and then their lines stop
// with one line that says so; requests refused or failed are still logged
// until the limit itself, which one last line names. The service goes on
// serving throughout.
TEST(TovhostLogBoundsTest, FailuresAreLoggedAfterRoutineRequestsFilledTheLog) {
  TovTestRoot root;
  std::string state = root.path() + "/var/lib/tov-platform";
  std::filesystem::create_directories(state);
  // The settings file is replaced whole, so the channel suffix must be repeated next to the
  // 16,384-byte log cap.
  TovTestRoot::write(state + "/settings.json",
                     "{\"log_file_max_bytes\": 16384, \"channel_host_suffixes\": [\".kelo.example\"]}\n");
  int port = freePort();
  std::string said;
  pid_t pid = startTovhost(root, port, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  const std::string page = "Origin: https://one.kelo.example\r\n";
  EXPECT_EQ(field(roundTrip(port, registration(R"({"channelCode":"one","allowedSourceDomains":["one.kelo.example"]})",
                                               page)),
                  "status"),
            "success");
  // Each filler line is 912 bytes, and two per request are logged, so routine requests pass three
  // quarters of the cap (12,288 bytes) well before the 100th request.
  const std::string filler = "X-Filler: " + std::string(900, 'f') + "\r\n";
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(statusLine(get(port, "/version", filler + filler)), "HTTP/1.0 200 OK") << i;
  }
  // Refused requests: each is logged, with the refusal's own line where it has one.
  struct Refusal {
    std::string target, headers, status, reply, line;
  };
  // Unknown routes are logged as refusals; a game id of 65 characters is answered 200 but logs its
  // own refusal line.
  const std::vector<Refusal> refusals = {
      {"/no_such_route_0", "", "HTTP/1.0 404 Not Found", "\"not found\"", ""},
      {"/no_such_route_1", "", "HTTP/1.0 404 Not Found", "\"not found\"", ""},
      {"/no_such_route_2", "", "HTTP/1.0 404 Not Found", "\"not found\"", ""},
      {"/one/game_data/" + std::string(65, 'g'), page, "HTTP/1.0 200 OK", "the game id must be 1 to 64 characters",
       "Refused: the game id must be 1 to 64 characters"},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(statusLine(get(port, r.target, r.headers)), r.status) << r.target;
  EXPECT_EQ(statusLine(get(port, "/version")), "HTTP/1.0 200 OK");
  // Until the limit itself.
  for (int i = 3; i < 100; ++i) {
    ASSERT_EQ(statusLine(get(port, "/no_such_route_" + std::to_string(i))), "HTTP/1.0 404 Not Found");
  }
  EXPECT_EQ(statusLine(get(port, "/version")), "HTTP/1.0 200 OK");
  stopTovhost(pid);

  std::string http;
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/var/lib/Kelo Tovlink/global/logs")) {
    if (e.path().filename().string().rfind("zx.http.log", 0) == 0) http += TovTestRoot::read(e.path());
  }
  const std::string routineStop = "] This log reached three quarters of its limit of 16384 bytes for the day";
  // stop is the "]" inside the notice, after the timestamp, so the line's start is found by
  // searching back for the CRLF before it.
  size_t stop = http.find(routineStop);
  ASSERT_NE(stop, std::string::npos) << http.size();
  // Each notice starts within its bound (its "]" is a timestamp further on).
  EXPECT_LE(http.rfind("\r\n", stop) + 2, 16384u * 3 / 4);
  // No routine request line may follow the notice, including the /version requests sent after it.
  EXPECT_EQ(http.find("Request [/version]", stop), std::string::npos) << "no routine line after its stop";
  for (const Refusal& r : refusals) {
    const std::string request = "Request [" + r.target + "]\r\n";
    // Each refusal must be logged after the notice, with a Response line that carries its reply
    // text and, where it has one, its own refusal line.
    size_t at = http.find(request, stop);
    ASSERT_NE(at, std::string::npos) << request << http.substr(stop);
    size_t response = http.find("Response: ", at);
    ASSERT_NE(response, std::string::npos) << request;
    const std::string line = http.substr(response, http.find("\r\n", response) - response);
    EXPECT_NE(line.find(r.reply), std::string::npos) << line;
    if (!r.line.empty()) {
      EXPECT_NE(http.find(r.line, stop), std::string::npos) << r.line << http.substr(stop);
    }
  }
  size_t full = http.find("] This log reached its limit of 16384 bytes for the day");
  ASSERT_NE(full, std::string::npos) << http.substr(stop);
  // The limit line is the last one: the first CRLF after it ends the file's text.
  EXPECT_EQ(http.find("\r\n", full), http.size() - 2) << "the limit's line is the last";
  EXPECT_LE(http.rfind("\r\n", full) + 2, 16384u);
  // Every log of the day stays within its limit and the line that names it.
  for (const auto& e : std::filesystem::directory_iterator(root.path() + "/var/lib/Kelo Tovlink/global/logs")) {
    // Each log file may pass its cap only by the length of the one line that names the limit,
    // allowed here as 256 bytes.
    EXPECT_LE(std::filesystem::file_size(e.path()), 16384u + 256) << e.path();
  }
}

}  // namespace

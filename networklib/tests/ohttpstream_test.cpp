/*
 * Tests OHttpStream, ONetworkTools, ONetworkSession and OCurlTransfer against the plain and secure
 * servers of the shared network fixture reached through net(). Most tests open a URL with openUrl,
 * call sendRequest, and then check the status code, the body read back through nettest::readAll,
 * or the lines gathered in the fixture's log. Replies from /echo are searched as text for the
 * method, path, body and headers the request carried. Some tests change process-wide state: proxy
 * variables and the settings file are put back at the end, while a refused port stays refused for
 * the rest of the run.
 */
#include "networklib/ohttpstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "network_fixture.h"
#include "platformlib/tests/platformtest.h"
#include "networklib/ocurltransfer.h"
#include "networklib/ocurlhub.h"
#include "platformlib/omachineinfo.h"
#include "networklib/onetworksession.h"
#include "networklib/onetworktools.h"

using nettest::net;

namespace {

// OHttpStream::open takes a pointer to an OString. The method number defaults to 0, which goes out
// as GET; the tests below map 1, 2 and 3 to POST, OPTIONS and DELETE, and use 4 for a request
// whose answer carries no body.
std::unique_ptr<OHttpStream> openUrl(const std::string& url, int32_t method = 0) {
  OString text(std::string_view{url});
  return OHttpStream::open(&text, method);
}

}  // namespace

TEST(OHttpStream, GetKeepsQueryAndReadsBody) {
  // The query string must survive both in path() and on the wire, where the echo reply repeats it.
  auto stream = openUrl(net().http("/echo?x=1&y=two"));
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->isSecure());
  EXPECT_EQ("/echo?x=1&y=two", stream->path().narrow());
  // A null body with length 0 sends the request without content.
  ASSERT_TRUE(stream->sendRequest(nullptr, 0));
  EXPECT_EQ(200, stream->statusCode());
  std::string body = nettest::readAll(stream.get());
  EXPECT_NE(std::string::npos, body.find("\"path\": \"/echo?x=1&y=two\"")) << body;
  EXPECT_NE(std::string::npos, body.find("\"method\": \"GET\"")) << body;
}

TEST(OHttpStream, MethodsAndBodyGoOutAsGiven) {
  struct Case {
    int32_t method;
    const char* verb;
  } cases[] = {{1, "POST"}, {2, "OPTIONS"}, {3, "DELETE"}};
  for (const auto& c : cases) {
    auto stream = openUrl(net().http("/echo"), c.method);
    ASSERT_TRUE(stream);
    const char body[] = "{\"channel_url\": \"a\"}";
    // sizeof body - 1 leaves out the terminating NUL, so exactly the 20 characters of the JSON
    // text are sent.
    ASSERT_TRUE(stream->sendRequest(reinterpret_cast<const uint8_t*>(body), sizeof body - 1)) << c.verb;
    std::string reply = nettest::readAll(stream.get());
    EXPECT_NE(std::string::npos, reply.find(std::string("\"method\": \"") + c.verb + "\"")) << reply;
    // The echo reply is itself JSON, so the sent body's quotes come back escaped, and the C++
    // literal escapes those escapes again.
    EXPECT_NE(std::string::npos, reply.find("\"body\": \"{\\\"channel_url\\\": \\\"a\\\"}\"")) << reply;
    // Nothing the caller did not ask for.
    EXPECT_EQ(std::string::npos, reply.find("content-type")) << reply;
    // Header names are searched in lower case, the form the echo reply uses, as the user-agent
    // test also relies on.
    EXPECT_EQ(std::string::npos, reply.find("expect")) << reply;
  }
}

TEST(OHttpStream, HeadHasNoBody) {
  auto stream = openUrl(net().http("/status/200"), 4);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->sendRequest(nullptr, 0));
  EXPECT_EQ(200, stream->statusCode());
  // readAll returns the empty string when the answer has no body.
  EXPECT_EQ("", nettest::readAll(stream.get()));
}

TEST(OHttpStream, ErrorStatusIsAnAnswer) {
  auto stream = openUrl(net().http("/status/404"));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->sendRequest(nullptr, 0));
  // sendRequest is true for any answer the server gave, whatever its status; it is false only when
  // no answer came, as the failure test shows with status 0.
  EXPECT_EQ(404, stream->statusCode());
}

TEST(OHttpStream, UrlWithoutPathSendsNothing) {
  // The URL ends at the port, so it has no path at all.
  auto stream = openUrl("http://127.0.0.1:" + std::to_string(net().plain->port()));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->path().isEmpty());
  // open accepts such a URL, but sendRequest refuses to send with an empty path.
  EXPECT_FALSE(stream->sendRequest(nullptr, 0));
}

TEST(OHttpStream, RefusedUrls) {
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"ftp://127.0.0.1/x", "OHttpStream WinHttpCrackUrl failed for uri [ftp://127.0.0.1/x] with error code: 12006"},
      {"127.0.0.1/x", "OHttpStream WinHttpCrackUrl failed for uri [127.0.0.1/x] with error code: 12006"},
      {"http://[::1/x", "OHttpStream WinHttpCrackUrl failed for uri [http://[::1/x] with error code: 12005"},
  };
  for (const auto& c : cases) {
    // An ftp scheme, a missing scheme and an unclosed IPv6 bracket each make open return null and
    // log the URL with an error code, matched here in full.
    EXPECT_FALSE(openUrl(c.url)) << c.url;
    EXPECT_NE(std::string::npos, net().log().find(c.line)) << c.line;
  }
  OString empty("");
  // Empty and null URLs are refused as well; no log line is checked for them.
  EXPECT_FALSE(OHttpStream::open(&empty, 0));
  EXPECT_FALSE(OHttpStream::open(nullptr, 0));
}

TEST(OHttpStream, FailuresBeforeAnswerAreLoggedWithWinHttpCodes) {
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/x",
       "OHttpStream SendRequest Failure error [A connection with the server could not be established\\r\\n] 12029"},
      {net().untrusted->url("https", "/status/200"), "] 12175"},
  };
  // The first case is a port nothing listens on. The second is a server whose certificate the
  // configured anchors do not trust, so only the code at the end of its log line is matched.
  for (const auto& c : cases) {
    auto stream = openUrl(c.url);
    ASSERT_TRUE(stream) << c.url;
    EXPECT_FALSE(stream->sendRequest(nullptr, 0)) << c.url;
    // A failure before any answer leaves statusCode at 0.
    EXPECT_EQ(0, stream->statusCode());
    EXPECT_NE(std::string::npos, net().log().find(c.line)) << c.line << "\n" << net().log();
  }
}

TEST(OHttpStream, HttpsWithConfiguredAnchor) {
  auto stream = openUrl(net().https("/echo?secure=1"));
  ASSERT_TRUE(stream);
  // isSecure follows the https scheme of the URL.
  EXPECT_TRUE(stream->isSecure());
  ASSERT_TRUE(stream->sendRequest(nullptr, 0));
  EXPECT_EQ(200, stream->statusCode());
  EXPECT_NE(std::string::npos, nettest::readAll(stream.get()).find("/echo?secure=1"));
}

TEST(ONetworkSession, AnchorsOthersMayChangeAreNotLoaded) {
  std::string anchor = net().root + "/pki/copied-ca.pem";
  std::filesystem::copy_file(net().root + "/pki/trusted-ca.pem", anchor, std::filesystem::copy_options::overwrite_existing);
  // Only 0644 loads the anchor. The group-writable 0664 and the world-writable 0646 each give a
  // session with no anchors at all.
  for (mode_t mode : {0644, 0664, 0646}) {
    chmod(anchor.c_str(), mode);
    EXPECT_EQ(ONetworkSession::create("test", {anchor})->anchorCount(), mode == 0644 ? 1u : 0u) << std::oct << mode;
  }
  std::string link = net().root + "/pki/link-ca.pem";
  // The fixture's folder outlives the test: a repeat finds the link of the last run.
  std::filesystem::remove(link);
  // create_symlink throws when the name already exists, which is why the old link is removed
  // first.
  std::filesystem::create_symlink(anchor, link);
  EXPECT_EQ(ONetworkSession::create("test", {link})->anchorCount(), 0u);
}

TEST(OHttpStream, FixedWidthReadsNeedAllTheirBytes) {
  auto stream = openUrl(net().http("/bytes/3"));
  ASSERT_TRUE(stream && stream->sendRequest(nullptr, 0));
  // /bytes/3 gives three bytes, too few for a four-byte int, so readInt yields 0 rather than a
  // partly filled value.
  EXPECT_EQ(0, stream->readInt());
  auto bytes = openUrl(net().http("/bytes/4"));
  ASSERT_TRUE(bytes && bytes->sendRequest(nullptr, 0));
  // Four bytes that are each 0x01 read as 0x01010101, the same in either byte order.
  EXPECT_EQ(0x01010101, bytes->readInt());
}

TEST(ONetworkTools, RedirectLocation) {
  std::string target = net().http("/status/200");
  std::string relative = "/status/201";
  struct Case {
    std::string url;
    // Cases: a plain 200 gives no location; one hop and two hops both end at the final target; a
    // relative Location is resolved against the fixture's http base.
    std::string expected;  // empty: no redirect
  } cases[] = {
      {net().http("/status/200"), ""},
      {net().http("/redirect?to=" + target), target},
      {net().http("/redirect?n=2&to=" + target), target},
      {net().http("/redirect?to=" + relative), net().http(relative)},
  };
  for (const auto& c : cases) {
    OString url(std::string_view{c.url});
    // The result is null when the URL does not redirect, and otherwise holds the final absolute
    // URL.
    auto location = ONetworkTools::getRedirectLocation(&url);
    if (c.expected.empty()) {
      EXPECT_FALSE(location) << c.url;
    } else {
      ASSERT_TRUE(location) << c.url;
      EXPECT_EQ(c.expected, location->narrow()) << c.url;
    }
  }
  EXPECT_FALSE(ONetworkTools::getRedirectLocation(nullptr));
}

TEST(ONetworkTools, RedirectNeverLeavesHttps) {
  std::string plainTarget = net().http("/status/200");
  auto stream = openUrl(net().https("/redirect?to=" + plainTarget));
  ASSERT_TRUE(stream);
  // A redirect from https to http makes sendRequest fail, and the log carries the code the
  // transfer ended with.
  EXPECT_FALSE(stream->sendRequest(nullptr, 0));
  EXPECT_NE(std::string::npos, net().log().find("] 12156"));
  // https to https is followed.
  auto secure = openUrl(net().https("/redirect?to=" + net().https("/status/200")));
  ASSERT_TRUE(secure && secure->sendRequest(nullptr, 0));
  EXPECT_EQ(200, secure->statusCode());
}

TEST(ONetworkTools, LoopbackBypassesProxies) {
  // A proxy that cannot be reached: requests to the loopback must not try it.
  std::string proxy = "http://127.0.0.1:" + std::to_string(nettest::closedPort());
  setenv("http_proxy", proxy.c_str(), 1);
  setenv("https_proxy", proxy.c_str(), 1);
  for (const std::string& url : {net().http("/status/200"), net().https("/status/200"),
                                 "http://localhost:" + std::to_string(net().plain->port()) + "/status/200"}) {
    auto stream = openUrl(url);
    ASSERT_TRUE(stream) << url;
    EXPECT_TRUE(stream->sendRequest(nullptr, 0)) << url;
    EXPECT_EQ(200, stream->statusCode()) << url;
  }
  // Unset so that later tests run without a proxy.
  unsetenv("http_proxy");
  unsetenv("https_proxy");
}

TEST(ONetworkTools, UserAgentNamesTheProgram) {
  auto stream = openUrl(net().http("/echo"));
  ASSERT_TRUE(stream && stream->sendRequest(nullptr, 0));
  // The test program has no version block: its file name stands in.
  EXPECT_NE(std::string::npos, nettest::readAll(stream.get()).find("\"user-agent\": \"networklib_tests\""));
}

TEST(OCurlTransfer, MachineLocalAddresses) {
  struct Case {
    const char* address;
    bool local;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.0.9", true},       {"0.0.0.0", true},          {"169.254.1.1", true},
      {"::1", true},              {"::", true},                {"fe80::1", true},          {"::ffff:127.0.0.1", true},
      {"::ffff:169.254.0.1", true}, {"::ffff:0.0.0.0", true},  {"10.0.0.1", false},        {"8.8.8.8", false},
      {"128.0.0.1", false},       {"169.253.255.255", false},  {"2001:db8::1", false},     {"::ffff:8.8.8.8", false},
      {"fec0::1", false},
  };
  for (const Case& c : cases) {
    // The storage is zeroed, so the port and the other fields are 0; only the family and the
    // address are set.
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // Each text is tried as IPv4 first, and any text that is not IPv4 must parse as IPv6.
    if (inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
    } else {
      ASSERT_EQ(inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1) << c.address;
      v6->sin6_family = AF_INET6;
    }
    EXPECT_EQ(OCurlTransfer::isMachineLocal(reinterpret_cast<sockaddr*>(&storage)), c.local) << c.address;
  }
}

TEST(OCurlTransfer, OwnInterfaceAddresses) {
  // Every address the machine's interfaces hold is its own; an address of the documentation range is not.
  for (const std::string& text : OMachineInfo::interfaceAddresses()) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      EXPECT_TRUE(OCurlTransfer::isOwnInterfaceAddress(reinterpret_cast<sockaddr*>(&storage))) << text;
      // The same address as an IPv4-mapped one.
      sockaddr_in6 mapped{};
      mapped.sin6_family = AF_INET6;
      // This builds ::ffff:a.b.c.d. The first ten bytes stay zero from value-initialisation, bytes
      // 10 and 11 become 0xff, and the last four are the IPv4 address.
      mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4->sin_addr, 4);
      EXPECT_TRUE(OCurlTransfer::isOwnInterfaceAddress(reinterpret_cast<sockaddr*>(&mapped))) << text;
    } else {
      // Text that is not IPv4 is taken as bracketed, so the first and last characters are cut:
      // "[fe80::1]" becomes "fe80::1".
      std::string bare = text.substr(1, text.size() - 2);
      if (bare.find('%') != std::string::npos) continue;  // scoped: not an address text inet_pton reads
      ASSERT_EQ(inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr), 1) << text;
      v6->sin6_family = AF_INET6;
      EXPECT_TRUE(OCurlTransfer::isOwnInterfaceAddress(reinterpret_cast<sockaddr*>(&storage))) << text;
    }
  }
  sockaddr_in other{};
  other.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.77", &other.sin_addr);
  EXPECT_FALSE(OCurlTransfer::isOwnInterfaceAddress(reinterpret_cast<sockaddr*>(&other)));
}

TEST(OCurlTransfer, RemoteFetchesNeverReachThisMachine) {
  std::string settings = net().root + "/var/lib/tov-platform/settings.json";
  // The settings file is saved so that the end of the test can write it back.
  std::string saved = nettest::readFile(settings);
  net().testRoot->writeSettings("\"trust_anchors\": [\"" + net().root + "/pki/trusted-ca.pem\"]", false);
  std::string localhost = "http://localhost:" + std::to_string(net().plain->port()) + "/status/200";
  for (const std::string& url : {net().http("/status/200"), net().https("/status/200"), localhost}) {
    auto stream = openUrl(url);
    ASSERT_TRUE(stream) << url;
    // With settings that hold only the trust anchor, ordinary streams and redirect lookups refuse
    // every loopback URL here, localhost and https included.
    EXPECT_FALSE(stream->sendRequest(nullptr, 0)) << url;
    OString text(std::string_view{url});
    EXPECT_FALSE(ONetworkTools::getRedirectLocation(&text)) << url;
  }
  EXPECT_NE(net().log().find("leads to an address of this machine"), std::string::npos);
  // Requests to the service itself are local by design.
  OString local(std::string_view{net().http("/status/200")});
  // openLocal is the way that may still reach this machine.
  auto stream = OHttpStream::openLocal(&local, 0);
  ASSERT_TRUE(stream && stream->sendRequest(nullptr, 0));
  EXPECT_EQ(200, stream->statusCode());
  nettest::writeFile(settings, saved);
}

TEST(OCurlTransfer, NoFetchReachesAPortThisProcessServesOn) {
  // Listening for the whole run, so no fixture server of a later test gets the port.
  int port = 0;
  int served = platformtest::bindLoopback(&port);
  // The socket listens, so a connection that got through would wait in its backlog and make poll
  // report it readable.
  ASSERT_EQ(listen(served, 8), 0);
  // The port stays refused for the rest of the process.
  OCurlTransfer::refuseOwnPort(port);
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/service_stop";
  // The same port reached through an IPv4-mapped address must be refused too.
  const std::string ownV6 = "http://[::ffff:127.0.0.1]:" + std::to_string(port) + "/service_stop";
  // Refused even though fixtures on the loopback are allowed: directly, and at
  // the connection a redirect opens, after one hop or several.
  for (const std::string& url : {own, ownV6, net().http("/redirect?to=" + own), net().http("/redirect?n=3&to=" + own),
                                 net().https("/redirect?to=" + own)}) {
    auto stream = openUrl(url);
    ASSERT_TRUE(stream) << url;
    EXPECT_FALSE(stream->sendRequest(nullptr, 0)) << url;
  }
  pollfd p{served, POLLIN, 0};
  // A timeout of 0 checks without waiting; a result of 0 means no connection is pending on the
  // served port.
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the served port";
  EXPECT_NE(net().log().find("OCurlTransfer refused [" + own + "]"), std::string::npos);
  // Other loopback servers stay reachable for the tests that need them.
  auto fixture = openUrl(net().http("/status/200"));
  ASSERT_TRUE(fixture && fixture->sendRequest(nullptr, 0));
  EXPECT_EQ(200, fixture->statusCode());
}

TEST(OCurlTransfer, ConnectionSocketsAreCloseOnExec) {
  net().serve("cloexec.bin", 4096);
  // The server stalls after a few bytes, so the connection is still open while it is looked at.
  auto stream = openUrl(net().http("/files/cloexec.bin?stall_at=10"));
  ASSERT_TRUE(stream && stream->sendRequest(nullptr, 0));
  int sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    // rfind with position 0 tests only for the "socket:" prefix of the link target.
    if (ec || target.rfind("socket:", 0) != 0) continue;
    // Only network connections: libcurl's own wake-up pairs are Unix sockets.
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage name{};
    socklen_t length = sizeof name;
    // getsockname also drops descriptors that are not sockets of this process's kind; counting
    // only network sockets keeps libcurl's Unix pairs out.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&name), &length) != 0 || name.ss_family == AF_UNIX) continue;
    ++sockets;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
  }
  // At least one socket must be seen, or the loop would prove nothing.
  EXPECT_GT(sockets, 0);
}

TEST(OCurlTransfer, DrainReadsPastAShortBodyOnly) {
  struct Case {
    std::string path;
    size_t limit;
    bool whole;
  };
  // An error page within the bound is read to its end; a body past the bound ends the transfer there.
  for (const Case& c : {Case{"/status/404", 64 * 1024, true}, Case{"/bytes/4096", 4096, true},
                        Case{"/bytes/4097", 4096, false}, Case{"/bytes/3000000", 64 * 1024, false}}) {
    OCurlTransfer::Request request;
    request.url = net().http(c.path);
    request.verb = "GET";
    request.holdBody = true;
    auto transfer = OCurlTransfer::create(ONetworkTools::session(), request, OCurlHub::forOneThread(1));
    ASSERT_TRUE(transfer) << c.path;
    ASSERT_TRUE(transfer->waitForResponse(nullptr)) << c.path;
    EXPECT_EQ(c.whole, transfer->drain(c.limit, nullptr)) << c.path;
    // errorCode is 0 exactly in the cases where drain read the whole body.
    EXPECT_EQ(c.whole, transfer->errorCode() == 0) << c.path;
  }
}

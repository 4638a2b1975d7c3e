#include "networklib/ohttpstream.h"

#include <gtest/gtest.h>

#include "network_fixture.h"
#include "networklib/onetworktools.h"

using nettest::net;

namespace {

std::unique_ptr<OHttpStream> openUrl(const std::string& url, int32_t method = 0) {
  OString text(std::string_view{url});
  return OHttpStream::open(&text, method);
}

}  // namespace

TEST(OHttpStream, GetKeepsQueryAndReadsBody) {
  auto stream = openUrl(net().http("/echo?x=1&y=two"));
  ASSERT_TRUE(stream);
  EXPECT_FALSE(stream->isSecure());
  EXPECT_EQ("/echo?x=1&y=two", stream->path().narrow());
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
    ASSERT_TRUE(stream->sendRequest(reinterpret_cast<const uint8_t*>(body), sizeof body - 1)) << c.verb;
    std::string reply = nettest::readAll(stream.get());
    EXPECT_NE(std::string::npos, reply.find(std::string("\"method\": \"") + c.verb + "\"")) << reply;
    EXPECT_NE(std::string::npos, reply.find("\"body\": \"{\\\"channel_url\\\": \\\"a\\\"}\"")) << reply;
    // Nothing the caller did not ask for.
    EXPECT_EQ(std::string::npos, reply.find("content-type")) << reply;
    EXPECT_EQ(std::string::npos, reply.find("expect")) << reply;
  }
}

TEST(OHttpStream, HeadHasNoBody) {
  auto stream = openUrl(net().http("/status/200"), 4);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->sendRequest(nullptr, 0));
  EXPECT_EQ(200, stream->statusCode());
  EXPECT_EQ("", nettest::readAll(stream.get()));
}

TEST(OHttpStream, ErrorStatusIsAnAnswer) {
  auto stream = openUrl(net().http("/status/404"));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(stream->sendRequest(nullptr, 0));
  EXPECT_EQ(404, stream->statusCode());
}

TEST(OHttpStream, UrlWithoutPathSendsNothing) {
  auto stream = openUrl("http://127.0.0.1:" + std::to_string(net().plain->port()));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->path().isEmpty());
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
    EXPECT_FALSE(openUrl(c.url)) << c.url;
    EXPECT_NE(std::string::npos, net().log().find(c.line)) << c.line;
  }
  OString empty("");
  EXPECT_FALSE(OHttpStream::open(&empty, 0));
  EXPECT_FALSE(OHttpStream::open(nullptr, 0));
}

TEST(OHttpStream, FailuresBeforeAnswerAreLoggedWithWinHttpCodes) {
  struct Case {
    std::string url;
    std::string line;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/x",
       "OHttpStream SendRequest Failure error [A connection with the server could not be established\r\n] 12029"},
      {net().untrusted->url("https", "/status/200"), "] 12175"},
  };
  for (const auto& c : cases) {
    auto stream = openUrl(c.url);
    ASSERT_TRUE(stream) << c.url;
    EXPECT_FALSE(stream->sendRequest(nullptr, 0)) << c.url;
    EXPECT_EQ(0, stream->statusCode());
    EXPECT_NE(std::string::npos, net().log().find(c.line)) << c.line;
  }
}

TEST(OHttpStream, HttpsWithConfiguredAnchor) {
  auto stream = openUrl(net().https("/echo?secure=1"));
  ASSERT_TRUE(stream);
  EXPECT_TRUE(stream->isSecure());
  ASSERT_TRUE(stream->sendRequest(nullptr, 0));
  EXPECT_EQ(200, stream->statusCode());
  EXPECT_NE(std::string::npos, nettest::readAll(stream.get()).find("/echo?secure=1"));
}

TEST(OHttpStream, FixedWidthReadsNeedAllTheirBytes) {
  auto stream = openUrl(net().http("/bytes/3"));
  ASSERT_TRUE(stream && stream->sendRequest(nullptr, 0));
  EXPECT_EQ(0, stream->readInt());
  auto bytes = openUrl(net().http("/bytes/4"));
  ASSERT_TRUE(bytes && bytes->sendRequest(nullptr, 0));
  EXPECT_EQ(0x01010101, bytes->readInt());
}

TEST(ONetworkTools, RedirectLocation) {
  std::string target = net().http("/status/200");
  std::string relative = "/status/201";
  struct Case {
    std::string url;
    std::string expected;  // empty: no redirect
  } cases[] = {
      {net().http("/status/200"), ""},
      {net().http("/redirect?to=" + target), target},
      {net().http("/redirect?n=2&to=" + target), target},
      {net().http("/redirect?to=" + relative), net().http(relative)},
  };
  for (const auto& c : cases) {
    OString url(std::string_view{c.url});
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
  unsetenv("http_proxy");
  unsetenv("https_proxy");
}

TEST(ONetworkTools, UserAgentNamesTheProgram) {
  auto stream = openUrl(net().http("/echo"));
  ASSERT_TRUE(stream && stream->sendRequest(nullptr, 0));
  // The test program has no version block: its file name stands in.
  EXPECT_NE(std::string::npos, nettest::readAll(stream.get()).find("\"user-agent\": \"networklib_tests\""));
}

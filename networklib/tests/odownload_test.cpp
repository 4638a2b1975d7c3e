/*
 * Runs ODownload requests against the shared fixture servers and checks what comes back. Each test
 * builds its request through request(), waits with join(), then reads the status, the error code
 * and text, headers and body. The test also checks the log file and, through a token in the query,
 * the requests the fixture itself recorded. The faults come from the fixture's query options:
 * stalls, dropped connections, redirects and status codes. The test compares the WinHTTP-style
 * codes and texts that ODownload reports against these faults.
 */
#include "networklib/odownload.h"

#include <gtest/gtest.h>

#include <atomic>

#include "network_fixture.h"
#include "networklib/ocurltransfer.h"
#include "platformlib/tests/platformtest.h"

using nettest::net;

namespace {

// Wraps the URL in an OString for ODownload::create and passes start, length and an optional
// cancel through; the result is null when create refuses the arguments.
std::unique_ptr<ODownload> request(ODownloadVerb verb, const std::string& url, int64_t start, int64_t length,
                                   ODownload::Cancel cancel = nullptr) {
  OString text(std::string_view{url});
  return ODownload::create(verb, &text, start, length, std::move(cancel));
}

std::string header(ODownload* download, const char* name) {
  OString key(name);
  const OString* value = download->getHeader(&key);
  return value != nullptr ? value->narrow() : "<none>";
}

}  // namespace

TEST(ODownload, RangeHeaderNamesLastByte) {
  std::string data = net().serve("range.bin", 4000);
  struct Case {
    int64_t start, length;
    const char* range;  // as the server saw it
    size_t first, count;
  } cases[] = {
      {1000, 500, "\"bytes=1000-1499\"", 1000, 500},
      {0, 0, "null", 0, 4000},
      {7, 0, "\"bytes=7-\"", 7, 3993},
      {0, 10, "\"bytes=0-9\"", 0, 10},
  };
  // The last byte asked for is start + length - 1, so 1000 and 500 give bytes=1000-1499. A length
  // of 0 means to the end: 7 gives bytes=7- and the remaining 3993 of 4000 bytes. With start 0 and
  // length 0 no Range is sent; the fixture logs null and answers 200.
  for (const auto& c : cases) {
    std::string token = nettest::uniqueToken("range");
    auto d = request(DOWNLOAD_VERB_GET, net().http("/files/range.bin?token=" + token), c.start, c.length);
    ASSERT_TRUE(d);
    d->join();
    EXPECT_EQ(c.range == std::string("null") ? 200 : 206, d->getHttpStatus()) << c.range;
    EXPECT_EQ(data.substr(c.first, c.count), nettest::readAll(d.get())) << c.range;
    // The fixture logs the Range header as a JSON string, or null when none came.
    EXPECT_NE(std::string::npos, net().requests(token).find(std::string("\"range\": ") + c.range)) << c.range;
  }
}

TEST(ODownload, RefusedArguments) {
  OString empty("");
  EXPECT_FALSE(ODownload::create(DOWNLOAD_VERB_GET, &empty, 0, 0));
  EXPECT_FALSE(ODownload::create(DOWNLOAD_VERB_GET, nullptr, 0, 0));
  EXPECT_NE(std::string::npos, net().log().find("Unable to perform download request as no url specified"));
  // A negative length is refused, and so is an empty or a null URL; each refusal leaves its own
  // log line.
  EXPECT_FALSE(request(DOWNLOAD_VERB_GET, net().http("/files/x"), 0, -5));
  EXPECT_NE(std::string::npos,
            net().log().find("Ignoring thread range of -5 assumed completed this section or file already"));
}

TEST(ODownload, ErrorStatusesCarryTheirText) {
  struct Case {
    int status;
    const char* text;
  } cases[] = {{404, "404 Error Not Found"}, {503, "503 Error Service Unavailable"}, {418, "418 Error Returned"}};
  for (const auto& c : cases) {
    auto d = request(DOWNLOAD_VERB_GET, net().http("/status/" + std::to_string(c.status)), 0, 0);
    ASSERT_TRUE(d);
    d->join();
    EXPECT_EQ(c.status, d->getHttpStatus());
    EXPECT_EQ(c.status, d->getErrorCode());
    ASSERT_TRUE(d->getErrorText());
    EXPECT_EQ(c.text, d->getErrorText()->narrow());
    // An error answer keeps none of its headers.
    EXPECT_EQ(0u, d->getHeaderCount());
  }
}

TEST(ODownload, HeadersOfAPartialAnswer) {
  net().serve("headers.bin", 3000);
  auto d = request(DOWNLOAD_VERB_GET, net().http("/files/headers.bin"), 1000, 1500);
  ASSERT_TRUE(d);
  d->join();
  EXPECT_EQ(206, d->getHttpStatus());
  EXPECT_EQ(0, d->getErrorCode());
  EXPECT_EQ(1500, d->getContentLength());
  EXPECT_EQ(1500u, d->size());
  // Header names match without regard to case.
  for (const char* name : {"content-length", "CONTENT-LENGTH", "Content-Length"}) EXPECT_EQ("1500", header(d.get(), name));
  EXPECT_EQ("bytes 1000-2499/3000", header(d.get(), "content-range"));
  // Only the first colon splits a line.
  EXPECT_NE(std::string::npos, header(d.get(), "Date").find(':'));
  // The status line is not stored as a header.
  EXPECT_EQ("<none>", header(d.get(), "HTTP/1.0 206 Partial Content"));
  EXPECT_EQ("<none>", header(d.get(), "X-Missing"));
}

TEST(ODownload, HeadAnswersWithoutBody) {
  net().serve("head.bin", 777);
  auto d = request(DOWNLOAD_VERB_HEAD, net().http("/files/head.bin"), 0, 0);
  ASSERT_TRUE(d);
  d->join();
  EXPECT_EQ(200, d->getHttpStatus());
  EXPECT_EQ(777, d->getContentLength());
  EXPECT_EQ("bytes", header(d.get(), "accept-ranges"));
  uint8_t buffer[16];
  // A HEAD has no body: read gives 0 and no error is recorded.
  EXPECT_EQ(0, d->read(buffer, sizeof buffer));
  EXPECT_EQ(0, d->getErrorCode());
}

TEST(ODownload, ReadsNeverExceedTheirBuffer) {
  std::string data = net().serve("big.bin", 1 << 20);
  auto d = request(DOWNLOAD_VERB_GET, net().http("/files/big.bin"), 0, 0);
  ASSERT_TRUE(d);
  d->join();
  int largest = 0;
  EXPECT_EQ(data, nettest::readAll(d.get(), 8192, &largest));
  // A 1 MiB body still comes out in reads no larger than the 8192-byte buffer.
  EXPECT_LE(largest, 8192);
  EXPECT_EQ(0, d->getErrorCode());
}

TEST(ODownload, AddressesNameBothEnds) {
  struct Case {
    std::string url;
    int port;
  } cases[] = {{net().http("/status/200"), net().plain->port()}, {net().https("/status/200"), net().tls->port()}};
  for (const auto& c : cases) {
    auto d = request(DOWNLOAD_VERB_GET, c.url, 0, 0);
    ASSERT_TRUE(d);
    d->join();
    EXPECT_EQ("127.0.0.1:" + std::to_string(c.port), d->getDestinationAddress().narrow())
        << c.url << " error " << d->getErrorCode();
    std::string source = d->getSourceAddress().narrow();
    EXPECT_EQ(0u, source.find("127.0.0.1:")) << source;
    EXPECT_GT(atoi(source.c_str() + 10), 0) << source;
  }
}

TEST(ODownload, BrokenTransfersRecordWinHttpErrors) {
  net().serve("broken.bin", 100000);
  struct Case {
    std::string query;
    int32_t code;
    const char* text;
  } cases[] = {
      {"?drop_at=5000", 12030, "The connection with the server was terminated abnormally\r\n"},
      {"?stall_at=5000", 12002, "The operation timed out\r\n"},
  };
  for (const auto& c : cases) {
    // Both faults cut the body after 5000 bytes, once the 200 and its headers are in. The stall
    // fails by the 3 s stall bound the test environment set.
    auto d = request(DOWNLOAD_VERB_GET, net().http("/files/broken.bin" + c.query), 0, 0);
    ASSERT_TRUE(d);
    d->join();
    EXPECT_EQ(200, d->getHttpStatus());
    EXPECT_EQ(5000u, nettest::readAll(d.get()).size()) << c.query;
    EXPECT_EQ(c.code, d->getErrorCode()) << c.query;
    ASSERT_TRUE(d->getErrorText());
    EXPECT_EQ(c.text, d->getErrorText()->narrow());
  }
}

TEST(ODownload, NoAnswerLeavesStatusZero) {
  // Nothing listens on this port, so no status arrives and the error code stays 0. The failure
  // shows only as the text "12029" and in the log, where \r\n appears escaped.
  std::string url = "http://127.0.0.1:" + std::to_string(nettest::closedPort()) + "/x";
  auto d = request(DOWNLOAD_VERB_GET, url, 0, 0);
  ASSERT_TRUE(d);
  d->join();
  EXPECT_EQ(0, d->getHttpStatus());
  EXPECT_EQ(0, d->getErrorCode());
  ASSERT_TRUE(d->getErrorText());
  EXPECT_EQ("12029", d->getErrorText()->narrow());
  EXPECT_NE(std::string::npos, net().log().find("ODownload Receive Failure error [A connection with the server could "
                                                "not be established\\r\\n] 12029"));
}

TEST(ODownload, CancelEndsAWaitingRequest) {
  net().serve("stall.bin", 1000);
  std::atomic<bool> cancel{false};
  // stall_head keeps the answer back, so the request is still open when cancel turns true; join
  // then returns with the text "12017".
  auto d = request(DOWNLOAD_VERB_GET, net().http("/files/stall.bin?stall_head=1"), 0, 0, [&] { return cancel.load(); });
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->isFinished());
  cancel = true;
  d->join();
  EXPECT_EQ(0, d->getHttpStatus());
  ASSERT_TRUE(d->getErrorText());
  EXPECT_EQ("12017", d->getErrorText()->narrow());
}

// A fetch refused because it would reach this machine says so, naming the URL
// that led there: a redirect's target (its query redacted) or the URL itself.
TEST(ODownload, AFetchThatLeadsToThisMachineSaysSo) {
  // Listening for the whole run, so no fixture server of a later test gets the port.
  int port = 0;
  int served = platformtest::bindLoopback(&port);
  ASSERT_EQ(listen(served, 8), 0);
  // The listener stays open, so the port cannot be reused. The cases reach it through a redirect
  // whose query holds a secret, through three redirects, and directly.
  OCurlTransfer::refuseOwnPort(port);
  const std::string own = "http://127.0.0.1:" + std::to_string(port) + "/service_stop";
  const std::string refused = " was refused: it leads to an address of this machine";
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {net().http("/redirect?to=" + own + "%3Ftoken%3DS3cret"), "The redirect to [" + own + "?[redacted]]" + refused},
      {net().http("/redirect?n=3&to=" + own), "The redirect to [" + own + "]" + refused},
      {own, "[" + own + "]" + refused},
  };
  for (const Case& c : cases) {
    auto d = request(DOWNLOAD_VERB_GET, c.url, 0, 0);
    ASSERT_TRUE(d) << c.url;
    d->join();
    EXPECT_EQ(0, d->getHttpStatus()) << c.url;
    // The refusal is recorded as receive error 12029 with status 0.
    EXPECT_EQ(12029u, d->getReceiveError()) << c.url;
    ASSERT_TRUE(d->getErrorText()) << c.url;
    EXPECT_EQ(c.text, d->getErrorText()->narrow()) << c.url;
    EXPECT_NE(std::string::npos, net().log().find("ODownload Receive Failure error [" + c.text + "] 12029")) << c.url;
  }
  // The secret from the redirect's query reached neither the error text nor the log.
  EXPECT_EQ(net().log().find("S3cret"), std::string::npos);
  pollfd p{served, POLLIN, 0};
  // poll returning 0 means no connection ever waited on the listener.
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the served port";
}

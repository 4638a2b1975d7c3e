// The request head and body as a handler sees them, through a real server.
#include "httpserverlib/ohttprequeststream.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "http_harness.h"

namespace {

using loopback::Client;
using loopback::Harness;
using loopback::Seen;

const std::string kOk = loopback::replyBytes(200, "ok");

TEST(OHttpRequestStreamTest, ParsesRequestLineAndHeaders) {
  struct Case {
    const char* name;
    std::string request;
    int32_t method;
    std::string uri;
    std::vector<std::string> lines;
    int64_t remaining;
  };
  const Case cases[] = {
      {"plain", "GET /version HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", HTTP_GET, "/version",
       {"GET /version HTTP/1.0", "Host: 127.0.0.1", "Accept: */*"}, -1},
      {"method ignores case", "get /x HTTP/1.0\r\n\r\n", HTTP_GET, "/x", {"get /x HTTP/1.0"}, -1},
      {"unknown method, later line tried", "PUT /x HTTP/1.0\r\nDELETE /y HTTP/1.0\r\nA: b\r\n\r\n", HTTP_DELETE,
       "/y", {"PUT /x HTTP/1.0", "DELETE /y HTTP/1.0", "A: b"}, -1},
      {"no method at all", "PUT /x HTTP/1.0\r\nA: b\r\n\r\n", HTTP_UNKNOWN, "", {"PUT /x HTTP/1.0", "A: b"}, -1},
      {"another version", "GET /x HTTP/1.1\r\n\r\n", HTTP_GET, "/x", {"GET /x HTTP/1.1"}, -1},
      {"other methods", "OPTIONS * HTTP/1.0\r\n\r\n", HTTP_OPTIONS, "*", {"OPTIONS * HTTP/1.0"}, -1},
      {"head", "HEAD /h HTTP/1.0\r\n\r\n", HTTP_HEAD, "/h", {"HEAD /h HTTP/1.0"}, -1},
      {"lines trimmed, LF alone ends a line", "  POST /t HTTP/1.0 \nA:\tb \n\n", HTTP_POST, "/t",
       {"POST /t HTTP/1.0", "A:\tb"}, -1},
      {"a zero byte ends the head", std::string("GET /z HTTP/1.0\r\nA: b") + '\0' + "C: d\r\n\r\n", HTTP_GET, "/z",
       {"GET /z HTTP/1.0"}, -1},
      {"content length", "POST /p HTTP/1.0\r\nContent-Length: 12\r\n\r\n", HTTP_POST, "/p",
       {"POST /p HTTP/1.0", "Content-Length: 12"}, 12},
      {"content length lower case", "POST /p HTTP/1.0\r\ncontent-length: 12\r\n\r\n", HTTP_POST, "/p",
       {"POST /p HTTP/1.0", "content-length: 12"}, 12},
      {"content length without blank", "POST /p HTTP/1.0\r\nContent-Length:12\r\n\r\n", HTTP_POST, "/p",
       {"POST /p HTTP/1.0", "Content-Length:12"}, 12},
      {"last content length wins", "POST /p HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", HTTP_POST,
       "/p", {"POST /p HTTP/1.0", "Content-Length: 5", "Content-Length: 7"}, 7},
      {"empty content length keeps the last", "POST /p HTTP/1.0\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n",
       HTTP_POST, "/p", {"POST /p HTTP/1.0", "Content-Length: 5", "Content-Length:"}, 5},
      {"unreadable content length", "POST /p HTTP/1.0\r\nContent-Length: 5\r\nContent-Length: abc\r\n\r\n",
       HTTP_POST, "/p", {"POST /p HTTP/1.0", "Content-Length: 5", "Content-Length: abc"}, -1},
  };
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness::Exchange x = harness.exchange(c.request);
    EXPECT_EQ(x.reply.bytes, kOk);
    EXPECT_TRUE(x.reply.cleanClose);
    EXPECT_EQ(x.seen.method, c.method);
    EXPECT_EQ(x.seen.uri, c.uri);
    EXPECT_EQ(x.seen.lines, c.lines);
    EXPECT_EQ(x.seen.remaining, c.remaining);
    EXPECT_FALSE(x.seen.refused);
  }
}

// Heads at a limit are read; one byte, line or value more is refused, and the
// reply still reaches a client that keeps sending.
TEST(OHttpRequestStreamTest, HeadLimits) {
  auto requestLine = [](size_t length) {
    std::string start = "GET /", end = " HTTP/1.0";
    return start + std::string(length - start.size() - end.size(), 'a') + end + "\r\n";
  };
  auto headerLine = [](size_t length) { return "X-Big: " + std::string(length - 7, 'b') + "\r\n"; };
  auto headerLines = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
    return lines;
  };
  using Refusal = OHttpRequestStream::Refusal;
  struct Case {
    const char* name;
    std::string request;
    Refusal refusal;
    int32_t status;
  };
  const Case cases[] = {
      {"request line at the limit", requestLine(OHttpRequestStream::kMaxRequestLine) + "\r\n", Refusal::kNone, 0},
      {"request line over the limit", requestLine(OHttpRequestStream::kMaxRequestLine + 1) + "\r\n",
       Refusal::kRequestLineTooLong, 414},
      {"header line at the limit", "GET / HTTP/1.0\r\n" + headerLine(OHttpRequestStream::kMaxHeaderLine) + "\r\n",
       Refusal::kNone, 0},
      {"header line over the limit",
       "GET / HTTP/1.0\r\n" + headerLine(OHttpRequestStream::kMaxHeaderLine + 1) + "\r\n",
       Refusal::kHeaderLineTooLong, 431},
      // A later line is a header line, whatever the first was.
      {"second line over the header limit",
       "PUT / HTTP/1.0\r\n" + headerLine(OHttpRequestStream::kMaxHeaderLine + 1) + "\r\n",
       Refusal::kHeaderLineTooLong, 431},
      {"header lines at the limit", "GET / HTTP/1.0\r\n" + headerLines(OHttpRequestStream::kMaxHeaderLines) + "\r\n",
       Refusal::kNone, 0},
      {"header lines over the limit",
       "GET / HTTP/1.0\r\n" + headerLines(OHttpRequestStream::kMaxHeaderLines + 1) + "\r\n",
       Refusal::kTooManyHeaderLines, 431},
      {"tab-separated request line", "GET\t/\tHTTP/1.0\r\n\r\n", Refusal::kBadRequestLine, 400},
      {"request line without a version", "GET /\r\n\r\n", Refusal::kBadRequestLine, 400},
      {"method alone", "GET\r\n\r\n", Refusal::kBadRequestLine, 400},
      {"two blanks", "GET  / HTTP/1.0\r\n\r\n", Refusal::kBadRequestLine, 400},
      {"a version that is none", "GET / HTTP/10\r\n\r\n", Refusal::kBadRequestLine, 400},
      {"body at the limit",
       "POST / HTTP/1.0\r\nContent-Length: 1048576\r\n\r\n" + std::string(OHttpRequestStream::kMaxBody, 'x'),
       Refusal::kNone, 0},
      {"body over the limit", "POST / HTTP/1.0\r\nContent-Length: 1048577\r\n\r\n" + std::string(70000, 'x'),
       Refusal::kBodyTooLarge, 413},
      {"body without a length over the limit",
       "POST / HTTP/1.0\r\n\r\n" + std::string(OHttpRequestStream::kMaxBody + 1, 'x'), Refusal::kBodyTooLarge, 413},
      {"huge body", "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999999\r\n\r\n", Refusal::kBodyTooLarge,
       413},
      {"negative body", "POST / HTTP/1.0\r\nContent-Length: -5\r\n\r\nabc", Refusal::kBadContentLength, 400},
      {"huge negative body", "POST / HTTP/1.0\r\nContent-Length: -99999999999\r\n\r\nabc",
       Refusal::kBadContentLength, 400},
  };
  Refusal refusal = Refusal::kNone;
  int32_t status = -1;
  Harness harness([&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    refusal = request.getRefusal();
    status = request.refusalStatus();
    h.record(loopback::seenOf(request));
    loopback::sendReply(response, 200, "ok");
  });
  ASSERT_TRUE(harness.running());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The client may still be sending when the reply comes.
    const std::string bytes = c.request + std::string(256 * 1024, 'z');
    Client::Reply reply;
    Seen seen;
    refusal = Refusal::kNone;
    status = -1;
    // A client whose first bytes come later than the server's first-data wait
    // is rightly served as a silent one (a stalled test thread on a loaded
    // machine): the handler then saw nothing at all, and the case is tried again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      size_t before = harness.seenCount();
      Client client(harness.port());
      ASSERT_TRUE(client.send(bytes.substr(0, 16)));
      std::thread sender([&] { client.send(bytes.substr(16)); });
      reply = client.readToClose();
      sender.join();
      seen = harness.waitSeen(before + 1);
      if (seen.refused || !seen.lines.empty()) break;
      EXPECT_TRUE(seen.timedOut) << "nothing read, yet no first-data wait ran out";
    }
    EXPECT_EQ(reply.bytes, kOk);
    EXPECT_TRUE(reply.cleanClose);
    EXPECT_EQ(refusal, c.refusal);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(seen.refused, c.refusal != Refusal::kNone);
    if (c.refusal != Refusal::kNone) {
      EXPECT_EQ(seen.method, HTTP_UNKNOWN);
      EXPECT_EQ(seen.uri, "");
      EXPECT_TRUE(seen.lines.empty());
      EXPECT_EQ(seen.remaining, -1);
    } else {
      EXPECT_NE(seen.method, HTTP_UNKNOWN);
      EXPECT_FALSE(seen.lines.empty());
    }
  }
}

TEST(OHttpRequestStreamTest, LogsEachLineOnceWithoutSecrets) {
  platformtest::LogCapture log;
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  Harness::Exchange x = harness.exchange(
      "GET /version HTTP/1.0\r\nCookie: session=secret-one\r\nauthorization: Bearer secret-two\r\n"
      "X-Visible: shown\r\n\r\n");
  ASSERT_EQ(x.reply.bytes, kOk);
  for (const char* line : {"Read Line: GET /version HTTP/1.0", "Read Line: Cookie: [redacted]",
                           "Read Line: authorization: [redacted]",
                           "Read Line: X-Visible: shown"}) {
    EXPECT_EQ(loopback::countLinesEndingWith(log.text(), line), 1) << line;
  }
  for (const std::string& line : loopback::logLines(log.text())) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    if (line.find("Read Line") != std::string::npos) {
      EXPECT_NE(line.find("OHttpRequestStream::readRequestHeaders"), std::string::npos) << line;
    }
  }
  // The handler still sees the values.
  EXPECT_EQ(x.seen.lines.at(1), "Cookie: session=secret-one");
}

TEST(OHttpRequestStreamTest, HeaderLookup) {
  struct Case {
    const char* name;
    std::string headers;
    const char* lookup;
    const char* value;  // null: no value
  };
  const Case cases[] = {
      {"trimmed value", "Origin:  abc  \r\n", "origin", "abc"},
      {"empty line skipped", "Origin:\r\nOrigin: later\r\n", "Origin", "later"},
      {"first with a value wins", "Origin: one\r\nOrigin: two\r\n", "Origin", "one"},
      {"longer name is another header", "Originator: x\r\n", "Origin", nullptr},
      {"missing", "A: b\r\n", "Origin", nullptr},
      {"empty name", "A: b\r\n", "", nullptr},
  };
  std::unique_ptr<OString> found;
  const char* lookup = nullptr;
  Harness harness([&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    OString name(lookup);
    found = request.getHeader(&name);
    h.record(loopback::seenOf(request));
    loopback::sendReply(response, 200, "ok");
  });
  ASSERT_TRUE(harness.running());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lookup = c.lookup;
    ASSERT_EQ(harness.exchange("GET / HTTP/1.0\r\n" + c.headers + "\r\n").reply.bytes, kOk);
    if (c.value == nullptr) {
      EXPECT_FALSE(found);
    } else {
      ASSERT_TRUE(found);
      EXPECT_EQ(found->narrow(), c.value);
    }
  }
}

TEST(OHttpRequestStreamTest, HostMustNameTheLoopback) {
  struct Case {
    std::string headers;
    bool loopback;
    bool named;  // with the machine's names below
  };
  const std::vector<std::string> names = {"box.example", "192.0.2.7", "[2001:db8::7]", ""};
  const Case cases[] = {
      {"", true, true},
      {"Host: 127.0.0.1\r\n", true, true},
      {"Host: 127.0.0.1:8080\r\n", true, true},
      {"host: LocalHost:1\r\n", true, true},
      {"Host: localhost:\r\n", true, true},
      {"Host: [::1]\r\n", true, true},
      {"Host: [::1]:80\r\n", true, true},
      {"Host: evil.example\r\n", false, false},
      {"Host: evil.example:80\r\n", false, false},
      {"Host: 127.0.0.1.evil.example\r\n", false, false},
      {"Host: localhost.evil.example\r\n", false, false},
      {"Host: 127.0.0.2\r\n", false, false},
      {"Host: localhost:80x\r\n", false, false},
      {"Host: [::1\r\n", false, false},
      {"Host: [::2]:80\r\n", false, false},
      {"Host:\r\n", false, false},
      {"Host: localhost\r\nHost: evil.example\r\n", false, false},
      // With the loopback lock off the machine's own names count too.
      {"Host: box.example:2080\r\n", false, true},
      {"Host: BOX.example\r\n", false, true},
      {"Host: 192.0.2.7\r\n", false, true},
      {"Host: [2001:db8::7]:80\r\n", false, true},
      {"Host: box.example.evil.example\r\n", false, false},
      {"Host: 192.0.2.8\r\n", false, false},
  };
  bool loopbackHost = false, namedHost = false;
  Harness harness([&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    loopbackHost = request.isHostLoopback();
    namedHost = request.isHostAllowed(names);
    h.record(loopback::seenOf(request));
    loopback::sendReply(response, 200, "ok");
  });
  ASSERT_TRUE(harness.running());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    ASSERT_EQ(harness.exchange("GET / HTTP/1.0\r\n" + c.headers + "\r\n").reply.bytes, kOk);
    EXPECT_EQ(loopbackHost, c.loopback);
    EXPECT_EQ(namedHost, c.named);
  }
}

TEST(OHttpRequestStreamTest, BodyStopsAtItsLength) {
  std::string sent5000;
  for (int i = 0; i < 5000; ++i) sent5000.push_back(static_cast<char>('a' + i % 26));
  struct Case {
    const char* name;
    std::string request;
    bool closeAfter;  // the client half-closes after its request
    std::string body;
  };
  const Case cases[] = {
      {"read line stops at the length", "POST /p HTTP/1.0\r\nContent-Length: 12\r\n\r\nhello world!EXTRA", false,
       "hello world!"},
      {"body across buffer refills",
       "POST /p HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" + sent5000 + "EXTRA", false, sent5000},
      {"no length: up to the close", "POST /p HTTP/1.0\r\n\r\nto the end", true, "to the end"},
      {"empty body", "POST /p HTTP/1.0\r\nContent-Length: 0\r\n\r\nEXTRA", false, ""},
  };
  Harness harness([](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    Seen seen = loopback::seenOf(request);
    auto body = request.readLine();
    seen.note = body ? body->narrow() : "";
    seen.remaining = request.getRemainingBody();
    seen.lines.push_back(std::to_string(request.available()));
    seen.lines.push_back(std::to_string(request.readByte()));
    h.record(seen);
    loopback::sendReply(response, 200, "ok");
  });
  ASSERT_TRUE(harness.running());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = harness.seenCount();
    Client client(harness.port());
    ASSERT_TRUE(client.send(c.request));
    if (c.closeAfter) client.shutdownWrite();
    Client::Reply reply = client.readToClose();
    Seen seen = harness.waitSeen(before + 1);
    EXPECT_EQ(reply.bytes, kOk);
    EXPECT_TRUE(reply.cleanClose);
    EXPECT_EQ(seen.note, c.body);
    if (!c.closeAfter) {
      EXPECT_EQ(seen.remaining, 0);
      EXPECT_EQ(seen.lines.at(seen.lines.size() - 2), "0");  // available
      EXPECT_EQ(seen.lines.back(), "0");                     // nothing past the body
    }
  }
}

TEST(OHttpRequestStreamTest, FirstDataWait) {
  Harness harness([&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    h.record(loopback::seenOf(request));
    loopback::sendReply(response, 200, "ok");
  });
  ASSERT_TRUE(harness.running());

  // A client that says nothing is answered after the wait, with no request.
  auto connected = std::chrono::steady_clock::now();
  Harness::Exchange silent = harness.exchange("", false);
  auto waited = std::chrono::steady_clock::now() - connected;
  EXPECT_EQ(silent.reply.bytes, kOk);
  EXPECT_TRUE(silent.reply.cleanClose);
  EXPECT_TRUE(silent.seen.timedOut);
  EXPECT_EQ(silent.seen.method, HTTP_UNKNOWN);
  EXPECT_TRUE(silent.seen.lines.empty());
  EXPECT_EQ(silent.seen.remaining, -1);
  EXPECT_GE(waited, std::chrono::milliseconds(OSocketInputStream::kFirstDataWaitMs - 10));

  // Once data has come, a pause longer than that wait does not end the head.
  size_t before = harness.seenCount();
  Client client(harness.port());
  ASSERT_TRUE(client.send("GET /slow HTTP/1.0\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * OSocketInputStream::kFirstDataWaitMs));
  ASSERT_TRUE(client.send("A: b\r\n\r\n"));
  EXPECT_EQ(client.readToClose().bytes, kOk);
  Seen slow = harness.waitSeen(before + 1);
  EXPECT_FALSE(slow.timedOut);
  EXPECT_EQ(slow.uri, "/slow");
  EXPECT_EQ(slow.lines, (std::vector<std::string>{"GET /slow HTTP/1.0", "A: b"}));
}

TEST(OHttpRequestStreamTest, ClosedClientEndsTheHead) {
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  Client client(harness.port());
  ASSERT_TRUE(client.send("GET /half HTTP/1.0\r\nA: b\r\n"));
  client.shutdownWrite();
  EXPECT_EQ(client.readToClose().bytes, kOk);
  Seen seen = harness.waitSeen(1);
  EXPECT_TRUE(seen.peerClosed);
  EXPECT_EQ(seen.uri, "/half");
  EXPECT_EQ(seen.lines.size(), 2u);
}

// A client that keeps trickling a head that never ends is cut off at the
// head deadline, though no single wait reaches the idle limit.
TEST(OHttpRequestStreamTest, HeadDeadline) {
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  Client client(harness.port());
  ASSERT_TRUE(client.send("GET /trickle HTTP/1.0\r\nX-Slow: "));
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * OHttpRequestStream::kRequestDeadlineMs);
  while (!client.readableNow() && std::chrono::steady_clock::now() < giveUp) {
    client.send("a");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(client.readToClose().bytes, kOk);
  Seen seen = harness.waitSeen(1);
  EXPECT_FALSE(seen.timedOut);
  EXPECT_FALSE(seen.peerClosed);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"GET /trickle HTTP/1.0"}));
}

}  // namespace

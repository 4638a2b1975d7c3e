// The accept loop and the connection's life, through raw loopback clients.
#include "httpserverlib/ohttpserver.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "debuglib/ologfile.h"
#include "http_harness.h"
#include "platformlib/odescriptorwait.h"

namespace {

using loopback::Client;
using loopback::Gate;
using loopback::Harness;
using loopback::Seen;

const std::string kOk = loopback::replyBytes(200, "ok");

TEST(OHttpServerTest, ReplyBytesArriveWholeThenTheClose) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  Harness harness([&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    h.record(loopback::seenOf(request));
    loopback::sendReply(response, request.getUri().narrow() == "/big" ? 200 : 404,
                        request.getUri().narrow() == "/big" ? big : "{\"status\":\"not found\"}");
  });
  ASSERT_TRUE(harness.running());
  Harness::Exchange small = harness.exchange("GET /nothing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(small.reply.bytes, "HTTP/1.0 404 Not Found\r\nContent-Length: 22\r\n\r\n{\"status\":\"not found\"}");
  EXPECT_TRUE(small.reply.cleanClose);
  Harness::Exchange large = harness.exchange("GET /big HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(large.reply.cleanClose);
  EXPECT_TRUE(large.reply.bytes == loopback::replyBytes(200, big)) << "reply of " << large.reply.bytes.size();
  EXPECT_EQ(large.seen.peer, "127.0.0.1");
}

TEST(OHttpServerTest, AcceptLoopLogsEachConnection) {
  platformtest::LogCapture log;
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(harness.exchange("GET / HTTP/1.0\r\n\r\n").reply.bytes, kOk);
  ASSERT_TRUE(harness.waitEvents("released", 3));
  harness.stop();
  for (const char* line : {"- Got Socket Connection ...", "- Create thread to handle socket",
                           "- Create thread to handle socket [Complete]"}) {
    EXPECT_EQ(loopback::countLinesEndingWith(log.text(), line), 3) << line;
  }
  EXPECT_GE(loopback::countLinesEndingWith(log.text(), "Waiting for connection ..."), 3);
  EXPECT_EQ(loopback::countLinesContaining(log.text(), "- Got Invalid Socket"), 0);
  for (const std::string& line : loopback::logLines(log.text())) {
    if (line.find("connection ...") != std::string::npos || line.find("- Got") != std::string::npos) {
      EXPECT_NE(line.find("'OHttpServer::run:"), std::string::npos) << line;
    }
  }
}

TEST(OHttpServerTest, StalledClientBesideALiveOne) {
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  Client silent(harness.port());   // sends nothing at all
  Client stalled(harness.port());  // stops in the middle of its head
  ASSERT_TRUE(stalled.send("GET /stalled HTTP/1.0\r\nA: "));
  Harness::Exchange live = harness.exchange("GET /live HTTP/1.0\r\n\r\n");
  EXPECT_EQ(live.reply.bytes, kOk);
  EXPECT_FALSE(stalled.readableNow());
  // The stalled head is finished by its client and answered too.
  ASSERT_TRUE(stalled.send("b\r\n\r\n"));
  EXPECT_EQ(stalled.readToClose().bytes, kOk);
  EXPECT_EQ(silent.readToClose().bytes, kOk);
  std::vector<std::string> uris;
  for (size_t i = 1; i <= 3; ++i) uris.push_back(harness.waitSeen(i).uri);
  std::sort(uris.begin(), uris.end());
  EXPECT_EQ(uris, (std::vector<std::string>{"", "/live", "/stalled"}));
}

// With room for one handler, the next connection is taken only after the
// first handler ended; every ended handler is released.
TEST(OHttpServerTest, HandlerLimitHoldsFurtherConnectionsBack) {
  Gate firstMayAnswer;
  Harness harness(
      [&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
        request.readRequestHeaders();
        h.record(loopback::seenOf(request));
        if (request.getUri().narrow() == "/first") firstMayAnswer.wait();
        loopback::sendReply(response, 200, "ok");
        h.record("answered " + request.getUri().narrow());
      },
      1);
  ASSERT_TRUE(harness.running());
  Client first(harness.port());
  ASSERT_TRUE(first.send("GET /first HTTP/1.0\r\n\r\n"));
  ASSERT_EQ(harness.waitSeen(1).uri, "/first");
  Client second(harness.port());
  ASSERT_TRUE(second.send("GET /second HTTP/1.0\r\n\r\n"));
  firstMayAnswer.open();
  EXPECT_EQ(first.readToClose().bytes, kOk);
  EXPECT_EQ(second.readToClose().bytes, kOk);
  ASSERT_TRUE(harness.waitEvents("released", 2));
  std::vector<std::string> events = harness.events();
  auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
  ASSERT_EQ(harness.count("create"), 2);
  auto secondCreated = std::find(events.begin() + at("create") + 1, events.end(), "create") - events.begin();
  EXPECT_LT(at("answered /first"), secondCreated);
  EXPECT_LT(at("released"), secondCreated);
}

// Clients that trickle their bodies hold no handler: with more of them than
// there are handlers, other requests are answered while they still send.
TEST(OHttpServerTest, SlowBodiesDoNotStarveOtherRequests) {
  Harness harness([](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    std::string body;
    while (request.getMethod() == HTTP_POST && request.getRemainingBody() > 0) {
      body.push_back(static_cast<char>(request.readByte()));
    }
    h.record(loopback::seenOf(request));
    loopback::sendReply(response, 200, body.empty() ? "ok" : body);
  });
  ASSERT_TRUE(harness.running());
  std::vector<std::unique_ptr<Client>> slow;
  for (unsigned i = 0; i < OHttpServer::kDefaultHandlerLimit + 6; ++i) {
    slow.push_back(std::make_unique<Client>(harness.port()));
    ASSERT_TRUE(slow.back()->send("POST /slow HTTP/1.0\r\nContent-Length: 4\r\n\r\na"));
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(harness.exchange("GET /version HTTP/1.0\r\n\r\n").reply.bytes, kOk);
  }
  // Answered while every slow client is still short of its body.
  for (auto& client : slow) EXPECT_FALSE(client->readableNow());
  for (auto& client : slow) ASSERT_TRUE(client->send("bcd"));
  for (auto& client : slow) EXPECT_EQ(client->readToClose().bytes, loopback::replyBytes(200, "abcd"));
}

TEST(OHttpServerTest, ClientThatResetsBeforeItsReply) {
  Gate clientGone;
  Harness harness([&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
    request.readRequestHeaders();
    h.record(loopback::seenOf(request));
    if (request.getUri().narrow() == "/reset") {
      clientGone.wait();
      // The reset may still be on its way: a later write sees it.
      bool failed = false;
      for (int i = 0; i < 1000 && !failed; ++i) failed = !loopback::sendReply(response, 200, std::string(65536, 'r'));
      h.record(failed ? "write failed" : "write passed");
      return;
    }
    loopback::sendReply(response, 200, "ok");
  });
  ASSERT_TRUE(harness.running());
  {
    Client client(harness.port());
    ASSERT_TRUE(client.send("GET /reset HTTP/1.0\r\n\r\n"));
    ASSERT_EQ(harness.waitSeen(1).uri, "/reset");
    client.reset();
  }
  clientGone.open();
  ASSERT_TRUE(harness.waitEvents("released", 1));
  EXPECT_EQ(harness.count("write failed"), 1);
  // The server lives on and serves the next client.
  EXPECT_EQ(harness.exchange("GET /next HTTP/1.0\r\n\r\n").reply.bytes, kOk);
}

// The service's order: check the peer before reading anything, and answer a
// foreign one at once. The reply must survive the client's unread request.
// A refused peer (refused before anything is read) and a refused Host (refused
// once the head is in) are answered and closed by the accept loop: no handler
// is made for them, and nothing waits for the rest of what they send.
TEST(OHttpServerTest, RefusedConnectionsAreAnsweredByTheAcceptLoop) {
  const std::string forbidden = loopback::replyBytes(403, "{\"status\":\"forbidden\"}");
  platformtest::LogCapture log;
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  struct Case {
    const char* from;
    std::string head;
    bool served;
  } cases[] = {
      {"127.0.0.2", "POST /x HTTP/1.0\r\n", false},
      {"127.0.0.1", "POST /x HTTP/1.0\r\nHost: foreign.example\r\n", false},
      {"127.0.0.1", "POST /x HTTP/1.0\r\nHost: 127.0.0.1\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    int created = harness.count("create");
    Client client(harness.port(), c.from);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.head));
    // A body far larger than any socket buffer: a refusal must not wait for it.
    std::thread sender([&] { client.send("Content-Length: 1048576\r\n\r\n" + std::string(1048576, 'p')); });
    Client::Reply reply = client.readToClose();
    client.shutdownWrite();
    sender.join();
    if (c.served) {
      EXPECT_EQ(reply.bytes, kOk);
      EXPECT_EQ(harness.waitSeen(harness.seenCount()).method, HTTP_POST);
      EXPECT_EQ(harness.count("create"), created + 1);
    } else {
      EXPECT_EQ(reply.bytes, forbidden);
      EXPECT_EQ(harness.count("create"), created) << "no handler for a refused connection";
    }
  }
  harness.stop();
  EXPECT_EQ(loopback::countLinesEndingWith(log.text(), "Refused [1] connection(s): peer not served"), 1);
  EXPECT_EQ(loopback::countLinesEndingWith(log.text(), "Refused [1] connection(s): Host not served"), 1);
  EXPECT_EQ(loopback::countLinesEndingWith(log.text(), "- Got Socket Connection ..."), 1) << "only the served one";
}

// A flood of refused connections beside served requests: every served request
// is answered, no handler is spent on the flood, and its log is a line a
// second per cause with the count, however many connections came.
TEST(OHttpServerTest, AFloodOfRefusedConnectionsCostsALineASecond) {
  platformtest::LogCapture log;
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  const auto began = std::chrono::steady_clock::now();
  constexpr int kFlood = 3000;
  std::atomic<int> refused{0};
  std::thread flood([&] {
    for (int i = 0; i < kFlood; ++i) {
      Client client(harness.port(), i % 2 == 0 ? "127.0.0.2" : "127.0.0.1");
      if (i % 2 == 1) client.send("GET / HTTP/1.0\r\nHost: foreign.example\r\n\r\n");
      if (client.readToClose().bytes.find(" 403 ") != std::string::npos) ++refused;
    }
  });
  int served = 0;
  for (int i = 0; i < 50; ++i) served += harness.exchange("GET / HTTP/1.0\r\n\r\n").reply.bytes == kOk ? 1 : 0;
  flood.join();
  harness.stop();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(served, 50);
  EXPECT_EQ(refused.load(), kFlood);
  EXPECT_EQ(harness.count("create"), 50);
  for (const std::string cause : {"peer not served", "Host not served"}) {
    int lines = 0;
    long counted = 0;
    for (const std::string& line : loopback::logLines(log.text())) {
      size_t at = line.find("Refused [");
      if (at == std::string::npos || line.find("): " + cause) == std::string::npos) continue;
      ++lines;
      counted += std::stol(line.substr(at + 9));
    }
    EXPECT_EQ(counted, kFlood / 2) << cause;
    // One at the first refusal, then at most one a second, and the rest at the stop.
    EXPECT_LE(lines, seconds + 3) << cause;
  }
}

// The processor time the threads of this process with one of these names have used, in ns.
int64_t threadsProcessorNs(const std::vector<std::string>& names) {
  int64_t total = 0;
  std::error_code ignored;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ignored)) {
    std::ifstream commFile(task.path() / "comm");
    std::string comm;
    std::getline(commFile, comm);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    std::ifstream stat(task.path() / "schedstat");
    int64_t ran = 0;
    if (stat >> ran) total += ran;
  }
  return total;
}

// A sustained flood of refused connections: the accept loop and the refusal
// answerer, real-time here, take at most a quarter of one processor in all,
// and the served requests beside the flood are all answered.
TEST(OHttpServerTest, AFloodOfRefusedConnectionsTakesAQuarterOfAProcessorAtMost) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may take the real-time class";
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  const std::vector<std::string> names = {OHttpServer::kThreadName.narrow(), ORefusalAnswerer::kThreadName.narrow()};
  const int64_t before = threadsProcessorNs(names);
  const auto began = std::chrono::steady_clock::now();
  std::atomic<bool> flooding{true};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < 4; ++i) {
    flood.emplace_back([&] {
      // Bounded: a count and a time, whichever ends first.
      for (int n = 0; n < 200000 && flooding.load(); ++n) {
        Client client(harness.port(), "127.0.0.2");
        if (n % 2 == 0) client.send("GET / HTTP/1.0\r\n");
        if (client.readToClose().bytes.find(" 403 ") != std::string::npos) ++refused;
      }
    });
  }
  // The user asks now and then meanwhile (a page, not a load test).
  int served = 0, asked = 0;
  while (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1500)) {
    ++asked;
    served += harness.exchange("GET / HTTP/1.0\r\n\r\n").reply.bytes == kOk ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int64_t used = threadsProcessorNs(names) - before;
  const int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began).count();
  flooding = false;
  for (auto& t : flood) t.join();
  EXPECT_EQ(served, asked);
  EXPECT_GT(refused.load(), 0);
  // A quarter, and one burst with a turn's overshoot.
  EXPECT_LE(used, wall / 4 + OHttpServer::kRealTimeBurstUs * 1000 + 5000000)
      << "the loop and the answerer used " << used / 1e6 << " ms in " << wall / 1e6 << " ms";
}

// A body the factory refuses from its head is never read: the handler gets the
// head alone and answers at once; the close reads nothing of what the client
// still sends, and the reply goes out before it. A body it wants is read whole.
TEST(OHttpServerTest, ARefusedBodyIsNeverRead) {
  const std::string forbidden = loopback::replyBytes(403, "refused");
  Harness harness(
      [&](Harness& h, OHttpRequestStream& request, OHttpResponseStream* response) {
        // What the accept loop took from the connection before this handler ran.
        const size_t gathered = request.socket()->takenAhead().size();
        request.readRequestHeaders();
        Seen seen = loopback::seenOf(request);
        seen.note = std::to_string(gathered);
        h.record(seen);
        if (seen.uri == "/refused") {
          loopback::sendReply(response, 403, "refused");
          return;
        }
        std::string body;
        uint8_t block[65536];
        for (int n; (n = request.read(block, sizeof block)) > 0;) body.append(reinterpret_cast<char*>(block), n);
        loopback::sendReply(response, 200, std::to_string(body.size()));
      },
      OHttpServer::kDefaultHandlerLimit,
      [](std::string_view head) { return head.find("/refused") == std::string_view::npos; });
  ASSERT_TRUE(harness.running());
  const std::string body(OHttpRequestStream::kMaxBody, 'p');
  for (const std::string path : {"/refused", "/wanted"}) {
    SCOPED_TRACE(path);
    const std::string head =
        "POST " + path + " HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    size_t before = harness.seenCount();
    Client client(harness.port());
    ASSERT_TRUE(client.connected());
    // The head goes out at once, so that a slow thread start is not taken for a silent client.
    ASSERT_TRUE(client.send(head));
    std::thread sender([&] { client.send(body); });
    Client::Reply reply = client.readToClose();
    sender.join();
    Seen seen = harness.waitSeen(before + 1);
    EXPECT_EQ(seen.uri, path);
    if (path == "/refused") {
      EXPECT_EQ(reply.bytes, forbidden);
      EXPECT_EQ(seen.note, std::to_string(head.size())) << "bytes taken before the handler";
    } else {
      EXPECT_EQ(reply.bytes, loopback::replyBytes(200, std::to_string(body.size())));
      EXPECT_EQ(seen.note, std::to_string(head.size() + body.size()));
    }
  }
}

namespace {

// The descriptors of this process that name "/" without opening it: the
// server's reserve for its accept.
std::vector<int> rootDescriptors() {
  std::vector<int> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(entry.path(), ec) == "/") found.push_back(std::stoi(entry.path().filename()));
  }
  return found;
}

}  // namespace

// Out of descriptors: the server's reserve takes the connection that finds
// none, and is taken again once descriptors are free; when even the reserve
// cannot serve, each failed accept is followed by a pause, the run is logged
// once with its cause and its length, and the waiting connection is served
// once descriptors are free again.
TEST(OHttpServerTest, AShortageIsServedFromTheReserveAndALongerOnePausesAndRecovers) {
  platformtest::LogCapture log;
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  // Two whole exchanges first: the server thread is past its start, and the
  // sanitizer runtime (whose type checks need descriptors of their own) has
  // seen this path before the descriptors run out. The server deletes its
  // handlers in turn, so once the second is released the first is all gone.
  for (const char* uri : {"/first", "/second"}) {
    ASSERT_EQ(harness.exchange(std::string("GET ") + uri + " HTTP/1.0\r\n\r\n").reply.bytes, kOk);
  }
  ASSERT_TRUE(harness.waitEvents("released", 2));
  auto reserveFull = [] { return rootDescriptors().size() >= static_cast<size_t>(OHttpServer::kReservedDescriptors); };
  ASSERT_TRUE(platformtest::waitUntil(reserveFull));
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  auto withLimit = [&](rlim_t most) {
    rlimit lowered = saved;
    lowered.rlim_cur = most;
    return setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  };
  auto failedLines = [&] { return loopback::countLinesContaining(log.text(), "- Got Invalid Socket: "); };
  // Takes every free descriptor below top; the first above it is not kept.
  auto fillBelow = [](int from, int top, std::vector<int>* fillers) {
    for (;;) {
      int fd = fcntl(from, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return false;
      if (fd >= top) {
        close(fd);
        return true;
      }
      fillers->push_back(fd);
    }
  };
  auto reserved = [&](bool lowest) {
    std::vector<int> fds = rootDescriptors();
    return fds.empty() ? -1 : lowest ? *std::min_element(fds.begin(), fds.end()) : *std::max_element(fds.begin(), fds.end());
  };

  // Every descriptor up to the reserve's highest taken and the limit just above it: the accept finds
  // none, and the reserve serves the connection.
  uint64_t before = ODescriptorWait::shortages();
  {
    Client client(Client::Unconnected{});
    ASSERT_TRUE(client.connected());
    int highest = reserved(false);
    std::vector<int> fillers;
    ASSERT_TRUE(fillBelow(client.fd(), highest + 1, &fillers));
    ASSERT_TRUE(withLimit(static_cast<rlim_t>(highest + 1)));
    bool sent = client.connect(harness.port()) && client.send("GET /reserved HTTP/1.0\r\n\r\n");
    std::string reply = client.readToClose().bytes;
    ASSERT_TRUE(withLimit(saved.rlim_cur));
    for (int fd : fillers) close(fd);
    ASSERT_TRUE(sent);
    EXPECT_EQ(reply, kOk);
  }
  EXPECT_EQ(harness.waitSeen(3).uri, "/reserved");
  EXPECT_GT(ODescriptorWait::shortages(), before);
  EXPECT_EQ(failedLines(), 0);
  EXPECT_TRUE(platformtest::waitUntil(reserveFull));

  // No descriptor below the reserve's lowest is free and the limit is that one: the reserve given back
  // helps nobody, and every accept fails until the limit is raised again.
  int lowestReserved = reserved(true);
  Client client(Client::Unconnected{});
  ASSERT_TRUE(client.connected());
  std::vector<int> fillers;
  ASSERT_TRUE(fillBelow(client.fd(), lowestReserved, &fillers));
  uint64_t mark = ODescriptorWait::shortages();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(withLimit(static_cast<rlim_t>(lowestReserved)));
  bool sent = client.connect(harness.port()) && client.send("GET /later HTTP/1.0\r\n\r\n");
  bool failedThrice = platformtest::waitUntil([&] { return ODescriptorWait::shortages() >= mark + 3; });
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(withLimit(saved.rlim_cur));
  for (int fd : fillers) close(fd);
  ASSERT_TRUE(sent);
  ASSERT_TRUE(failedThrice);
  // Three failures hold at least two pauses between them.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2 * OHttpServer::kAcceptRetryMs - 10));
  EXPECT_EQ(client.readToClose().bytes, kOk);
  EXPECT_EQ(harness.waitSeen(4).uri, "/later");
  harness.stop();
  std::string text = log.text();
  EXPECT_EQ(failedLines(), 1) << text;
  EXPECT_NE(text.find("- Got Invalid Socket: accept: Too many open files"), std::string::npos) << text;
  size_t again = text.find("- Accepting again after [");
  ASSERT_NE(again, std::string::npos) << text;
  EXPECT_GE(std::atoi(text.c_str() + again + 25), 3) << text.substr(again, 60);
}

TEST(OHttpServerTest, StopIsPromptAndEndsOpenConnections) {
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  Client stalled(harness.port());
  ASSERT_TRUE(stalled.send("GET /stalled HTTP/1.0\r\nA: "));
  ASSERT_TRUE(harness.waitEvents("create", 1));
  OHttpServer* server = harness.server();
  server->stop();
  EXPECT_TRUE(server->isFinished());
  EXPECT_EQ(harness.count("released"), 1);
  stalled.readToClose();  // ended, with or without a reply
  // The listener is gone with the server.
  harness.stop();
  Client late(harness.port());
  EXPECT_FALSE(late.connected());
}

// A stop while many requests are still coming in: their connections close at
// once (nothing was promised to them), the stop does not wait on their
// clients, and none of them reaches a handler afterwards.
TEST(OHttpServerTest, StopWithHalfSentRequestsIsPromptAndServesNothingAfter) {
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  std::vector<std::unique_ptr<Client>> halfSent;
  for (int i = 0; i < 30; ++i) {
    halfSent.push_back(std::make_unique<Client>(harness.port()));
    ASSERT_TRUE(halfSent.back()->send("GET /half" + std::to_string(i) + " HTTP/1.0\r\nA: "));
  }
  // Accepted after all of them: once it is answered, they are all being gathered.
  ASSERT_EQ(harness.exchange("GET /probe HTTP/1.0\r\n\r\n").reply.bytes, kOk);
  auto start = std::chrono::steady_clock::now();
  harness.server()->stop();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(harness.server()->isFinished());
  // Lingering on each of them for its rest took a second apiece.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  for (auto& client : halfSent) {
    client->send("b\r\n\r\n");  // may fail: the connection is gone
    client->readToClose();
  }
  harness.stop();
  EXPECT_EQ(harness.count("create"), 1);
}

// Heads of many requests at once: each head's lines are in the log whole, in
// order and together, and their secrets and overlong text are not.
TEST(OHttpServerTest, HeadLinesStayTogetherInTheLogUnderConcurrentRequests) {
  TovTestRoot root;
  const std::string folder = root.file("logs");
  std::filesystem::create_directories(folder);
  OLogFiles& files = OLogFiles::instance();
  const OString oldFolder = files.folder();
  const bool oldDaily = files.daily();
  files.closeAll();
  files.configure(OString(folder), false);
  OString main("main");
  OLOG_AT(&main, "F", "the first log is the default log");

  constexpr int kClients = 16, kHeaders = 11;
  Harness harness(loopback::readAndAnswer);
  ASSERT_TRUE(harness.running());
  auto headOf = [](int c) {
    std::string head = "GET /c" + std::to_string(c) + "?token=s3cret HTTP/1.0\r\n";
    for (int h = 0; h < kHeaders; ++h) head += "X-Line-" + std::to_string(h) + ": client " + std::to_string(c) + "\r\n";
    return head + "X-Api-Key: s3cret\r\nCookie: s3cret\r\nX-Long: " + std::string(2000, 'v') + "\r\n\r\n";
  };
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client(harness.port());
      client.send(headOf(c));
      replies[c] = client.readToClose().bytes;
    });
  }
  for (auto& t : clients) t.join();
  harness.stop();
  std::string text = TovTestRoot::read(folder + "/zx.main.log.log");
  files.closeAll();
  files.configure(oldFolder, oldDaily);

  for (int c = 0; c < kClients; ++c) EXPECT_EQ(replies[c], kOk) << c;
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  std::vector<std::string> lines = loopback::logLines(text);
  for (int c = 0; c < kClients; ++c) {
    std::vector<std::string> expected = {"Read Line: GET /c" + std::to_string(c) + "?[redacted] HTTP/1.0"};
    for (int h = 0; h < kHeaders; ++h) {
      expected.push_back("Read Line: X-Line-" + std::to_string(h) + ": client " + std::to_string(c));
    }
    expected.push_back("Read Line: X-Api-Key: [redacted]");
    expected.push_back("Read Line: Cookie: [redacted]");
    expected.push_back("Read Line: X-Long: " + std::string(1024 - 8, 'v') + "... [2008 bytes]");
    auto first = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() >= expected[0].size() && line.compare(line.size() - expected[0].size(), std::string::npos, expected[0]) == 0;
    });
    ASSERT_NE(first, lines.end()) << c;
    ASSERT_GE(static_cast<size_t>(lines.end() - first), expected.size()) << c;
    for (size_t i = 0; i < expected.size(); ++i) {
      const std::string& line = first[static_cast<long>(i)];
      EXPECT_EQ(line.rfind("[", 0), 0u) << line;
      EXPECT_GE(line.size(), expected[i].size());
      EXPECT_EQ(line.substr(line.size() - std::min(line.size(), expected[i].size())), expected[i]) << c << " " << i;
    }
  }
}

}  // namespace

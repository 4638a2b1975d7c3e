// The answerer of refused connections, over real loopback connections: what
// it takes is answered and closed, and what it cannot take is left to the
// caller untouched.
#include "httpserverlib/orefusalanswerer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "httpserverlib/osocket.h"
#include "httpserverlib/tests/loopback_client.h"

namespace {

using loopback::Client;

const std::string kReply = "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n";

struct Connections {
  explicit Connections(size_t count) {
    listener = OSocket::listen("127.0.0.1", 0, OSocket::kMaxBacklog);
    for (size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<Client>(listener->localPort()));
      OClientSocket::AcceptResult result;
      std::shared_ptr<OClientSocket> accepted;
      for (int tries = 0; !accepted && tries < 30000; ++tries) {
        accepted = OClientSocket::accept(*listener, &result);
        if (!accepted) listener->waitReadable(1);
      }
      served.push_back(std::move(accepted));
    }
  }
  std::unique_ptr<OSocket> listener;
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::shared_ptr<OClientSocket>> served;
};

// Offered while it runs, or answered by the caller when it is full (as the
// accept loop does): every client gets the whole reply, then the close.
TEST(ORefusalAnswererTest, EveryConnectionIsAnsweredAndClosedWhetherTakenOrNot) {
  Connections c(300);
  ASSERT_EQ(c.served.size(), 300u);
  auto answerer = OThread::make<ORefusalAnswerer>();
  ASSERT_TRUE(answerer->begin());
  size_t taken = 0;
  for (auto& socket : c.served) {
    ASSERT_TRUE(socket);
    if (answerer->offer(socket, &kReply)) {
      EXPECT_FALSE(socket) << "a taken connection is the answerer's";
      ++taken;
    } else {
      ASSERT_TRUE(socket) << "one not taken is left to the caller";
      ORefusalAnswerer::answer(*socket, kReply);
      socket.reset();
    }
  }
  EXPECT_GT(taken, 0u);
  for (auto& client : c.clients) {
    Client::Reply reply = client->readToClose();
    EXPECT_EQ(reply.bytes, kReply);
    EXPECT_TRUE(reply.cleanClose);
  }
  answerer->end();
  // Ended, it takes nothing more.
  Connections after(1);
  ASSERT_TRUE(after.served[0]);
  EXPECT_FALSE(answerer->offer(after.served[0], &kReply));
  EXPECT_TRUE(after.served[0]);
}

// Without its thread (never begun, or one the system would not give) it
// takes nothing, and the caller keeps the connection.
TEST(ORefusalAnswererTest, WithoutItsThreadNothingIsTaken) {
  Connections c(2);
  auto idle = OThread::make<ORefusalAnswerer>();
  EXPECT_FALSE(idle->offer(c.served[0], &kReply));
  EXPECT_TRUE(c.served[0]);
  OThread::failStarts(ORefusalAnswerer::kThreadName, 1);
  auto failed = OThread::make<ORefusalAnswerer>();
  EXPECT_FALSE(failed->begin());
  EXPECT_FALSE(failed->offer(c.served[1], &kReply));
  EXPECT_TRUE(c.served[1]);
  failed->end();
  OThread::failStarts(ORefusalAnswerer::kThreadName, 0);
}

// What still waits when it ends is answered before end() returns.
TEST(ORefusalAnswererTest, EndAnswersWhatStillWaits) {
  Connections c(50);
  auto answerer = OThread::make<ORefusalAnswerer>();
  ASSERT_TRUE(answerer->begin());
  for (auto& socket : c.served) {
    if (!answerer->offer(socket, &kReply)) ORefusalAnswerer::answer(*socket, kReply);
  }
  c.served.clear();
  answerer->end();
  for (auto& client : c.clients) EXPECT_EQ(client->readToClose().bytes, kReply);
}

}  // namespace

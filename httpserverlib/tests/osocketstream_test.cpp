#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/osocket.h"
#include "httpserverlib/osocketinputstream.h"
#include "httpserverlib/osocketoutputstream.h"
#include "loopback_client.h"

namespace {

// One accepted connection: the raw client and the server's side of it.
struct Connection {
  std::unique_ptr<OSocket> listener = OSocket::listen("127.0.0.1", 0, 4);
  std::unique_ptr<loopback::Client> client;
  std::shared_ptr<OClientSocket> server;

  explicit Connection(const char* from = nullptr) {
    if (!listener) return;
    client = std::make_unique<loopback::Client>(listener->localPort(), from);
    listener->waitReadable(loopback::kGenerousMs);
    OClientSocket::AcceptResult result;
    server = OClientSocket::accept(*listener, &result);
  }
};

TEST(OSocketTest, AcceptReportsNothingPendingAndThePeerAddress) {
  auto listener = OSocket::listen("127.0.0.1", 0, 4);
  ASSERT_TRUE(listener);
  EXPECT_GT(listener->localPort(), 0);
  OClientSocket::AcceptResult result = OClientSocket::AcceptResult::kAccepted;
  EXPECT_FALSE(OClientSocket::accept(*listener, &result));
  EXPECT_EQ(result, OClientSocket::AcceptResult::kNothingPending);

  for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
    Connection c(from);
    ASSERT_TRUE(c.server) << from;
    EXPECT_EQ(c.server->getPeerAddress()->narrow(), from);
  }
  OClientSocket none(-1, 0u, 0);
  EXPECT_FALSE(none.getPeerAddress());
}

TEST(OSocketTest, ListenRefusesBadArguments) {
  EXPECT_FALSE(OSocket::listen("not an address", 0, 4));
  EXPECT_FALSE(OSocket::listen("127.0.0.1", 70000, 4));
  auto taken = OSocket::listen("127.0.0.1", 0, 4);
  ASSERT_TRUE(taken);
  int error = 0;
  EXPECT_FALSE(OSocket::listen("127.0.0.1", taken->localPort(), 4, &error));
  EXPECT_EQ(error, EADDRINUSE);
}

// [::1] is a listener of its own beside 127.0.0.1 on the same port; its
// peers are named in IPv6 text.
TEST(OSocketTest, ListensOnIpv6LoopbackBesideIpv4) {
  auto four = OSocket::listen("127.0.0.1", 0, 4);
  ASSERT_TRUE(four);
  int error = 0;
  auto six = OSocket::listen("::1", four->localPort(), 4, &error);
  if (!six && (error == EADDRNOTAVAIL || error == EAFNOSUPPORT)) GTEST_SKIP() << "no IPv6 loopback here";
  ASSERT_TRUE(six) << error;
  EXPECT_EQ(six->localPort(), four->localPort());
  EXPECT_FALSE(OSocket::listen("::1", four->localPort(), 4, &error));
  EXPECT_EQ(error, EADDRINUSE);

  int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(static_cast<uint16_t>(six->localPort()));
  to.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(six->waitReadable(loopback::kGenerousMs));
  OClientSocket::AcceptResult result;
  auto accepted = OClientSocket::accept(*six, &result);
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(accepted->isIpv6());
  EXPECT_EQ(accepted->getPeerAddress()->narrow(), "::1");
  ::close(client);
}

TEST(OSocketStreamTest, FixedWidthValuesInBothByteOrders) {
  const std::string littleBytes("\xA5\x02\x01\x06\x05\x04\x03\x0E\x0D\x0C\x0B\x0A\x09\x08\x07", 15);
  const std::string bigBytes("\xA5\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E", 15);
  for (int32_t bigEndian : {0, 1}) {
    Connection c;
    ASSERT_TRUE(c.server);
    {
      OSocketOutputStream out(std::move(c.server));
      out.setBigEndian(bigEndian);
      out.writeByte(0xA5);
      out.writeShort(0x0102);
      out.writeInt(0x03040506);
      out.writeLong(0x0708090A0B0C0D0ELL);
    }
    EXPECT_EQ(c.client->readToClose().bytes, bigEndian == 1 ? bigBytes : littleBytes) << bigEndian;
  }
  for (int32_t bigEndian : {0, 1}) {
    Connection c;
    ASSERT_TRUE(c.server);
    ASSERT_TRUE(c.client->send(bigEndian == 1 ? bigBytes : littleBytes));
    c.client->shutdownWrite();
    OSocketInputStream in(c.server);
    in.setBigEndian(bigEndian);
    EXPECT_EQ(in.readByte(), 0xA5);
    EXPECT_EQ(in.readShort(), 0x0102);
    EXPECT_EQ(in.readInt(), 0x03040506);
    EXPECT_EQ(in.readLong(), 0x0708090A0B0C0D0ELL);
    EXPECT_EQ(in.readByte(), 0);  // the peer closed: end of data
    EXPECT_TRUE(in.isAtEnd());
    EXPECT_FALSE(in.isTimedOut());
  }
}

TEST(OSocketStreamTest, ReadsFarMoreThanOneBuffer) {
  Connection c;
  ASSERT_TRUE(c.server);
  std::string sent;
  for (int i = 0; i < 3 * 4096 + 77; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    c.client->send(sent);
    c.client->shutdownWrite();
  });
  OSocketInputStream in(c.server);
  std::string got;
  // Byte by byte over the first block boundaries, then in bulk.
  for (int i = 0; i < 5000; ++i) got.push_back(static_cast<char>(in.readByte()));
  uint8_t chunk[1000];
  for (int n; (n = in.read(chunk, sizeof chunk)) > 0;) got.append(reinterpret_cast<char*>(chunk), n);
  writer.join();
  EXPECT_EQ(got, sent);
}

TEST(OSocketStreamTest, SilenceWithinTheFirstDataWaitIsATimeOut) {
  Connection c;
  ASSERT_TRUE(c.server);
  OSocketInputStream in(c.server);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(in.available(), 0u);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(in.isTimedOut());
  EXPECT_FALSE(in.isDataSeen());
  EXPECT_GE(waited, std::chrono::milliseconds(OSocketInputStream::kFirstDataWaitMs - 10));
  // Data that comes later is no longer read.
  ASSERT_TRUE(c.client->send("late"));
  c.client->shutdownWrite();
  EXPECT_EQ(in.readByte(), 0);
}

TEST(OSocketStreamTest, WriteToAResetPeerFailsWithoutSignal) {
  Connection c;
  ASSERT_TRUE(c.server);
  c.client->reset();
  OSocketOutputStream out(c.server);
  std::string block(64 * 1024, 'x');
  int result = static_cast<int>(block.size());
  // The reset may still be on its way; a later write sees it.
  for (int i = 0; i < 1000 && result == static_cast<int>(block.size()); ++i) {
    result = out.write(reinterpret_cast<const uint8_t*>(block.data()), static_cast<int>(block.size()));
  }
  EXPECT_LT(result, static_cast<int>(block.size()));
}

}  // namespace

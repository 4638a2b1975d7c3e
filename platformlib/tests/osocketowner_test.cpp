// The owner of a loopback connection's client socket, from real connections:
// this process's own, a child's that runs as another account, and one whose
// client has already closed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platformlib/osocketowner.h"
#include "platformtest.h"

namespace {

// A listener on the loopback of the family (127.0.0.1 or ::1); -1 when there is none.
int listenOn(int family, sockaddr_storage* address, socklen_t* length) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *address = {};
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(address);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    *length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(address);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    *length = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(address), *length) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A client connected to the listener, and the listener's end of it; -1 where
// a step failed.
struct Connected {
  int client = -1;
  int accepted = -1;
};
Connected connectTo(int listener, int family, const sockaddr_storage& address, socklen_t length) {
  Connected c;
  c.client = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.client >= 0 && connect(c.client, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    c.accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  return c;
}

TEST(OSocketOwnerTest, OwnConnectionsOverIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    sockaddr_storage address;
    socklen_t length;
    int listener = listenOn(family, &address, &length);
    if (listener < 0) {
      ASSERT_EQ(family, AF_INET6) << "no IPv4 loopback";
      continue;  // a machine without ::1
    }
    auto [client, accepted] = connectTo(listener, family, address, length);
    ASSERT_GE(accepted, 0) << family;
    uid_t uid = 12345;
    EXPECT_TRUE(OSocketOwner::peerUid(accepted, &uid)) << family;
    EXPECT_EQ(uid, geteuid()) << family;

    // A client that closed keeps no owner: it must not read as root.
    close(client);
    EXPECT_FALSE(OSocketOwner::peerUid(accepted, &uid)) << family;
    close(accepted);
    close(listener);
  }
  uid_t uid;
  EXPECT_FALSE(OSocketOwner::peerUid(-1, &uid));
}

// Descriptors this process holds.
int openDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

// The accept loop asks for every connection of a flood: look-ups one after
// another keep giving each connection's own answer (one with an owner, one
// whose client has gone, in turn), hold one descriptor a thread at most,
// and a thread's goes with it.
TEST(OSocketOwnerTest, ManyLookUpsInTurnKeepTheirOwnAnswersAndNoDescriptors) {
  sockaddr_storage address;
  socklen_t length;
  int listener = listenOn(AF_INET, &address, &length);
  ASSERT_GE(listener, 0);
  auto [live, liveAccepted] = connectTo(listener, AF_INET, address, length);
  ASSERT_GE(liveAccepted, 0);
  auto [gone, goneAccepted] = connectTo(listener, AF_INET, address, length);
  ASSERT_GE(goneAccepted, 0);
  close(gone);

  auto askInTurn = [&](int times) {
    int wrong = 0;
    for (int i = 0; i < times; ++i) {
      uid_t uid = 12345;
      if (!OSocketOwner::peerUid(liveAccepted, &uid) || uid != geteuid()) ++wrong;
      if (OSocketOwner::peerUid(goneAccepted, &uid)) ++wrong;
    }
    return wrong;
  };
  uid_t uid;
  ASSERT_TRUE(OSocketOwner::peerUid(liveAccepted, &uid));  // this thread's channel is made
  const int before = openDescriptors();
  EXPECT_EQ(askInTurn(2000), 0);
  EXPECT_EQ(openDescriptors(), before);

  int wrongElsewhere = -1;
  std::thread other([&] { wrongElsewhere = askInTurn(100); });
  other.join();
  EXPECT_EQ(wrongElsewhere, 0);
  EXPECT_EQ(openDescriptors(), before) << "the other thread's channel outlived it";
  close(liveAccepted);
  close(goneAccepted);
  close(live);
  close(listener);
}

// A thread's first look-up made while the process has no descriptor left (a
// busy service): it waits for one instead of failing, which would refuse a
// served account's connection, and answers the owner once one is free.
TEST(OSocketOwnerTest, ALookUpWithoutAFreeDescriptorWaitsForOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks open descriptors: with every one taken they
  // report errors that are not there.
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  sockaddr_storage address;
  socklen_t length;
  int listener = listenOn(AF_INET, &address, &length);
  ASSERT_GE(listener, 0);
  auto [client, accepted] = connectTo(listener, AF_INET, address, length);
  ASSERT_GE(accepted, 0);
  platformtest::LogCapture log;
  platformtest::DescriptorsTaken taken;
  ASSERT_TRUE(taken.full());
  // A thread of its own: it has no diagnostics socket yet.
  auto owner = std::async(std::launch::async, [&] {
    uid_t uid = 12345;
    return OSocketOwner::peerUid(accepted, &uid) ? static_cast<int64_t>(uid) : -1;
  });
  EXPECT_TRUE(platformtest::waitUntil([&] { return log.contains("waits for a file descriptor: "); })) << log.text();
  EXPECT_EQ(owner.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  taken.release();
  EXPECT_EQ(owner.get(), static_cast<int64_t>(geteuid()));
  EXPECT_TRUE(log.contains("Too many open files")) << log.text();
  close(accepted);
  close(client);
  close(listener);
}

TEST(OSocketOwnerTest, ClientOfAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another account";
  const uid_t other = 54321;
  sockaddr_storage address;
  socklen_t length;
  int listener = listenOn(AF_INET, &address, &length);
  ASSERT_GE(listener, 0);
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = fork();
  if (child == 0) {
    close(hold[1]);
    if (setgid(other) != 0 || setuid(other) != 0) _exit(2);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) _exit(3);
    char c;
    (void)!read(hold[0], &c, 1);  // keeps the socket until the parent is done
    _exit(0);
  }
  close(hold[0]);
  pollfd p{listener, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  uid_t uid = 0;
  EXPECT_TRUE(OSocketOwner::peerUid(accepted, &uid));
  EXPECT_EQ(uid, other);
  close(hold[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(accepted);
  close(listener);
}

// One accepted connection of a batch look-up, by its ends as accept gave them.
struct Accepted {
  int fd = -1;
  OSocketOwner::Connection ends{};
};

Accepted acceptOne(int listener) {
  Accepted a;
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 60000) != 1) return a;
  socklen_t peerLength = sizeof a.ends.peer, ownLength = sizeof a.ends.own;
  a.fd = accept4(listener, reinterpret_cast<sockaddr*>(&a.ends.peer), &peerLength, SOCK_CLOEXEC);
  if (a.fd >= 0) getsockname(a.fd, reinterpret_cast<sockaddr*>(&a.ends.own), &ownLength);
  return a;
}

// The accept loop asks about a whole batch at once: each connection gets its
// own answer whatever its neighbours are (a live client of this account, one
// that has closed, an IPv4 client of a dual-stack listener, ends of no known
// family, a client of another account where root), over more connections
// than one request batch holds, and without a descriptor more.
TEST(OSocketOwnerTest, ABatchOfLookUpsGivesEachConnectionItsOwnAnswer) {
  enum Kind { kLive, kGone, kMapped, kUnknown, kOther };
  const bool root = geteuid() == 0;
  const uid_t other = 54321;
  sockaddr_storage four{}, dual{};
  socklen_t fourLength, dualLength;
  int listener = listenOn(AF_INET, &four, &fourLength);
  ASSERT_GE(listener, 0);
  listen(listener, 256);  // the other account's clients all fit in its backlog
  // A dual-stack listener sees an IPv4 client with mapped addresses.
  int dualListener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto& d = reinterpret_cast<sockaddr_in6&>(dual);
  d.sin6_family = AF_INET6;
  d.sin6_addr = in6addr_any;
  int off = 0;
  setsockopt(dualListener, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  dualLength = sizeof d;
  bool haveDual = bind(dualListener, reinterpret_cast<sockaddr*>(&dual), dualLength) == 0 &&
                  listen(dualListener, 256) == 0 &&
                  getsockname(dualListener, reinterpret_cast<sockaddr*>(&dual), &dualLength) == 0;
  sockaddr_in toDual{};
  toDual.sin_family = AF_INET;
  toDual.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  toDual.sin_port = d.sin6_port;

  // Another account's clients: a child that connects them and holds them until told.
  constexpr int kOthers = 20;
  int hold[2];
  ASSERT_EQ(pipe(hold), 0);
  pid_t child = -1;
  if (root) {
    child = fork();
    if (child == 0) {
      close(hold[1]);
      if (setgid(other) != 0 || setuid(other) != 0) _exit(2);
      for (int i = 0; i < kOthers; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&four), fourLength) != 0) _exit(3);
      }
      char c;
      (void)!read(hold[0], &c, 1);
      _exit(0);
    }
  }
  close(hold[0]);
  std::vector<Accepted> accepted;
  std::vector<Kind> kinds;
  std::vector<int> clients;
  for (int i = 0; i < (root ? kOthers : 0); ++i) {
    accepted.push_back(acceptOne(listener));
    kinds.push_back(kOther);
  }
  const Kind cycle[] = {kLive, kGone, kMapped, kLive, kUnknown, kGone};
  for (int i = 0; i < 150; ++i) {
    Kind kind = cycle[i % 6];
    if (kind == kMapped && !haveDual) kind = kLive;
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool toDualListener = kind == kMapped;
    ASSERT_EQ(connect(client, toDualListener ? reinterpret_cast<sockaddr*>(&toDual) : reinterpret_cast<sockaddr*>(&four),
                      toDualListener ? sizeof toDual : fourLength),
              0);
    Accepted a = acceptOne(toDualListener ? dualListener : listener);
    ASSERT_GE(a.fd, 0);
    if (kind == kGone) {
      close(client);
    } else {
      clients.push_back(client);
    }
    if (kind == kUnknown) a.ends.own.ss_family = AF_UNSPEC;
    accepted.push_back(a);
    kinds.push_back(kind);
  }
  // Mixed in turn: the batches' edges fall between kinds.
  std::vector<OSocketOwner::Connection> ends;
  for (const Accepted& a : accepted) ends.push_back(a.ends);
  if (root) {
    std::rotate(ends.begin(), ends.begin() + kOthers / 2, ends.end());
    std::rotate(kinds.begin(), kinds.begin() + kOthers / 2, kinds.end());
  }

  uid_t warm;
  OSocketOwner::peerUid(accepted.back().fd, &warm);  // this thread's channel is made
  const int before = openDescriptors();
  std::vector<uid_t> uids(ends.size(), 12345);
  std::unique_ptr<bool[]> found(new bool[ends.size()]);
  OSocketOwner::peerUids(ends.data(), ends.size(), uids.data(), found.get());
  EXPECT_EQ(openDescriptors(), before);
  for (size_t i = 0; i < ends.size(); ++i) {
    switch (kinds[i]) {
      case kLive:
      case kMapped:
        EXPECT_TRUE(found[i]) << i << " kind " << kinds[i];
        EXPECT_EQ(uids[i], geteuid()) << i << " kind " << kinds[i];
        break;
      case kOther:
        EXPECT_TRUE(found[i]) << i;
        EXPECT_EQ(uids[i], other) << i;
        break;
      case kGone:
      case kUnknown:
        EXPECT_FALSE(found[i]) << i << " kind " << kinds[i];
        break;
    }
  }
  close(hold[1]);
  if (child > 0) {
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const Accepted& a : accepted) close(a.fd);
  for (int c : clients) close(c);
  close(dualListener);
  close(listener);
}

// The owners of the listeners a loopback connection to a port could reach:
// one on 127.0.0.1, on ::1 or on every address counts; one on another
// loopback address does not; a port nobody listens on has none.
TEST(OSocketOwnerTest, ListenersThatTheLoopbackReaches) {
  sockaddr_storage address;
  socklen_t length;
  int four = listenOn(AF_INET, &address, &length);
  ASSERT_GE(four, 0);
  const uint16_t port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
  std::vector<uid_t> uids;
  ASSERT_TRUE(OSocketOwner::listenerUids(port, &uids));
  EXPECT_EQ(uids, std::vector<uid_t>{geteuid()});

  // [::1] on the same port is a second listener a connection may reach.
  int six = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 at{};
  at.sin6_family = AF_INET6;
  at.sin6_addr = in6addr_loopback;
  at.sin6_port = htons(port);
  int on = 1;
  setsockopt(six, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(six, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(six, 4) == 0) {
    ASSERT_TRUE(OSocketOwner::listenerUids(port, &uids));
    EXPECT_EQ(uids.size(), 2u);
  }
  close(six);
  close(four);
  ASSERT_TRUE(OSocketOwner::listenerUids(port, &uids));
  EXPECT_TRUE(uids.empty());

  // Another loopback address is not where 127.0.0.1 or localhost leads.
  int aside = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
  ASSERT_EQ(bind(aside, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  ASSERT_EQ(listen(aside, 4), 0);
  ASSERT_TRUE(OSocketOwner::listenerUids(port, &uids));
  EXPECT_TRUE(uids.empty());
  close(aside);
}

}  // namespace

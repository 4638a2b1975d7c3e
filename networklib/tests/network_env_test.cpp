// The global environment of the network tests.
#include <gtest/gtest.h>

#include "corelib/ologger.h"
#include "networklib/ohttpstream.h"
#include "networklib/onetworksession.h"
#include "networklib/onetworktools.h"
#include "network_fixture.h"

namespace nettest {

namespace {

Network* gNetwork = nullptr;
inline constexpr OString MAIN_LOG{u"main"};

class NetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gNetwork = new Network();
    Network& n = *gNetwork;
    n.testRoot = std::make_unique<TovTestRoot>();
    n.root = n.testRoot->path();
    n.files = n.root + "/files";
    std::string pki = n.root + "/pki";
    std::string state = n.root + "/var/lib/tov-platform";
    for (const auto& d : {n.files, pki, state, n.root + "/logs"}) std::filesystem::create_directories(d);
    makePki(pki, "trusted");
    makePki(pki, "foreign");
    n.testRoot->writeSettings("\"trust_anchors\": [\"" + pki + "/trusted-ca.pem\"]");

    OString logs(std::string_view(n.root + "/logs"));
    OLogger::initialise(&logs, false);
    OLOG(&MAIN_LOG, "network tests");
    n.logFile = n.root + "/logs/zx.main.log.log";

    ASSERT_TRUE(ONetworkTools::initialise());
    // A stalled transfer fails after 3 s here instead of 30 s. No test waits
    // for a connect timeout, and download threads run at a low priority: on a
    // busy machine their TLS handshake can take long, so its bound is generous.
    ONetworkTools::session()->setTimeouts(120, 3);

    n.plain = FixtureServer::start({"--root", n.files});
    n.tls = FixtureServer::start({"--root", n.files, "--cert", pki + "/trusted-server.pem", "--key",
                                  pki + "/trusted-server.key"});
    n.untrusted = FixtureServer::start({"--root", n.files, "--cert", pki + "/foreign-server.pem", "--key",
                                        pki + "/foreign-server.key"});
    ASSERT_TRUE(n.plain && n.tls && n.untrusted);
  }

  void TearDown() override {
    if (gNetwork == nullptr) return;
    gNetwork->plain.reset();
    gNetwork->tls.reset();
    gNetwork->untrusted.reset();
    OLogger::shutdown();
    gNetwork->testRoot.reset();
  }
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new NetworkEnvironment());

}  // namespace

Network& net() { return *gNetwork; }

std::string Network::requests(const std::string& token) const {
  OString url(std::string_view(http("/log?token=" + token)));
  auto stream = OHttpStream::open(&url, 0);
  if (!stream || !stream->sendRequest(nullptr, 0)) return {};
  return readAll(stream.get());
}

}  // namespace nettest

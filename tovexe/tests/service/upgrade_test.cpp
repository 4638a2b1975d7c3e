// Self-upgrade against a fixture update endpoint on 127.0.0.1 and a code-signing
// CA of the test's own: only the maker's intact installer runs, and only once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "networklib/onetworktools.h"
#include "networklib/tests/network_fixture.h"
#include "platformlib/osignedfile.h"
#include "platformlib/tests/platformtest.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"
#include "tovexe/src/service/upgradethread.h"

namespace {

using nettest::FixtureServer;
using nettest::waitUntil;

const std::string kChild = std::string(TOV_BINARY_DIR) + "/platformlib/tovtestchild";

// Fixture with a temporary root holding three folders: `pki` for certificates, `files` served over
// HTTPS by a local fixture server, and a state folder for the settings. Both leaf code-signing
// certificates chain to one test root, so only the publisher name tells the maker's signature from
// another's.
class UpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = root_.file("pki");
    files_ = root_.file("files");
    std::string state = root_.file("var/lib/tov-platform");
    // The folders must exist before openssl writes into `pki_` and before the server starts
    // serving `files_`.
    for (const auto& d : {pki_, files_, state}) std::filesystem::create_directories(d);
    makeCodeSigningPki();
    nettest::makePki(pki_, "tls");
    // The installer comes over TLS; the version document may come over either.
    server_ = FixtureServer::start({"--root", files_, "--cert", pki_ + "/tls-server.pem", "--key",
                                    pki_ + "/tls-server.key"});
    ASSERT_TRUE(server_);
    // Both roots are trust anchors: the code-signing root checks the installer's signature, and
    // the TLS CA checks the fixture server. `allow_loopback_fetch` is needed because the endpoint
    // is on 127.0.0.1.
    TovTestRoot::write(state + "/settings.json",
                       "{\"expected_publisher\": \"Kelo Test Maker\", \"trust_anchors\": [\"" + pki_ +
                           "/root.pem\", \"" + pki_ + "/tls-ca.pem\"], \"update_endpoint\": \"" +
                           server_->url("https", "/files/prodver.json") + "\", \"allow_loopback_fetch\": true}\n");
    ONetworkTools::initialise();
    Tovhost::state().version = OString("4.0.0.1");
    // The upgrade flags are static and shared by the whole process, so a run left over from an
    // earlier test would block the checks here.
    UpgradeThread::resetFlags();
  }
  void TearDown() override { UpgradeThread::resetFlags(); }

  void makeCodeSigningPki() {
    auto openssl = [&](const std::string& arguments) {
      // Runs inside `pki_`, so the relative key and certificate names land there. Output is
      // discarded; a failing command is named in the assertion message instead.
      ASSERT_EQ(nettest::run("cd '" + pki_ + "' && openssl " + arguments + " >/dev/null 2>&1"), 0) << arguments;
    };
    // Unencrypted P-256 keys (`-nodes`), so signing needs no passphrase.
    const std::string newKey = "req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    openssl(newKey + "-x509 -days 2 -keyout root.key -out root.pem -subj '/CN=Tov Upgrade Test Root' "
                     "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
    // Leaf extensions: not a CA, digitalSignature only, code-signing extended key usage.
    TovTestRoot::write(pki_ + "/code.ext",
                       "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    // Pre-incremented below, so the two leaves get serials 2 and 3.
    int serial = 1;
    // "maker" carries the CN that settings.json names as `expected_publisher`; "other" chains to
    // the same root under a different CN.
    for (const auto& [name, cn] : {std::pair<std::string, std::string>{"maker", "Kelo Test Maker"}, {"other", "Other Publisher"}}) {
      openssl(newKey + "-keyout " + name + ".key -out " + name + ".csr -subj '/CN=" + cn + "'");
      openssl("x509 -req -in " + name + ".csr -CA root.pem -CAkey root.key -set_serial " + std::to_string(++serial) +
              " -days 2 -extfile code.ext -out " + name + ".pem");
    }
  }

  // The installer the endpoint offers: the test child (it notes each run; its
  // version block says 4.1.2.3), as signed, offered as version at the URL's scheme.
  void offer(const std::string& signer, bool changedAfterSigning, const std::string& version = "4.1.2.3",
             const std::string& scheme = "https") {
    std::string installer = files_ + "/installer.exe";
    // Overwriting restarts each case from the unsigned test child, so no earlier signature or bit
    // flip carries over.
    std::filesystem::copy_file(kChild, installer, std::filesystem::copy_options::overwrite_existing);
    // An empty signer leaves the installer unsigned.
    if (!signer.empty()) {
      std::string error;
      ASSERT_TRUE(OSignedFile::sign(pki_ + "/" + signer + ".key", pki_ + "/" + signer + ".pem", "", installer, &error))
          << error;
    }
    if (changedAfterSigning) {
      std::string bytes = TovTestRoot::read(installer);
      // Flips the low bit of the middle byte after signing. For a 1000-byte file, byte 500
      // changes, so the contents no longer match the signature.
      bytes[bytes.size() / 2] ^= 1;
      TovTestRoot::write(installer, bytes);
    }
    // The version document names the offered version and the installer URL under the given scheme.
    TovTestRoot::write(files_ + "/prodver.json",
                       "{\"version\": \"" + version + "\", \"url\": \"" + server_->url(scheme, "/files/installer.exe") +
                           "\"}");
  }

  // Returns "" when nothing has run; each run of the test child adds to this file.
  std::string runs() const { return TovTestRoot::read(getFolderPath(FOLDER_GLOBAL)->narrow() + "/installer-runs"); }

  TovTestRoot root_;
  std::string pki_, files_;
  std::unique_ptr<FixtureServer> server_;
};

TEST_F(UpgradeTest, OnlyTheMakersIntactInstallerRunsAndOnlyOnce) {
  std::string folder = getFolderPath(FOLDER_UPGRADE)->narrow();
  // Three refusals: unsigned, signed by another publisher, and maker-signed but altered
  // afterwards.
  struct Case {
    const char* label;
    const char* signer;
    bool changed;
  } refused[] = {{"unsigned", "", false}, {"another publisher", "other", false}, {"changed after signing", "maker", true}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.label);
    // A refused run still marks the upgrade as run, which would stop the next case's check, so the
    // flags are cleared each time.
    UpgradeThread::resetFlags();
    offer(c.signer, c.changed);
    platformtest::LogCapture log;
    OOwnedThread<UpgradeThread> thread(0);
    thread.checkForUpgrade();
    // The check only fetches the file, so even refused installers become pending. They are turned
    // away when run.
    ASSERT_TRUE(UpgradeThread::isUpgradePending()) << log.text();
    thread.runUpgrade();
    EXPECT_TRUE(log.contains("Failed to Run Upgrader")) << log.text();
    // A failed run counts as a run.
    EXPECT_TRUE(UpgradeThread::hasUpgradeRun());
  }

  UpgradeThread::resetFlags();
  offer("maker", false);
  platformtest::LogCapture log;
  OOwnedThread<UpgradeThread> thread(0);
  thread.checkForUpgrade();
  ASSERT_TRUE(UpgradeThread::isUpgradePending()) << log.text();
  // Nobody but the service's account can reach or change the installer.
  struct stat st;
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits; 0700 means owner-only
  // access.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((folder + "/upgrade.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  thread.runUpgrade();
  EXPECT_TRUE(log.contains("Upgrader is running")) << log.text();
  // The installer runs as a separate process, so this polls until the file shows exactly one `/S`
  // line.
  EXPECT_TRUE(waitUntil([&] { return runs() == "/S\n"; })) << runs();
  // Once run, neither a check nor a run happens again in this process.
  thread.checkForUpgrade();
  thread.runUpgrade();
  EXPECT_FALSE(UpgradeThread::isUpgradePending());
  // Three refused cases plus one good run leave exactly one line.
  EXPECT_EQ(runs(), "/S\n") << "none of the refused installers ran, the good one once";
}

// A maker-signed installer that is not the one offered, or that comes over
// plain http, is refused with a log line; nothing is left to run.
TEST_F(UpgradeTest, InstallersOverHttpOfAnotherVersionOrOlderAreRefused) {
  std::string installer = getFolderPath(FOLDER_UPGRADE)->narrow() + "/upgrade.exe";
  struct Case {
    const char* label;
    const char* offered;
    const char* scheme;
    const char* own;
    const char* logLine;
  } cases[] = {
      {"over http", "4.1.2.3", "http", "4.0.0.1", "is not https"},
      {"version block differs from the offer", "4.0.0.2", "https", "4.0.0.1", "the installer is version [4.1.2.3]"},
      // The document lies about the version: the installer's own block is older than ours.
      {"older than the running version", "4.3", "https", "4.2", "the installer is version [4.1.2.3], not [4.3]"},
      {"offered older than the running version", "4.1.2.3", "https", "4.2", "Version the same"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpgradeThread::resetFlags();
    // The running version is set per case, before the check compares against it.
    Tovhost::state().version = OString(c.own);
    offer("maker", false, c.offered, c.scheme);
    platformtest::LogCapture log;
    OOwnedThread<UpgradeThread> thread(0);
    thread.checkForUpgrade();
    EXPECT_FALSE(UpgradeThread::isUpgradePending());
    EXPECT_TRUE(log.contains(c.logLine)) << log.text();
    // A refusal at check time leaves no file in the upgrade folder.
    EXPECT_FALSE(platformtest::exists(installer));
    thread.runUpgrade();
    // Running after a refused check starts nothing.
    EXPECT_EQ(runs(), "") << "nothing ran";
  }
}

}  // namespace

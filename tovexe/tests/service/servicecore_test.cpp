// Start-up history, shortcuts, modules and the online check, in process
// against a temporary root and fixture servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "formatlib/ojson.h"
#include "formatlib/ozip.h"
#include "networklib/onetworktools.h"
#include "networklib/tests/network_fixture.h"
#include "tovexe/src/process/database.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/src/service/onlinethread.h"
#include "tovexe/src/service/shortcuts.h"
#include "tovexe/src/process/startuphistory.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

using nettest::FixtureServer;
using nettest::waitUntil;

// Rows of a query, as "a|b|c;" lines.
std::string rows(Database* db, const char* sql, std::initializer_list<const char*> columns) {
  // The result document holds the rows as an array under "data". A missing value adds an empty
  // field, so each row keeps its column count.
  OString statement(sql), key("data");
  auto doc = db->executeForJson(&statement, {}, &key);
  std::string out;
  if (!doc->selectKey(&key)) return "<no data>";
  for (int i = 0; doc->selectIndex(i); ++i) {
    for (const char* column : columns) {
      OString name(column);
      auto value = doc->getString(&name);
      out += (value ? value->narrow() : "") + "|";
    }
    out += ";";
    // Return from the row to the array, or the next selectIndex would look inside the row.
    doc->selectParent();
  }
  return out;
}

class StartupHistoryTest : public ::testing::Test {
 protected:
  // The startup history database lives in the logs folder, so that folder must exist. The version
  // set here is what each row's TOVVERSION records.
  void SetUp() override {
    std::filesystem::create_directories(getFolderPath(FOLDER_LOGS)->narrow());
    Tovhost::state().version = OString("4.0.0.1");
  }
  // Drop the shared history handle so the next test opens its own under a new root.
  void TearDown() override { Tovhost::state().startupDatabase.reset(); }
  // Opens the history file directly, apart from the handle kept in Tovhost::state().
  std::unique_ptr<Database> reopen() {
    auto path = getFolderPath(FOLDER_LOGS);
    path->append(&STARTUP_FILE_NAME);
    return Database::open(path.get());
  }
  TovTestRoot root_;
};

TEST_F(StartupHistoryTest, TrimsToTheNewestRowsBeforeEachStart) {
  for (int i = 0; i < 40; ++i) {
    openStartupHistory();
    recordStartup(true, nullptr);
  }
  auto db = reopen();
  // Trimming happens before each insert. At the 40th start rows 1 to 39 exist, the newest 30 (10
  // to 39) are kept and 40 is added, which gives min 10, max 40, count 31.
  EXPECT_EQ(rows(db.get(), "SELECT MIN(ID) AS a, MAX(ID) AS b, COUNT(*) AS c FROM startups", {"a", "b", "c"}),
            "10|40|31|;");
  // A successful start stores RESULT 1, and null notes give an empty field.
  EXPECT_EQ(rows(db.get(), "SELECT RESULT AS r, TOVVERSION AS v, NOTES AS n FROM startups WHERE ID = 40", {"r", "v", "n"}),
            "1|4.0.0.1||;");
}

TEST_F(StartupHistoryTest, NotesAreBoundAndTheStopIsRecordedOnce) {
  openStartupHistory();
  // The apostrophe would break a query built from text. It comes back intact because the notes are
  // bound.
  OString notes("Cannot launch as administrator, TOV's already running");
  EXPECT_TRUE(recordStartup(false, &notes));
  recordShutdownAndClose();
  // Closing clears the shared handle, so a second stop does nothing, and a later recordStartup
  // reports failure instead of writing.
  EXPECT_FALSE(Tovhost::state().startupDatabase);
  recordShutdownAndClose();  // a second stop finds the history closed
  EXPECT_FALSE(recordStartup(true, nullptr));
  auto db = reopen();
  EXPECT_EQ(rows(db.get(), "SELECT NOTES AS n, SHUTDOWN IS NOT NULL AS s FROM startups", {"n", "s"}),
            "Cannot launch as administrator, TOV's already running|1|;");
}

// Rows for "abc" point at real files, a directory, a missing file, a FIFO, a relative path, a path
// through a linked parent folder and a symlink. Only the real files and the symlink itself may go.
TEST(ShortcutsTest, DeletesTheFilesOfOneChannelOrAll) {
  TovTestRoot root;
  std::string dir = root.file("links");
  std::filesystem::create_directories(dir + "/folder.lnk");
  OString path(root.file("shortcuts.dat"));
  Tovhost::state().shortcutDatabase = Database::open(&path);
  Database* db = Tovhost::state().shortcutDatabase.get();
  createShortcutsTable(db);
  OString insert("INSERT INTO shortcuts (CHANNEL_CODE, LOCATION) VALUES (?, ?)");
  struct Row {
    const char* code;
    const char* file;
  } table[] = {{"abc", "a1.lnk"}, {"abc", "folder.lnk"}, {"abc", "missing.lnk"}, {"abc", "a2.lnk"},
               {"ABC", "upper.lnk"}, {"xyz", "x.lnk"}};
  for (const Row& r : table) {
    std::string file = dir + "/" + r.file;
    // missing.lnk is never written, and folder.lnk already exists as a directory.
    if (std::string(r.file) != "missing.lnk" && std::string(r.file) != "folder.lnk") TovTestRoot::write(file, "x");
    db->execute(&insert, {r.code, file.c_str()});
  }
  // Rows that must delete nothing: a relative path (it would be taken from the
  // working folder), a FIFO, a file reached through a link in a parent folder.
  std::string outside = root.file("outside");
  std::filesystem::create_directories(outside);
  for (const char* name : {"rel.lnk", "via.lnk", "target"}) TovTestRoot::write(outside + "/" + name, "keep");
  ASSERT_EQ(mkfifo((dir + "/pipe.lnk").c_str(), 0644), 0);
  std::filesystem::create_directory_symlink(outside, dir + "/linked");
  std::filesystem::create_symlink(outside + "/target", dir + "/link.lnk");
  auto cwd = std::filesystem::current_path();
  // Working from the outside folder means a relative row would resolve to outside/rel.lnk, which
  // must survive. The old folder is restored right after the call.
  std::filesystem::current_path(outside);
  for (const std::string& location : {std::string("rel.lnk"), dir + "/pipe.lnk", dir + "/linked/via.lnk",
                                      dir + "/link.lnk"}) {
    db->execute(&insert, {"abc", location.c_str()});
  }
  OString abc("abc");
  removeChannelShortcuts(&abc);
  std::filesystem::current_path(cwd);
  for (const char* gone : {"a1.lnk", "a2.lnk"}) EXPECT_FALSE(std::filesystem::exists(dir + "/" + gone)) << gone;
  // upper.lnk stays because its code is "ABC": channel codes here are matched with case.
  for (const char* kept : {"upper.lnk", "x.lnk", "folder.lnk", "pipe.lnk"}) {
    EXPECT_TRUE(std::filesystem::exists(dir + "/" + kept)) << kept;
  }
  // A link is removed itself; what it names stays.
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/link.lnk"));
  for (const char* kept : {"rel.lnk", "via.lnk", "target"}) EXPECT_EQ(TovTestRoot::read(outside + "/" + kept), "keep") << kept;
  // Six plus four rows were inserted and ten remain: removing a channel's files leaves its rows in
  // place.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) AS c FROM shortcuts", {"c"}), "10|;");
  removeAllShortcuts();
  EXPECT_FALSE(std::filesystem::exists(dir + "/upper.lnk"));
  EXPECT_FALSE(std::filesystem::exists(dir + "/x.lnk"));
  // removeAllShortcuts deletes the remaining plain files but still leaves the directory.
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/folder.lnk"));
  Tovhost::state().shortcutDatabase.reset();
  removeAllShortcuts();  // no database: nothing happens
}

// One root for the module and online tests: a CA the service trusts, TLS and
// plain fixture servers, and the module host suffix of 127.0.0.1.
class ServiceNetworkTest : public ::testing::Test {
 protected:
  // Built once per suite and held through static pointers so the root and both servers outlive
  // each test. Settings restrict module hosts to the ".0.0.1" suffix and module ports to the TLS
  // fixture's port; "0" stands in if that server failed, and SetUp then stops every test.
  static void SetUpTestSuite() {
    root_ = new TovTestRoot;
    files_ = root_->file("files");
    std::string pki = root_->file("pki"), state = root_->file("var/lib/tov-platform");
    for (const auto& d : {files_, pki, state}) std::filesystem::create_directories(d);
    nettest::makePki(pki, "trusted");
    plain_ = FixtureServer::start({"--root", files_}).release();
    tls_ = FixtureServer::start(
               {"--root", files_, "--cert", pki + "/trusted-server.pem", "--key", pki + "/trusted-server.key"})
               .release();
    std::string port = tls_ ? std::to_string(tls_->port()) : "0";
    root_->writeSettings("\"trust_anchors\": [\"" + pki + "/trusted-ca.pem\"], \"module_host_suffixes\": [\".0.0.1\"], " +
                         "\"module_ports\": [" + port + "]");
    ONetworkTools::initialise();  // reads the trust anchors
  }
  static void TearDownTestSuite() {
    // The servers are deleted before the root whose files they serve.
    delete plain_;
    delete tls_;
    delete root_;
  }
  void SetUp() override {
    ASSERT_TRUE(plain_ && tls_);
    std::filesystem::create_directories(getFolderPath(FOLDER_CONFIG)->narrow());
    std::filesystem::create_directories(getFolderPath(FOLDER_MODULES)->narrow());
  }
  // A zip of one file, served under /files/<name>.
  static void serveZip(const std::string& name, const std::string& inner, const std::string& content) {
    // The inner file is written under the root, then zipped into files_, where both servers serve
    // it at /files/<name>.
    std::string source = root_->file(inner);
    TovTestRoot::write(source, content);
    OString zipPath(files_ + "/" + name), file(source);
    auto zip = OZip::create(&zipPath);
    zip->addFile(&file);
  }
  static std::string https(const std::string& path) { return tls_->url("https", path); }
  static std::string http(const std::string& path) { return plain_->url("http", path); }

  static TovTestRoot* root_;
  static std::string files_;
  static FixtureServer* plain_;
  static FixtureServer* tls_;
};

TovTestRoot* ServiceNetworkTest::root_ = nullptr;
std::string ServiceNetworkTest::files_;
FixtureServer* ServiceNetworkTest::plain_ = nullptr;
FixtureServer* ServiceNetworkTest::tls_ = nullptr;

// Only lowercase https passes, and the host must end in ".0.0.1" with a non-empty label before it,
// e.g. "127" + ".0.0.1". Query or fragment may follow the host directly. User parts, backslashes,
// bracketed addresses, percent-escapes, empty or doubled ports and any port missing from the list
// are refused.
TEST_F(ServiceNetworkTest, ModuleUrlRules) {
  std::string port = std::to_string(tls_->port());
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://mods.0.0.1/a.zip", true},
      {"https://127.0.0.1/a.zip", true},
      {"https://127.0.0.1", true},
      {"https://MODS.0.0.1?x=1#y", true},
      {"https://127.0.0.1:" + port + "/a.zip", true},
      {"http://127.0.0.1/a.zip", false},
      {"HTTPS://127.0.0.1/a.zip", false},
      {"https://.0.0.1/a.zip", false},
      {"https://evil.example/a.zip", false},
      {"", false},
      // Something other than a host before the first '/', '?' or '#'.
      {"https://evil.example?.0.0.1/m.zip", false},
      {"https://evil.example#.0.0.1/m.zip", false},
      {"https://evil.example:" + port + "?.0.0.1/m.zip", false},
      {"https://evil.example\\.0.0.1/m.zip", false},
      {"https://mods.0.0.1/a\\..\\b.zip", false},
      {"https://evil.example@mods.0.0.1/m.zip", false},
      {"https://mods.0.0.1@evil.example/m.zip", false},
      {"https://user:pw@mods.0.0.1/m.zip", false},
      {"https://[::1]/m.zip", false},
      {"https://mods%2e0.0.1/m.zip", false},
      // Ports: only those listed in the settings (here the fixture's, instead of 443).
      {"https://127.0.0.1:443/a.zip", false},
      {"https://127.0.0.1:8443/a.zip", false},
      {"https://127.0.0.1:/a.zip", false},
      {"https://127.0.0.1:" + port + ":" + port + "/a.zip", false},
  };
  for (const Case& c : cases) {
    OString url(std::string_view{c.url});
    EXPECT_EQ(Modules::isAllowedModuleUrl(&url), c.allowed) << c.url;
  }
}

TEST_F(ServiceNetworkTest, ModulesDownloadUnpackAndFail) {
  Modules::ModuleLibrary modules;
  modules.start();
  ASSERT_NE(modules.database(), nullptr);
  // Removing the unpack delay keeps the test from waiting on each archive.
  modules.moduleThread()->unpackDelayMs = 0;
  serveZip("tool-1.9.zip", "tool.txt", "version 1.9");
  serveZip("tool-1.10.zip", "tool.txt", "version 1.10");

  OString tool("tool"), v19("1.9"), v110("1.10"), bad("../x"), missing("2.0");
  OString url19(https("/files/tool-1.9.zip")), url110(https("/files/tool-1.10.zip"));
  OString url404(https("/status/404"));
  EXPECT_TRUE(modules.downloadModule(&tool, &v19, &url19));
  EXPECT_TRUE(modules.downloadModule(&tool, &v110, &url110));
  // A version that is not one folder name is refused at once, while a URL that will return 404 is
  // still queued and only fails later.
  EXPECT_FALSE(modules.downloadModule(&tool, &bad, &url19)) << "a version that is not one folder name";
  EXPECT_TRUE(modules.downloadModule(&tool, &missing, &url404));
  ASSERT_TRUE(waitUntil([&] { return modules.queueLength() == 0; }, 120));

  auto list = modules.listModules();
  std::string text = rows(modules.database(), "SELECT module_version AS v, module_status AS s FROM modules ORDER BY ID",
                          {"v", "s"});
  // Rows are in request order; the rejected "../x" left none.
  EXPECT_EQ(text, "1.9|ready|;1.10|ready|;2.0|failed|;");
  auto folder = modules.getModulePath(&tool, &v110);
  ASSERT_TRUE(folder);
  EXPECT_EQ(TovTestRoot::read(folder->narrow() + "tool.txt"), "version 1.10");
  // The module path ends with a slash, so file names are appended directly.
  EXPECT_EQ(folder->narrow(), getFolderPath(FOLDER_MODULES)->narrow() + "/tool/1.10/");
  OString noVersion;
  // With no version, the version that sorts last as text is returned: "1.9" beats "1.10" because
  // '9' > '1'.
  EXPECT_EQ(modules.getModulePath(&tool, &noVersion)->narrow(), modules.getModulePath(&tool, &v19)->narrow())
      << "versions sort as text: 1.9 before 1.10";
  // The downloaded archive is gone from the modules folder once unpacked.
  EXPECT_FALSE(std::filesystem::exists(getFolderPath(FOLDER_MODULES)->narrow() + "/tool-1.9.zip"));

  // A ready version is not fetched again; a failed one is, from its stored URL.
  EXPECT_FALSE(modules.downloadModule(&tool, &v19, &url19));
  // The retry is accepted but fetches the stored 404 URL, not the one passed, so the row stays
  // failed with its old URL.
  EXPECT_TRUE(modules.downloadModule(&tool, &missing, &url19));
  ASSERT_TRUE(waitUntil([&] { return modules.queueLength() == 0; }, 120));
  EXPECT_EQ(rows(modules.database(), "SELECT module_status AS s, module_srcurl AS u FROM modules WHERE module_version='2.0'",
                 {"s", "u"}),
            "failed|" + url404.narrow() + "|;");
  modules.stop();
}

TEST_F(ServiceNetworkTest, ModuleRedirectsAndStoredRowsAreCheckedAgain) {
  auto modules = std::make_unique<Modules::ModuleLibrary>();
  modules->start();
  ASSERT_NE(modules->database(), nullptr);
  modules->moduleThread()->unpackDelayMs = 0;
  serveZip("hop.zip", "hop.txt", "hop");
  std::string port = std::to_string(tls_->port());
  OString hop("hop"), v1("1"), v2("2"), v3("3");
  // Followed to an allowed module URL; refused towards a host outside the suffixes.
  OString allowed(https("/redirect?to=" + https("/files/hop.zip")));
  OString elsewhere(https("/redirect?to=https://localhost:" + port + "/files/hop.zip"));
  EXPECT_TRUE(modules->downloadModule(&hop, &v1, &allowed));
  // The redirect to localhost leaves the ".0.0.1" suffix, so version 2 ends failed while version 1
  // follows its redirect to ready.
  EXPECT_TRUE(modules->downloadModule(&hop, &v2, &elsewhere));
  ASSERT_TRUE(waitUntil([&] { return modules->queueLength() == 0; }, 120));
  EXPECT_EQ(rows(modules->database(), "SELECT module_version AS v, module_status AS s FROM modules WHERE module_id='hop'",
                 {"v", "s"}),
            "1|ready|;2|failed|;");

  // A row stored before the rules narrowed is checked before it is queued at start-up.
  modules.reset();
  OString archive(getFolderPath(FOLDER_MODULES)->narrow() + "/hop-3.zip");
  std::string old = "https://evil.example?.0.0.1/hop.zip";
  OString insert("INSERT INTO modules (module_id, module_version, module_srcurl, module_path, module_destzip, "
                 "module_status) VALUES ('hop', '3', ?, 'x', ?, 'downloading')");
  {
    OString file(getFolderPath(FOLDER_CONFIG)->narrow() + "/modules.dat");
    auto db = Database::open(&file);
    ASSERT_TRUE(db && db->execute(&insert, {old.c_str(), &archive}));
  }
  modules = std::make_unique<Modules::ModuleLibrary>();
  modules->start();
  // The stored URL fails the rules, so start-up marks the row failed and queues nothing.
  EXPECT_EQ(modules->queueLength(), 0u);
  EXPECT_EQ(rows(modules->database(), "SELECT module_status AS s FROM modules WHERE module_version='3'", {"s"}),
            "failed|;");
  modules->stop();
}

TEST_F(ServiceNetworkTest, OnlineCheckProbesChannelsOnlyWhenOnline) {
  OString path(root_->file("channels.dat"));
  Tovhost::state().channelDatabase = Database::open(&path);
  Database* db = Tovhost::state().channelDatabase.get();
  // Only the columns the online check reads are created; every row is active.
  OString create("CREATE TABLE IF NOT EXISTS channels (ID INTEGER PRIMARY KEY, STATUS TEXT, CODE TEXT, PINGURL TEXT)");
  db->execute(&create);
  OString insert("INSERT INTO channels (STATUS, CODE, PINGURL) VALUES ('active', ?, ?)");
  std::string up = http("/status/200"), down = http("/status/503");
  db->execute(&insert, {"up", up.c_str()});
  db->execute(&insert, {"down", down.c_str()});
  db->execute(&insert, {"empty", ""});

  OnlineThread online{OString(std::string_view(up))};
  // One pass pings the global URL and then, only if that answered, each channel's ping URL. 200
  // counts as online; 503 or an empty URL counts as offline.
  online.checkOnce();
  EXPECT_EQ(online.globalState(), OnlineThread::ONLINE);
  OString upCode("UP"), downCode("down"), emptyCode("empty");
  ASSERT_NE(online.findChannelState(&upCode), nullptr) << "codes compare without case";
  EXPECT_EQ(online.findChannelState(&upCode)->state, OnlineThread::ONLINE);
  // A successful probe also records a non-zero last-online time.
  EXPECT_GT(online.findChannelState(&upCode)->lastOnlineTime, 0);
  EXPECT_EQ(online.findChannelState(&downCode)->state, OnlineThread::OFFLINE);
  EXPECT_EQ(online.findChannelState(&emptyCode)->state, OnlineThread::OFFLINE);
  EXPECT_EQ(online.channelStates().size(), 3u);

  // Offline globally: every channel reads Offline, none is asked.
  OnlineThread offline{OString(std::string_view(down))};
  // A channel seeded as online must still read offline after a pass whose global ping fails.
  offline.setChannelState(&upCode, &upCode, OnlineThread::ONLINE);
  offline.checkOnce();
  EXPECT_EQ(offline.globalState(), OnlineThread::OFFLINE);
  EXPECT_EQ(offline.findChannelState(&upCode)->state, OnlineThread::OFFLINE);
  // One entry, the seeded one: when offline globally, no channels are read from the database.
  EXPECT_EQ(offline.channelStates().size(), 1u);
  // Clear the shared channel database so later tests do not inherit this root's file.
  Tovhost::state().channelDatabase.reset();
}

}  // namespace

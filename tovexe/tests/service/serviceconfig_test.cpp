// Configuration, folders and channel registration, in process against a temporary root.
#include <gtest/gtest.h>

#include <filesystem>

#include "formatlib/ojson.h"
#include "formatlib/tests/testsupport.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/process/database.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/process/tovfolders.h"

namespace {

// Each test gets its own temporary root (root_) and a freshly reset GlobalConfig singleton. root_
// is a member, so it exists before SetUp runs, and the folder paths SetUp asks for already resolve
// under it, as FolderLayout expects.
class ServiceConfigTest : public ::testing::Test {
 protected:
  // The singleton is process-wide, so reset it here or values loaded by an earlier test would leak
  // in. The config folder is created because initGlobalConfig writes global.cfg into it.
  void SetUp() override {
    GlobalConfig::instance().reset();
    config_ = getFolderPath(FOLDER_CONFIG)->narrow();
    std::filesystem::create_directories(config_);
  }
  // Reset again on the way out so tests in other fixtures never see a configuration loaded from
  // this root.
  void TearDown() override { GlobalConfig::instance().reset(); }
  std::string cfg() const { return config_ + "/global.cfg"; }

  TovTestRoot root_;
  std::string config_;
};

TEST_F(ServiceConfigTest, FolderLayout) {
  std::string base = root_.path() + "/var/lib/Kelo Tovlink";
  EXPECT_EQ(getFolderPath(FOLDER_BASE)->narrow(), base);
  EXPECT_EQ(getFolderPath(FOLDER_LOGS)->narrow(), base + "/global/logs");
  // The upgrade folder is checked against the global folder rather than spelled out from base, so
  // the test follows wherever the global folder sits.
  EXPECT_EQ(getFolderPath(FOLDER_UPGRADE)->narrow(), getFolderPath(FOLDER_GLOBAL)->narrow() + "/upgrade");
  EXPECT_EQ(getFolderPath(FOLDER_USERS)->narrow(), base + "/users");
  EXPECT_EQ(getFolderPath(FOLDER_MODULES)->narrow(), base + "/modules");
  // Identifiers outside the known folders give an empty result rather than a path; both a value
  // past the last folder and a negative one are tried.
  EXPECT_FALSE(getFolderPath(9));
  EXPECT_FALSE(getFolderPath(-1));
}

TEST_F(ServiceConfigTest, DefaultsWrittenWhenMissingOrUnreadable) {
  // Two passes: with no file at all, and with text that is not JSON. The cast gives the braced
  // list one element type, const char*. Each pass must end with the default ports and a file that
  // parses.
  for (const char* existing : {static_cast<const char*>(nullptr), "{ not json at all, and long ........"}) {
    // Reset and remove at the top of each pass, or the second pass would read the file the first
    // pass wrote.
    GlobalConfig::instance().reset();
    std::filesystem::remove(cfg());
    if (existing != nullptr) TovTestRoot::write(cfg(), existing);
    initGlobalConfig();
    EXPECT_EQ(GlobalConfig::instance().ports, (std::vector<int32_t>{2080, 2081, 2082}));
    OString text(TovTestRoot::read(cfg()));
    auto doc = OJSon::parse(&text);
    ASSERT_TRUE(doc) << text.narrow();
    // Defaults are written as text, the port list joined with commas, e.g. {2080,2081,2082}
    // becomes "2080,2081,2082".
    EXPECT_EQ(doc->getString(&CONFIG_KEY_PORTSLIST)->narrow(), "2080,2081,2082");
    EXPECT_EQ(doc->getString(&CONFIG_KEY_CORS_ORIGIN)->narrow(), "*");
    // The written defaults leave bindlock out yet include globalping.
    EXPECT_FALSE(doc->hasKey(&CONFIG_KEY_BINDLOCK));
    EXPECT_TRUE(doc->hasKey(&CONFIG_KEY_GLOBALPING));
  }
}

// A damaged file is kept aside, not overwritten: what can still be read in it
// holds, and only the keys that cannot be read take their defaults.
TEST_F(ServiceConfigTest, DamagedFileIsKeptAsideAndItsReadableKeysHold) {
  // Three kinds of damage. First, an unclosed object whose three keys are complete, so all three
  // are read. Second, a cors_origin value cut short: it falls back to "*", bindlock is absent so
  // loopbackOnly stays true, and only two keys are named. Third, nothing readable: all defaults
  // and an empty key list.
  struct Case {
    const char* text;
    std::vector<int32_t> ports;
    bool loopbackOnly;
    const char* cors;
    const char* kept;  // the keys the log line names
  } cases[] = {
      {R"({"portslist":"3001,3002","bindlock":false,"cors_origin":"https://a.example")", {3001, 3002}, false,
       "https://a.example", "portslist,bindlock,cors_origin"},
      {"{\"portslist\": \"3005\",\n \"globalping\": \"http://p.example/x\", \"cors_origin\": \"ht", {3005}, true, "*",
       "portslist,globalping"},
      {"\x01\x02 garbage", {2080, 2081, 2082}, true, "*", ""},
  };
  for (const Case& c : cases) {
    GlobalConfig::instance().reset();
    // Empty the whole config folder, including damaged copies left by the previous case, so the
    // search below can only find this case's copy.
    for (const auto& entry : std::filesystem::directory_iterator(config_)) std::filesystem::remove(entry.path());
    TovTestRoot::write(cfg(), c.text);
    // The capture must exist before initGlobalConfig runs so the damaged-file line is recorded.
    LogCapture log;
    initGlobalConfig();
    const GlobalConfig& config = GlobalConfig::instance();
    EXPECT_EQ(config.ports, c.ports) << c.text;
    EXPECT_EQ(config.loopbackOnly, c.loopbackOnly) << c.text;
    EXPECT_EQ(config.corsOrigin.narrow(), c.cors) << c.text;
    // The damaged file is there as it was, beside a new one that parses.
    std::string aside;
    for (const auto& entry : std::filesystem::directory_iterator(config_)) {
      // rfind with position 0 is a prefix test. Only the start of the kept copy's name is fixed,
      // so the copy is found by prefix.
      if (entry.path().filename().string().rfind("global.cfg.damaged-", 0) == 0) aside = entry.path().string();
    }
    ASSERT_FALSE(aside.empty()) << c.text;
    EXPECT_EQ(TovTestRoot::read(aside), c.text);
    OString text(TovTestRoot::read(cfg()));
    ASSERT_TRUE(OJSon::parse(&text)) << text.narrow();
    // Exactly one line on "main", naming the original path, the kept copy and the recovered keys
    // in file order.
    EXPECT_EQ(log.count("main", "Configuration file " + cfg() + " is damaged: kept as " + aside +
                                    "; keys read from it: [" + c.kept + "], the others take defaults"),
              1u)
        << c.text;
  }
}

// Ports: an empty or non-numeric entry becomes -1 and a trailing comma adds one more -1, so
// "2090,x," gives {2090,-1,-1}; with no portslist the list stays empty instead of taking defaults.
// bindlock: "Off", "no", "FALSE" and JSON false clear loopbackOnly; "true", "0" and an absent key
// leave it true.
TEST_F(ServiceConfigTest, ReadableFileIsKeptAndRead) {
  struct Case {
    const char* json;
    std::vector<int32_t> ports;
    bool loopbackOnly;
  } cases[] = {
      {R"({"portslist":"2090"})", {2090}, true},
      {R"({"portslist":"2090,,2091","bindlock":"Off"})", {2090, -1, 2091}, false},
      {R"({"portslist":"2090,x,","bindlock":"no"})", {2090, -1, -1}, false},
      {R"({"bindlock":"FALSE"})", {}, false},
      {R"({"bindlock":false})", {}, false},
      {R"({"bindlock":"true"})", {}, true},
      {R"({"bindlock":"0"})", {}, true},
      {R"({})", {}, true},
  };
  for (const Case& c : cases) {
    GlobalConfig::instance().reset();
    TovTestRoot::write(cfg(), c.json);
    initGlobalConfig();
    EXPECT_EQ(GlobalConfig::instance().ports, c.ports) << c.json;
    EXPECT_EQ(GlobalConfig::instance().loopbackOnly, c.loopbackOnly) << c.json;
    // The file is compared byte for byte, so loading must not add the keys it found missing.
    EXPECT_EQ(TovTestRoot::read(cfg()), c.json) << "a readable file is never rewritten";
  }
  // Usable ports run from 1 to 65535 inclusive; -1 is the marker for an unreadable entry and is
  // rejected.
  EXPECT_FALSE(isUsablePort(-1));
  EXPECT_FALSE(isUsablePort(0));
  EXPECT_FALSE(isUsablePort(65536));
  EXPECT_TRUE(isUsablePort(65535));
}

TEST_F(ServiceConfigTest, SaveReplacesTheFileWhole) {
  // 5000 bytes of junk, longer than anything saved next. If the file were overwritten in place, a
  // leftover tail would break the parse below.
  TovTestRoot::write(cfg(), std::string(5000, 'x'));
  GlobalConfig::instance().ports = {1, 2};
  GlobalConfig::instance().loopbackOnly = false;
  ASSERT_TRUE(saveGlobalConfig());
  OString text(TovTestRoot::read(cfg()));
  auto doc = OJSon::parse(&text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->getString(&CONFIG_KEY_PORTSLIST)->narrow(), "1,2");
  // loopbackOnly false is stored as the string "false", not a JSON boolean.
  EXPECT_EQ(doc->getString(&CONFIG_KEY_BINDLOCK)->narrow(), "false");
  // No temporary file is left behind.
  int files = 0;
  // The directory iterator is not recursive, so this counts only the config folder itself, where
  // global.cfg must be the single regular file.
  for (const auto& e : std::filesystem::directory_iterator(config_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// Each channel test opens a fresh database file under its own temporary root and creates the
// channel tables before any call.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OString path(root_.file("channels.dat"));
    db_ = Database::open(&path);
    ASSERT_TRUE(db_);
    ChannelManager::createTables(db_.get());
  }
  ChannelManager::RegisterResult reg(const std::string& json, const char* origin = nullptr) {
    OString payload(json);
    // With no origin the page pointer is null, which registerChannel treats as a request from no
    // page.
    auto page = origin ? std::make_unique<OString>(origin) : nullptr;
    return ChannelManager::registerChannel(db_.get(), &payload, page.get());
  }
  bool allowed(const char* code, const char* origin) {
    OString c(code), page(origin);
    return ChannelManager::isOriginRegistered(db_.get(), &c, &page);
  }
  // executeForJson puts the rows under "data". This selects the first row and reads its "v"
  // column, so each query aliases its single result as v. A missing value gives "".
  std::string column(const char* sql) {
    OString statement(sql), key("data");
    auto doc = db_->executeForJson(&statement, {}, &key);
    doc->selectKey(&key);
    doc->selectIndex(0);
    OString name("v");
    auto value = doc->getString(&name);
    return value ? value->narrow() : "";
  }

  TovTestRoot root_;
  std::unique_ptr<Database> db_;
};

using R = ChannelManager::RegisterResult;

TEST_F(ChannelTest, RegisterThenReplaceDomainsFromATrustedPage) {
  const char* first = R"({"channelCode":"ch1","onlinePing":"https://a.kelo.example/ping",
                          "allowedSourceDomains":["a.kelo.example"]})";
  EXPECT_EQ(reg(first, "https://a.kelo.example"), R::kRegistered);
  EXPECT_EQ(column("SELECT STATUS AS v FROM channels WHERE CODE='ch1'"), "active");
  EXPECT_TRUE(allowed("ch1", "https://a.kelo.example"));
  // An explicit :443 matches a stored https origin that has no port.
  EXPECT_TRUE(allowed("ch1", "https://a.kelo.example:443"));
  // Scheme and host compare without regard to case, as browsers send them in small letters.
  EXPECT_TRUE(allowed("ch1", "HTTPS://A.kelo.example"));
  // Scheme, host and port are compared whole; an Origin carries no path.
  for (const char* other : {"https://a.kelo.example/page", "https://a.kelo.example:8443",
                            "http://a.kelo.example", "a.kelo.example", "https://user@a.kelo.example"}) {
    // Each of these differs in path, port, scheme, missing scheme or user part, and is refused.
    EXPECT_FALSE(allowed("ch1", other)) << other;
  }
  EXPECT_FALSE(allowed("other", "https://a.kelo.example"));

  // A page on a host the channel trusts may move it to another host.
  EXPECT_EQ(reg(R"({"channelCode":"ch1","onlinePing":"https://b.kelo.example/ping",
                   "allowedSourceDomains":["b.kelo.example"]})",
                "https://a.kelo.example"),
            R::kRegistered);
  EXPECT_FALSE(allowed("ch1", "https://a.kelo.example"));
  EXPECT_TRUE(allowed("ch1", "https://b.kelo.example"));
  // Re-registration replaces the allowed domains but keeps the ping URL from the first
  // registration, and it adds no second row.
  EXPECT_EQ(column("SELECT PINGURL AS v FROM channels WHERE CODE='ch1'"), "https://a.kelo.example/ping");
  EXPECT_EQ(column("SELECT COUNT(*) AS v FROM channels"), "1");
}

TEST_F(ChannelTest, ForeignPageCannotTakeAChannelOver) {
  reg(R"({"channelCode":"ch1","allowedSourceDomains":["a.kelo.example"]})", "https://a.kelo.example");
  // Domains stored without a channel row (left by an older version) protect their code just the same.
  ASSERT_TRUE(db_->execute(std::make_unique<OString>("INSERT INTO domains (CODE, DOMAIN) VALUES ('ch2', 'c.kelo.example')").get()));
  for (const char* code : {"ch1", "ch2"}) {
    std::string payload = std::string(R"({"channelCode":")") + code + R"(","allowedSourceDomains":["evil.kelo.example"]})";
    // Every origin is refused: no origin, a foreign host, the literal "null", and a host under the
    // channel suffix that the channel does not list.
    for (const char* origin : {static_cast<const char*>(nullptr), "https://evil.example", "null", "https://evil.kelo.example"}) {
      EXPECT_EQ(reg(payload, origin), R::kNotAuthorized) << code << " " << (origin ? origin : "(none)");
    }
  }
  EXPECT_TRUE(allowed("ch1", "https://a.kelo.example"));
  EXPECT_TRUE(allowed("ch2", "https://c.kelo.example"));
  EXPECT_FALSE(allowed("ch1", "https://evil.kelo.example"));
  EXPECT_FALSE(allowed("ch2", "https://evil.kelo.example"));
  // A refused registration creates no channel row for a code known only from the domains table.
  EXPECT_EQ(column("SELECT COUNT(*) AS v FROM channels WHERE CODE='ch2'"), "0");
}

TEST_F(ChannelTest, OnlyChannelHostsRegisterAndAreStored) {
  struct Case {
    const char* host;
    bool channelHost;
  } cases[] = {
      {"games.kelo.example", true},      {"GAMES.Kelo.EXAMPLE", true},   {"games.kelo.example:8443", true},
      {"kelo.example", false},           {".kelo.example", false},       {"evilkelo.example", false},
      {"games.kelo.example.evil", false}, {"games.kelo.example:x", false}, {"", false},
  };
  for (const Case& c : cases) {
    OString host(c.host);
    EXPECT_EQ(ChannelManager::isChannelHost(&host), c.channelHost) << c.host;
  }
  // A page outside the suffixes changes nothing; only allowed domains under a suffix are kept.
  EXPECT_EQ(reg(R"({"channelCode":"ch1","allowedSourceDomains":["evil.example"]})", "https://evil.example"),
            R::kNotAuthorized);
  EXPECT_EQ(column("SELECT COUNT(*) AS v FROM channels"), "0");
  EXPECT_EQ(reg(R"({"channelCode":"ch1","allowedSourceDomains":["evil.example","a.kelo.example"]})",
                "https://a.kelo.example"),
            R::kRegistered);
  EXPECT_EQ(column("SELECT group_concat(DOMAIN) AS v FROM domains"), "https://a.kelo.example");

  // The list comes from the settings, read at each check; an entry without its leading dot is ignored.
  root_.writeSettings(R"("channel_host_suffixes": [".other.example", "plain.example"])");
  // The settings list replaces the built-in suffix, so kelo.example hosts stop counting.
  // "plain.example" lacks a leading dot and matches nothing, not even a.plain.example.
  for (const char* host : {"a.kelo.example", "xplain.example", "a.plain.example"}) {
    OString h(host);
    EXPECT_FALSE(ChannelManager::isChannelHost(&h)) << host;
  }
  OString other("a.other.example");
  EXPECT_TRUE(ChannelManager::isChannelHost(&other));
}

TEST_F(ChannelTest, DomainRules) {
  const char* origin = "https://abcd.kelo.example";
  // The non-string entry 5 is skipped, and the valid host is still stored.
  reg(R"({"channelCode":"ch1","allowedSourceDomains":["abcd.kelo.example",5]})", origin);
  EXPECT_TRUE(allowed("ch1", "https://abcd.kelo.example"));
  // An empty list keeps the stored hosts.
  EXPECT_EQ(reg(R"({"channelCode":"ch1","allowedSourceDomains":[]})", origin), R::kRegistered);
  EXPECT_TRUE(allowed("ch1", "https://abcd.kelo.example"));
  // Other channels, even ones differing only in case or holding LIKE characters, keep theirs.
  reg(R"({"channelCode":"CH1","allowedSourceDomains":["upper.kelo.example"]})", origin);
  reg(R"({"channelCode":"c%","allowedSourceDomains":["like.kelo.example"]})", origin);
  reg(R"({"channelCode":"c_1","allowedSourceDomains":["under.kelo.example"]})", origin);
  EXPECT_TRUE(allowed("ch1", "https://abcd.kelo.example"));
  EXPECT_TRUE(allowed("CH1", "https://upper.kelo.example"));
  // The codes are matched literally: registering "c%" must not reach ch1's domains the way a LIKE
  // pattern would.
  EXPECT_FALSE(allowed("ch1", "https://like.kelo.example"));
  // An origin without a scheme is none.
  reg(R"({"channelCode":"n","allowedSourceDomains":["ull.kelo.example"]})", origin);
  // The host is registered for "n", but an origin with no scheme is never accepted.
  EXPECT_FALSE(allowed("n", "null.kelo.example"));
}

TEST_F(ChannelTest, ChannelPagesAreHttpsPagesUnlessTheSwitchIsOn) {
  const char* payload = R"({"channelCode":"ch1","allowedSourceDomains":["a.kelo.example",
      "https://b.kelo.example:8443/", "http://c.kelo.example"]})";
  // An http page is refused outright while the switch is off, and nothing is stored.
  EXPECT_EQ(reg(payload, "http://a.kelo.example"), R::kNotAuthorized);
  EXPECT_EQ(column("SELECT COUNT(*) AS v FROM domains"), "0");
  // Anything that is no origin fails the whole registration.
  for (const char* domain : {"https://d.kelo.example/path", "ftp://e.kelo.example"}) {
    std::string list = std::string(R"({"channelCode":"ch1","allowedSourceDomains":["a.kelo.example",")") + domain + "\"]}";
    // An entry with a path or a non-web scheme fails the whole call (kFailed), and the valid entry
    // beside it is not stored either.
    EXPECT_EQ(reg(list, "https://a.kelo.example"), R::kFailed) << domain;
  }
  EXPECT_EQ(column("SELECT COUNT(*) AS v FROM domains"), "0");
  // From an https page: bare hosts are https pages; http pages are dropped.
  EXPECT_EQ(reg(payload, "https://a.kelo.example"), R::kRegistered);
  // From an https page the bare host becomes https, the trailing slash is dropped from the port
  // form, and the http entry is left out.
  EXPECT_EQ(column("SELECT group_concat(DOMAIN, ' ') AS v FROM domains"),
            "https://a.kelo.example https://b.kelo.example:8443");
  EXPECT_FALSE(allowed("ch1", "http://a.kelo.example"));
  OString page("http://a.kelo.example");
  EXPECT_FALSE(ChannelManager::isTrustedOrigin(&page));

  // The switch for fixtures and trials: http pages count, and a bare host takes the page's scheme.
  root_.writeSettings(R"("allow_http_channel_pages": true)");
  EXPECT_TRUE(ChannelManager::isTrustedOrigin(&page));
  EXPECT_EQ(reg(R"({"channelCode":"ch2","allowedSourceDomains":["a.kelo.example","http://c.kelo.example"]})",
                "http://a.kelo.example"),
            R::kRegistered);
  EXPECT_TRUE(allowed("ch2", "http://a.kelo.example"));
  EXPECT_TRUE(allowed("ch2", "http://c.kelo.example"));
  EXPECT_FALSE(allowed("ch2", "https://c.kelo.example"));
}

TEST_F(ChannelTest, PayloadsThatFail) {
  const char* origin = "https://a.kelo.example";
  EXPECT_EQ(reg("not json", origin), R::kFailed);
  EXPECT_EQ(reg("", origin), R::kFailed);
  // A payload without channelCode fails as surely as one that is not JSON.
  EXPECT_EQ(reg(R"({"legacyCode":"x"})", origin), R::kFailed);  // a code has 1 to 64 characters
  OString payload("{}");
  // A null database also fails rather than registering anything.
  EXPECT_EQ(ChannelManager::registerChannel(nullptr, &payload, nullptr), R::kFailed);
}

}  // namespace

// Configuration, folders and channel registration, in process against a temporary root.
#include <gtest/gtest.h>

#include <filesystem>

#include "formatlib/ojson.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/src/channelmanager.h"
#include "tovexe/src/database.h"
#include "tovexe/src/globalconfig.h"
#include "tovexe/src/tovfolders.h"

namespace {

// The configuration is a process-wide singleton, so it is reset around each test. The config
// folder is derived from the temporary root created before SetUp.
class ServiceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GlobalConfig::instance().reset();
    config_ = getFolderPath(FOLDER_CONFIG)->narrow();
    std::filesystem::create_directories(config_);
  }
  void TearDown() override { GlobalConfig::instance().reset(); }
  std::string cfg() const { return config_ + "/global.cfg"; }

  TovTestRoot root_;
  std::string config_;
};

TEST_F(ServiceConfigTest, FolderLayout) {
  std::string base = root_.path() + "/var/lib/Kelo Tovlink";
  EXPECT_EQ(getFolderPath(FOLDER_BASE)->narrow(), base);
  EXPECT_EQ(getFolderPath(FOLDER_LOGS)->narrow(), base + "/global/logs");
  EXPECT_EQ(getFolderPath(FOLDER_UPGRADE)->narrow(), getFolderPath(FOLDER_GLOBAL)->narrow() + "/upgrade");
  EXPECT_EQ(getFolderPath(FOLDER_USERS)->narrow(), base + "/users");
  EXPECT_EQ(getFolderPath(FOLDER_MODULES)->narrow(), base + "/modules");
  // Ids outside the known folders, such as 9 or -1, give a null result.
  EXPECT_FALSE(getFolderPath(9));
  EXPECT_FALSE(getFolderPath(-1));
}

TEST_F(ServiceConfigTest, DefaultsWrittenWhenMissingOrUnreadable) {
  // Two starting states: no file at all, and a file that does not parse as JSON. Both end with the
  // defaults written out.
  for (const char* existing : {static_cast<const char*>(nullptr), "{ not json at all, and long ........"}) {
    GlobalConfig::instance().reset();
    // Removing first makes the null case really start without a file.
    std::filesystem::remove(cfg());
    if (existing != nullptr) TovTestRoot::write(cfg(), existing);
    initGlobalConfig();
    EXPECT_EQ(GlobalConfig::instance().ports, (std::vector<int32_t>{2080, 2081, 2082}));
    OString text(TovTestRoot::read(cfg()));
    auto doc = OJSon::parse(&text);
    ASSERT_TRUE(doc) << text.narrow();
    EXPECT_EQ(doc->getString(&CONFIG_KEY_PORTSLIST)->narrow(), "2080,2081,2082");
    EXPECT_EQ(doc->getString(&CONFIG_KEY_CORS_ORIGIN)->narrow(), "*");
    // Defaults include a `globalping` key but no `bindlock` key.
    EXPECT_FALSE(doc->hasKey(&CONFIG_KEY_BINDLOCK));
    EXPECT_TRUE(doc->hasKey(&CONFIG_KEY_GLOBALPING));
  }
}

// Worked cases: `portslist` is split on commas, and empty or non-numeric pieces become -1, so
// "2090,x," gives {2090,-1,-1}. A missing list gives none. `bindlock` as "Off", "no", "FALSE" or
// JSON false turns loopback-only off; "true", "0" or absence keeps it on.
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
    EXPECT_EQ(TovTestRoot::read(cfg()), c.json) << "a readable file is never rewritten";
  }
  // Only 1 to 65535 passes: -1, 0 and 65536 fail, and 65535 passes.
  EXPECT_FALSE(isUsablePort(-1));
  EXPECT_FALSE(isUsablePort(0));
  EXPECT_FALSE(isUsablePort(65536));
  EXPECT_TRUE(isUsablePort(65535));
}

TEST_F(ServiceConfigTest, SaveReplacesTheFileWhole) {
  // The 5000 junk bytes outlast the new text, so any leftover tail would spoil the parse below.
  TovTestRoot::write(cfg(), std::string(5000, 'x'));
  GlobalConfig::instance().ports = {1, 2};
  GlobalConfig::instance().loopbackOnly = false;
  ASSERT_TRUE(saveGlobalConfig());
  OString text(TovTestRoot::read(cfg()));
  auto doc = OJSon::parse(&text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->getString(&CONFIG_KEY_PORTSLIST)->narrow(), "1,2");
  // Loopback-only off is saved as the string "false".
  EXPECT_EQ(doc->getString(&CONFIG_KEY_BINDLOCK)->narrow(), "false");
  // No temporary file is left behind.
  int files = 0;
  // Counts regular files in the config folder; only `global.cfg` may remain.
  for (const auto& e : std::filesystem::directory_iterator(config_)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

// Each test gets a fresh `channels.dat` under the temporary root with the tables created. The
// helpers turn an origin into a host before calling the manager.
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
    // No origin gives a null host, which registers as if no page sent the request.
    auto host = origin ? ChannelManager::hostOfOrigin(std::make_unique<OString>(origin).get()) : nullptr;
    return ChannelManager::registerChannel(db_.get(), &payload, host.get());
  }
  bool allowed(const char* code, const char* origin) {
    OString c(code);
    auto host = ChannelManager::hostOfOrigin(std::make_unique<OString>(origin).get());
    return ChannelManager::isDomainAllowed(db_.get(), &c, host.get());
  }
  // Reads the first row of the "data" array and its `v` column, so queries must alias their result
  // to `v`. Gives "" when the value is absent.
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

// Host matching is exact: case matters, a port makes a different host, and the path is ignored.
TEST_F(ChannelTest, RegisterThenReplaceDomainsFromATrustedPage) {
  EXPECT_EQ(reg(R"({"channelCode":"ch1","onlinePing":"https://a.example/ping","allowedSourceDomains":["a.example"]})"),
            R::kRegistered);
  EXPECT_EQ(column("SELECT STATUS AS v FROM channels WHERE CODE='ch1'"), "active");
  EXPECT_TRUE(allowed("ch1", "https://a.example"));
  EXPECT_TRUE(allowed("ch1", "https://a.example/page"));
  EXPECT_FALSE(allowed("ch1", "https://A.example"));
  EXPECT_FALSE(allowed("ch1", "https://a.example:8443"));
  EXPECT_FALSE(allowed("other", "https://a.example"));

  // A page on a host the channel trusts may move it to another host.
  EXPECT_EQ(reg(R"({"channelCode":"ch1","onlinePing":"https://b.example/ping","allowedSourceDomains":["b.example"]})",
                "https://a.example"),
            R::kRegistered);
  EXPECT_FALSE(allowed("ch1", "https://a.example"));
  EXPECT_TRUE(allowed("ch1", "https://b.example"));
  // Re-registering replaces the hosts but keeps the first ping URL, and leaves one row.
  EXPECT_EQ(column("SELECT PINGURL AS v FROM channels WHERE CODE='ch1'"), "https://a.example/ping");
  EXPECT_EQ(column("SELECT COUNT(*) AS v FROM channels"), "1");
}

// No origin, a foreign host and the literal "null" origin are all refused for an existing channel,
// and its hosts stay as they were.
TEST_F(ChannelTest, ForeignPageCannotTakeAChannelOver) {
  reg(R"({"channelCode":"ch1","allowedSourceDomains":["a.example"]})");
  for (const char* origin : {static_cast<const char*>(nullptr), "https://evil.example", "null"}) {
    EXPECT_EQ(reg(R"({"channelCode":"ch1","allowedSourceDomains":["evil.example"]})", origin), R::kNotAuthorized);
  }
  EXPECT_TRUE(allowed("ch1", "https://a.example"));
  EXPECT_FALSE(allowed("ch1", "https://evil.example"));
}

TEST_F(ChannelTest, DomainRules) {
  // "abc" is not honoured while "abcd" is, and the number 5 does not stop the registration.
  reg(R"({"channelCode":"ch1","allowedSourceDomains":["abc","abcd",5]})");
  EXPECT_FALSE(allowed("ch1", "https://abc"));
  EXPECT_TRUE(allowed("ch1", "https://abcd"));
  // An empty list keeps the stored hosts.
  EXPECT_EQ(reg(R"({"channelCode":"ch1","allowedSourceDomains":[]})"), R::kRegistered);
  EXPECT_TRUE(allowed("ch1", "https://abcd"));
  // Other channels, even ones differing only in case or holding LIKE characters, keep theirs.
  reg(R"({"channelCode":"CH1","allowedSourceDomains":["upper.example"]})");
  reg(R"({"channelCode":"c%","allowedSourceDomains":["like.example"]})");
  reg(R"({"channelCode":"c_1","allowedSourceDomains":["under.example"]})");
  EXPECT_TRUE(allowed("ch1", "https://abcd"));
  EXPECT_TRUE(allowed("CH1", "https://upper.example"));
  EXPECT_FALSE(allowed("ch1", "https://like.example"));
  // An origin without "//" is read from its second character on.
  reg(R"({"channelCode":"n","allowedSourceDomains":["ull-host"]})");
  EXPECT_TRUE(allowed("n", "null-host"));
}

TEST_F(ChannelTest, PayloadsThatFail) {
  // Non-JSON or empty payloads fail, while JSON without a code registers under an empty one.
  EXPECT_EQ(reg("not json"), R::kFailed);
  EXPECT_EQ(reg(""), R::kFailed);
  EXPECT_EQ(reg(R"({"legacyCode":"x"})"), R::kRegistered);  // an empty code registers
  OString payload("{}");
  // A null database fails without touching the payload.
  EXPECT_EQ(ChannelManager::registerChannel(nullptr, &payload, nullptr), R::kFailed);
}

}  // namespace

// What pages send has a length, and what a channel has stored stays small:
// the built Tovhost.exe on a temporary root, driven over 127.0.0.1 as channel
// pages drive it, its data files read beside it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "networklib/tests/network_fixture.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/process/database.h"
#include "tovexe/tests/library/ludortest.h"
#include "tovexe/tests/tovhostprocess.h"

namespace fs = std::filesystem;
using ludortest::os;
using ludortest::parse;

namespace {

struct Reply {
  int code = 0;
  std::string status;   // the "status" member
  std::string message;  // the "message" member, empty when none
  std::string body;
};

// A manifest URL of the given length, all of it path (a query is not shown in messages): a port
// nothing listens on, so the game fails and is removed.
std::string urlOf(size_t length) {
  std::string url = "http://127.0.0.1:1/", name = "/kelo-manifest.json";
  return url + std::string(length - url.size() - name.size(), 'u') + name;
}

// An id of the given length that starts with tag.
std::string idOf(const std::string& tag, size_t length) { return tag + std::string(length - tag.size(), 'x'); }

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string playBody(const std::string& game, const std::string& url = urlOf(60), const std::string& sku = "sku",
                     const std::string& installType = "full") {
  return "{\"game_code\":" + quoted(game) + ",\"install_type\":" + quoted(installType) + ",\"sku_id\":" + quoted(sku) +
         ",\"url\":" + quoted(url) + "}";
}

std::string registration(const std::string& code, const std::vector<std::string>& domains,
                         const std::string& ping = "https://ping.kelo.example/") {
  std::string list;
  for (const std::string& domain : domains) list += (list.empty() ? "" : ",") + quoted(domain);
  return "{\"channelCode\":" + quoted(code) + ",\"onlinePing\":" + quoted(ping) + ",\"allowedSourceDomains\":[" +
         list + "]}";
}

const std::string kGameIdRule = "must be 1 to 64 characters of letters, digits, '_' and '-'";
const std::string kCodeRule = "must be 1 to 64 characters of letters, digits, '.', '_' and '-'";

class FieldBoundsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string platform = root_.path() + "/var/lib/tov-platform";
    fs::create_directories(platform);
    nettest::writeFile(platform + "/settings.json",
                       "{\"allow_loopback_fetch\":true,\"channel_host_suffixes\":[\".kelo.example\"]}");
    chmod((platform + "/settings.json").c_str(), 0644);
    port_ = platformtest::freeLoopbackPort();
  }
  void TearDown() override { tovhosttest::stopTovhost(pid_); }

  void start() {
    std::string said;
    const passwd* account = getpwuid(geteuid());
    pid_ = tovhosttest::startTovhost(root_, port_, &said, account ? account->pw_name : "");
    ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  }
  // The service with the channel "one", registered from its page.
  void startWithChannel() {
    start();
    ASSERT_EQ(call("one.kelo.example", "POST", "/initialise", registration("one", {"one.kelo.example"})).status,
              "success");
  }

  // A request from the page https://<host>.
  Reply call(const std::string& host, const std::string& method, const std::string& target,
             const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: https://" + host + "\r\n";
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    std::string bytes = tovhosttest::roundTrip(port_, request + "\r\n" + body);
    Reply reply;
    if (bytes.rfind("HTTP/1.0 ", 0) == 0) reply.code = std::stoi(bytes.substr(9, 3));
    size_t at = bytes.find("\r\n\r\n");
    if (at == std::string::npos) return reply;
    reply.body = bytes.substr(at + 4);
    if (auto doc = parse(reply.body)) {
      OString status(u"status"), message(u"message");
      reply.status = doc->getString(&status)->narrow();
      reply.message = doc->getString(&message)->narrow();
    }
    return reply;
  }
  Reply play(const std::string& body) { return call("one.kelo.example", "POST", "/one/play", body); }

  std::string data(const std::string& relative) const { return root_.path() + "/var/lib/Kelo Tovlink/" + relative; }
  std::string gamesFile() const { return data("global/config/games.dat"); }
  std::string channelsFile() const { return data("global/config/channels.dat"); }
  // Rows of a query on a data file, read beside the service, as compact JSON.
  static std::string rows(const std::string& file, const std::string& sql) {
    OString path = os(file), statement = os(sql), key(u"data");
    auto db = Database::open(&path);
    if (!db) return "<no file>";
    auto result = db->executeForJson(&statement, {}, &key);
    return result->selectKey(&key) ? ludortest::compact(*result) : "<failed>";
  }
  static int64_t count(const std::string& file, const std::string& sql) {
    std::string text = rows(file, "SELECT count(*) AS n FROM (" + sql + ")");
    size_t at = text.find("\"n\":");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 4));
  }
  std::string logs() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(data("global/logs"))) text += nettest::readFile(e.path());
    return text;
  }

  TovTestRoot root_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(FieldBoundsTest, EachBoundTakesItsEdgeAndRefusesOnePastWithNothingStored) {
  startWithChannel();
  struct Case {
    std::string what;
    std::string target;  // POSTed from https://one.kelo.example
    std::string body;
    std::string message;  // empty: taken
    std::string stored;   // rows this request would store (games.dat, or channels.dat for /initialise)
  };
  auto gameRows = [](const std::string& game) {
    return "SELECT game_id FROM games WHERE game_id = '" + game + "' UNION ALL SELECT game_id FROM events WHERE "
           "game_id = '" + game + "'";
  };
  auto channelRows = [](const std::string& code) {
    return "SELECT CODE FROM channels WHERE CODE = '" + code + "' UNION ALL SELECT CODE FROM domains WHERE CODE = '" +
           code + "'";
  };
  std::vector<std::string> domains64, domains65;
  for (int i = 0; i < 65; ++i) {
    std::string domain = "https://d" + std::to_string(i) + ".kelo.example";
    if (i < 64) domains64.push_back(domain);
    domains65.push_back(domain);
  }
  const std::string game64 = idOf("edge", 64), game65 = idOf("past", 65);
  const std::string code64 = idOf("c.edge", 64), code65 = idOf("c.past", 65);
  const std::vector<Case> cases = {
      {"game id", "/one/play", playBody(game64), "", gameRows(game64)},
      {"game id", "/one/play", playBody(game65), quoted("game_code") + " " + kGameIdRule, gameRows(game65)},
      {"game id", "/one/play", playBody(""), quoted("game_code") + " " + kGameIdRule, gameRows("")},
      {"url", "/one/play", playBody("url-edge", urlOf(8192)), "", gameRows("url-edge")},
      {"url", "/one/play", playBody("url-past", urlOf(8193)), "\"url\" must be at most 8192 bytes",
       gameRows("url-past")},
      {"sku_id", "/one/play", playBody("sku-edge", urlOf(60), std::string(256, 's')), "", gameRows("sku-edge")},
      {"sku_id", "/one/play", playBody("sku-past", urlOf(60), std::string(257, 's')),
       "\"sku_id\" must be at most 256 bytes", gameRows("sku-past")},
      {"install_type", "/one/play", playBody("type-edge", urlOf(60), "sku", std::string(256, 't')), "",
       gameRows("type-edge")},
      {"install_type", "/one/play", playBody("type-past", urlOf(60), "sku", std::string(257, 't')),
       "\"install_type\" must be at most 256 bytes", gameRows("type-past")},
      {"channel code", "/initialise", registration(code64, {"one.kelo.example"}), "", channelRows(code64)},
      {"channel code", "/initialise", registration(code65, {"one.kelo.example"}), quoted("channelCode") + " " + kCodeRule,
       channelRows(code65)},
      {"channel code", "/initialise", registration("../x", {"one.kelo.example"}),
       quoted("channelCode") + " " + kCodeRule, channelRows("../x")},
      {"onlinePing", "/initialise", registration("ping-edge", {"one.kelo.example"}, urlOf(8192)), "",
       channelRows("ping-edge")},
      {"onlinePing", "/initialise", registration("ping-past", {"one.kelo.example"}, urlOf(8193)),
       "\"onlinePing\" must be at most 8192 bytes", channelRows("ping-past")},
      {"domains", "/initialise", registration("list-edge", domains64), "", channelRows("list-edge")},
      {"domains", "/initialise", registration("list-past", domains65),
       "\"allowedSourceDomains\" must list at most 64 domains", channelRows("list-past")},
      {"domain", "/initialise", registration("path", {"one.kelo.example", "https://two.kelo.example/page"}),
       "\"allowedSourceDomains\" element 1 must be an origin: [scheme://]host[:port], the host at most 253 characters",
       channelRows("path")},
      {"domain", "/initialise", registration("long-host", {std::string(250, 'h') + ".kelo.example"}),
       "\"allowedSourceDomains\" element 0 must be an origin: [scheme://]host[:port], the host at most 253 characters",
       channelRows("long-host")},
  };
  for (const Case& c : cases) {
    bool channel = c.target == "/initialise";
    Reply reply = call("one.kelo.example", "POST", c.target, c.body);
    std::string file = channel ? channelsFile() : gamesFile();
    if (c.message.empty()) {
      EXPECT_EQ(reply.status, channel ? "success" : "installing") << c.what << ": " << reply.body;
      EXPECT_GT(count(file, c.stored), 0) << c.what;
    } else {
      EXPECT_EQ(reply.code, 200) << c.what;
      EXPECT_EQ(reply.status, "failed") << c.what;
      EXPECT_EQ(reply.message, c.message) << c.what;
      EXPECT_EQ(count(file, c.stored), 0) << c.what << " was stored";
    }
  }
  // The ids in the path have the same bounds; an empty one is refused alike.
  for (const std::string& target : {"/one/game_data/" + game65, "/one/uninstall/" + game65,
                                    "/one/cancel_download/" + game65, std::string("/one/ack_success/")}) {
    Reply reply = call("one.kelo.example", "GET", target);
    EXPECT_EQ(reply.status, "failed") << target;
    EXPECT_EQ(reply.message, "the game id " + kGameIdRule) << target;
  }
  Reply event = call("one.kelo.example", "GET", "/one/ack_event/" + std::string(65, '7'));
  EXPECT_EQ(event.message, "the event id " + kGameIdRule);
  // Each refusal is a log line of its own, and the value it refused is never logged whole.
  std::string logged = logs();
  EXPECT_NE(logged.find("Refused: \"url\" must be at most 8192 bytes"), std::string::npos);
  EXPECT_EQ(logged.find(urlOf(8193)), std::string::npos);
}

TEST_F(FieldBoundsTest, AChannelsHistoryStaysSmallAfterManyPlaysAtTheLongestIds) {
  startWithChannel();
  // Each play's manifest cannot be fetched: the game fails with a message naming its 8 KiB URL and is removed.
  const int kPlays = 150;
  for (int i = 0; i < kPlays; ++i) {
    std::string game = idOf("g" + std::to_string(i) + "-", 64);
    ASSERT_EQ(play(playBody(game, urlOf(8192))).status, "installing") << i;
  }
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return count(gamesFile(), "SELECT ID FROM games WHERE game_status <> 'removed'") == 0; }, 300))
      << rows(gamesFile(), "SELECT game_id, game_status FROM games WHERE game_status <> 'removed'");
  // What the removed games leave behind is pruned, oldest first.
  EXPECT_LT(count(gamesFile(), "SELECT ID FROM games"), kPlays);
  // Every play wrote five events or more.
  EXPECT_LT(count(gamesFile(), "SELECT ID FROM events"), 2 * kPlays);
  for (const char* route : {"/one/installing", "/one/status_update"}) {
    auto begin = std::chrono::steady_clock::now();
    Reply reply = call("one.kelo.example", "GET", route);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(reply.code, 200) << route;
    EXPECT_LT(reply.body.size(), 2u << 20) << route;
    std::printf("%s after %d plays at 64-character ids with 8 KiB URLs: %zu bytes in %.3f s\n", route, kPlays,
                reply.body.size(), seconds);
  }
  // The newest games are still told of.
  std::string newest = idOf("g" + std::to_string(kPlays - 1) + "-", 64);
  EXPECT_NE(call("one.kelo.example", "GET", "/one/installing").body.find(newest), std::string::npos);
}

TEST_F(FieldBoundsTest, RowsWithIdsOverTheBoundsLeftByAnEarlierVersionGoAtStart) {
  // What an earlier version stored: games, events and channels of ids over the bounds, beside ones within them.
  fs::create_directories(data("global/config"));
  const std::string longGame = idOf("long", 200), longChannel = idOf("longchannel", 300);
  const std::string keptGame = idOf("kept", 64);
  {
    OString path = os(gamesFile());
    auto db = Database::open(&path);
    ASSERT_TRUE(db->execute(&Ludor::SQL_CREATE_GAMES));
    ASSERT_TRUE(db->execute(&Ludor::SQL_CREATE_EVENTS));
    for (const auto& [game, channel] : std::vector<std::pair<std::string, std::string>>{
             {longGame, "one"}, {"short", longChannel}, {keptGame, "one"}, {"../x", "one"}}) {
      OString insert = os("INSERT INTO games (game_id, game_user_id, game_status, channel_id, install_type) VALUES ('" +
                          game + "', 'S-1-5-18', 'removed', '" + channel + "', 'full')");
      ASSERT_TRUE(db->execute(&insert));
      OString event = os("INSERT INTO events (game_id, game_user_id, event_type, channel_id, event_code, "
                         "event_message) VALUES ('" + game + "', 'S-1-5-18', 'download', '" + channel + "', 2, 'x')");
      ASSERT_TRUE(db->execute(&event));
    }
  }
  {
    OString path = os(channelsFile());
    auto db = Database::open(&path);
    ChannelManager::createTables(db.get());
    for (const std::string& code : {longChannel, std::string(""), std::string("one")}) {
      OString channel = os("INSERT INTO channels (STATUS, CODE) VALUES ('active', '" + code + "')");
      OString domain = os("INSERT INTO domains (CODE, DOMAIN) VALUES ('" + code + "', 'https://one.kelo.example')");
      ASSERT_TRUE(db->execute(&channel) && db->execute(&domain));
    }
  }
  // The folders of the long id and of the kept one; the long id's goes, and nothing outside the games' folder.
  fs::create_directories(data("users/" + longGame + "/game"));
  fs::create_directories(data("users/" + keptGame + "/game"));
  fs::create_directories(data("x"));
  start();

  EXPECT_EQ(rows(gamesFile(), "SELECT game_id FROM games UNION ALL SELECT game_id FROM events"),
            "[{\"game_id\":\"" + keptGame + "\"},{\"game_id\":\"" + keptGame + "\"}]");
  EXPECT_EQ(rows(channelsFile(), "SELECT CODE FROM channels UNION ALL SELECT CODE FROM domains"),
            "[{\"CODE\":\"one\"},{\"CODE\":\"one\"}]");
  EXPECT_FALSE(fs::exists(data("users/" + longGame)));
  EXPECT_TRUE(fs::exists(data("users/" + keptGame + "/game")));
  EXPECT_TRUE(fs::exists(data("x")));
  // One line for the games and one for the channels, not one per row.
  std::string logged = logs();
  size_t games = logged.find("Removed 3 games, 1 game folders and 3 events whose game id or channel code is out of "
                             "bounds");
  EXPECT_NE(games, std::string::npos) << logged;
  EXPECT_NE(logged.find("Removed 2 channels and 2 of their domains whose code is out of bounds"), std::string::npos);
  EXPECT_EQ(logged.find(longGame), std::string::npos);
  // The channel within the bounds is served as before.
  EXPECT_EQ(call("one.kelo.example", "GET", "/one/installed").code, 200);
}

TEST_F(FieldBoundsTest, OriginsCompareWithoutRegardToCase) {
  start();
  // Registered from a page whose host a page's author wrote in capitals; browsers send it in small letters.
  ASSERT_EQ(call("Shop.Games.kelo.example", "POST", "/initialise",
                 registration("shop", {"https://Shop.Games.kelo.example"}))
                .status,
            "success");
  EXPECT_EQ(rows(channelsFile(), "SELECT DOMAIN FROM domains WHERE CODE = 'shop'"),
            "[{\"DOMAIN\":\"https://shop.games.kelo.example\"}]");
  for (const char* page : {"shop.games.kelo.example", "SHOP.games.kelo.example"}) {
    EXPECT_EQ(call(page, "GET", "/shop/installed").code, 200) << page;
  }
  // The page may register again, as any page of the channel may.
  EXPECT_EQ(call("shop.games.kelo.example", "POST", "/initialise",
                 registration("shop", {"shop.games.kelo.example"})).status,
            "success");
  // A row an earlier version stored in capitals is read in small letters.
  {
    OString path = os(channelsFile());
    auto db = Database::open(&path);
    OString channel(u"INSERT INTO channels (STATUS, CODE) VALUES ('active', 'old')");
    OString domain(u"INSERT INTO domains (CODE, DOMAIN) VALUES ('old', 'HTTPS://Old.Kelo.Example')");
    ASSERT_TRUE(db->execute(&channel) && db->execute(&domain));
  }
  EXPECT_EQ(call("old.kelo.example", "GET", "/old/installed").code, 200);
  EXPECT_EQ(call("other.kelo.example", "GET", "/old/installed").code, 401);
}

TEST_F(FieldBoundsTest, ARegistrationThatWouldStoreNoHostFailsAndSaysWhy) {
  start();
  Reply reply = call("one.kelo.example", "POST", "/initialise",
                     registration("lonely", {"https://shop.elsewhere.example", "http://one.kelo.example"}));
  EXPECT_EQ(reply.status, "failed");
  EXPECT_EQ(reply.message, "\"allowedSourceDomains\" names no host under \"channel_host_suffixes\"");
  EXPECT_EQ(count(channelsFile(), "SELECT CODE FROM channels WHERE CODE = 'lonely'"), 0);
  EXPECT_NE(logs().find("Channel registration refused for [lonely]: \"allowedSourceDomains\" names no host under "
                        "\"channel_host_suffixes\""),
            std::string::npos);
  // A channel that keeps the hosts it had is not changed by such a list either.
  ASSERT_EQ(call("one.kelo.example", "POST", "/initialise", registration("one", {"one.kelo.example"})).status,
            "success");
  EXPECT_EQ(call("one.kelo.example", "POST", "/initialise", registration("one", {"shop.elsewhere.example"})).status,
            "failed");
  EXPECT_EQ(call("one.kelo.example", "GET", "/one/installed").code, 200);
}

}  // namespace

// The game routes through the service's own listener on 127.0.0.1: requests
// over real sockets, the origin check, the game library on a real games.dat.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "networklib/tests/network_fixture.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/interface/httphandler.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/process/machineinfo.h"
#include "tovexe/tests/library/ludortest.h"

namespace fs = std::filesystem;
using namespace ludortest;

namespace {

// Tests the game routes end to end over a real loopback socket. Each test's SetUp builds the
// library through LudorTest, registers channel "chan" with games.kelo.example as its only allowed
// source domain in a fresh channels.dat, and starts an HttpHandler on a port from
// nettest::closedPort. send makes one connection per request, writes an HTTP/1.0 request carrying
// kOrigin unless told otherwise, reads until the server closes, and reduces the reply to a status
// and a compacted JSON body. addUserGame, addPlayable and event seed games.dat rows and events for
// the current user and kChannel. TearDown drops the listener before the channel database and
// config it reads.
const std::string kChild = std::string(TOV_BINARY_DIR) + "/platformlib/tovtestchild";
// The default header on every request; its host is the registered channel's allowed domain, so
// requests pass the origin check unless a test passes other headers.
const std::string kOrigin = "Origin: https://games.kelo.example\r\n";

// status stays 0 when the connection failed or the reply did not start with "HTTP/1.0 "; body is
// empty when no header end arrived and "<not json>" when the body did not parse.
struct Reply {
  int status = 0;
  std::string body;
};

class GameRoutesTest : public LudorTest {
 protected:
  void SetUp() override {
    LudorTest::SetUp();
    // The routes' user is then nobody, as whom the games can run.
    canPlay_ = playAsNobody();
    openGames();
    // Recorded once so game rows are written for this user and game_data's user column can be
    // compared with it.
    user_ = Tovhost::getUserId()->narrow();
    OString channels = os(getFolderPath(FOLDER_CONFIG)->narrow() + "/channels.dat");
    Tovhost::state().channelDatabase = Database::open(&channels);
    ChannelManager::createTables(Tovhost::state().channelDatabase.get());
    // The page origin matches the one allowed domain, so registerChannel must report kRegistered;
    // any other outcome stops the test.
    OString registration(u"{\"channelCode\":\"chan\",\"allowedSourceDomains\":[\"games.kelo.example\"]}");
    OString page(u"https://games.kelo.example");
    ASSERT_EQ(ChannelManager::registerChannel(Tovhost::state().channelDatabase.get(), &registration, &page),
              ChannelManager::RegisterResult::kRegistered);
    // Reset before setting ports so no setting from an earlier test reaches this listener.
    GlobalConfig::instance().reset();
    // A port nothing listens on, for the listener to take.
    GlobalConfig::instance().ports = {nettest::closedPort()};
    listener_ = HttpHandler::create(library_.get());
    ASSERT_NE(listener_, nullptr);
    EXPECT_TRUE(listener_->start().ok());
  }
  void TearDown() override {
    // The listener goes first so no request is served while the channel database and config below
    // are being released.
    listener_.reset();
    Tovhost::state().channelDatabase.reset();
    GlobalConfig::instance().reset();
    LudorTest::TearDown();
  }

  // One request on its own connection; the status and body of the reply (status 0: none).
  Reply send(const std::string& method, const std::string& target, const std::string& body = "",
             const std::string& headers = kOrigin) {
    // SOCK_CLOEXEC keeps this descriptor out of game programs that play launches.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(listener_->getPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Reply reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return reply;
    }
    // The read loop below ends only at the server's close or after 60 s without data, so the
    // request is a single HTTP/1.0 exchange on its own connection.
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers;
    // Only POST declares a length; GET requests here carry no body.
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string bytes;
    char buffer[8192];
    pollfd p{fd, POLLIN, 0};
    for (ssize_t n; poll(&p, 1, 60000) > 0 && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes.append(buffer, n);
    close(fd);
    // The status is the three digits after "HTTP/1.0 ", so "HTTP/1.0 401 Unauthorized" gives 401.
    if (bytes.rfind("HTTP/1.0 ", 0) == 0) reply.status = std::stoi(bytes.substr(9, 3));
    size_t at = bytes.find("\r\n\r\n");
    if (at != std::string::npos) {
      // Tests compare the parsed and compacted body against exact strings, so whitespace in the
      // server's JSON does not matter.
      auto doc = parse(bytes.substr(at + 4));
      reply.body = doc ? compact(*doc) : "<not json>";
    }
    return reply;
  }
  // extra is spliced in before the closing brace: play("fresh", false, ",\"url\":\"u\"") sends
  // {"game_code":"fresh","url":"u"}, and force selects /chan/play/force.
  Reply play(const std::string& game, bool force = false, const std::string& extra = "") {
    return send("POST", force ? "/chan/play/force" : "/chan/play", "{\"game_code\":\"" + game + "\"" + extra + "}");
  }

  OString user() const { return os(user_); }
  void addUserGame(const std::string& game, const std::string& status,
                   std::initializer_list<std::pair<const char*, std::string>> texts = {},
                   std::initializer_list<std::pair<const char*, int64_t>> numbers = {}) {
    OString u = user();
    addGame(game, status, texts, numbers, &u, &kChannel);
  }
  // A ready game whose program is the platform tests' child, waiting until it is killed.
  void addPlayable(const std::string& game) {
    // The child program is copied into the game's folder and launched with the argument sleep, so
    // it runs until it is killed.
    std::string folder = userFolder(game) + "/game";
    fs::create_directories(folder);
    fs::copy_file(kChild, folder + "/game.exe");
    addUserGame(game, "ready", {{"launch_command", folder + "/game.exe sleep"}}, {{"is_playable", 1}});
  }
  // The event has an empty file argument; its returned id is what ack_event takes.
  int64_t event(const std::string& game, int type, int32_t code, const char* message) {
    OString g = os(game), u = user(), m(message), f(u"");
    return Ludor::addGameEvent(type, code, &f, &m, &g, &u, &kChannel);
  }

  const std::string kInstalling = "{\"status\":\"installing\"}";
  const std::string kFailed = "{\"status\":\"failed\"}";
  const std::string kSuccess = "{\"status\":\"success\"}";
  std::string user_;
  bool canPlay_ = false;
  std::unique_ptr<HttpHandler> listener_;
};

TEST_F(GameRoutesTest, ForeignOriginIsNotAuthorized) {
  // Every route of channel chan, sent with a foreign origin, must be refused and leave g1 as it
  // was.
  addUserGame("g1", "ready");
  for (const char* target : {"/chan/installed", "/chan/play", "/chan/game_data/g1", "/chan/ack_event/1",
                             "/chan/uninstall/g1/force"}) {
    Reply reply = send("GET", target, "", "Origin: https://evil.example\r\n");
    EXPECT_EQ(reply.status, 401) << target;
    EXPECT_EQ(reply.body, "{\"status\":\"Not Authorized\"}") << target;
  }
  EXPECT_EQ(column("g1", "game_status"), "ready");
}

TEST_F(GameRoutesTest, PlayDecidesByTheGamesState) {
  // Downloading or installing with no thread left to finish it: resumed from
  // the row's URL, or failed (and removed) with none from the row or the play.
  addUserGame("loading", "downloading",
              {{"op_game_download_state_data", "{\"url\":\"http://127.0.0.1:1/kelo-manifest.json\"}"}});
  addUserGame("setting-up", "installing");
  addUserGame("going", "uninstalling");
  EXPECT_EQ(play("loading").body, kInstalling);
  EXPECT_EQ(play("setting-up").body, kFailed);
  EXPECT_EQ(column("setting-up", "game_status"), "removed");
  EXPECT_EQ(play("going").body, kFailed);
  // The resumed download ran, and failed on the refused port.
  EXPECT_TRUE(platformtest::waitUntil([&] { return column("loading", "game_status") == "removed"; }, 60));

  // Paused: resumed from its saved progress, or failed (and removed) without one.
  addUserGame("paused", "download_paused_by_user",
              {{"op_game_download_state_data", "{\"url\":\"http://127.0.0.1:1/kelo-manifest.json\"}"}});
  addUserGame("lost", "install_paused_by_user");
  // A paused download with a saved URL resumes and answers success, where a downloading one
  // answers installing.
  EXPECT_EQ(play("paused").body, kSuccess);
  EXPECT_EQ(play("lost").body, kFailed);
  EXPECT_EQ(column("lost", "game_status"), "removed");

  // Payloads that cannot be acted on still get their one reply.
  EXPECT_EQ(send("POST", "/chan/play").body, kFailed);
  EXPECT_EQ(send("POST", "/chan/play", "not json").body, kFailed);
  // The bad game code is refused with a message before any row exists, as the query on the next
  // line confirms.
  EXPECT_EQ(play("../escape", false, ",\"install_type\":\"full\",\"url\":\"http://127.0.0.1:1/x\"").body,
            "{\"message\":\"\\\"game_code\\\" must be 1 to 64 characters of letters, digits, '_' and '-'\","
            "\"status\":\"failed\"}");
  EXPECT_EQ(rows("SELECT game_id FROM games WHERE game_id = '../escape'"), "[]");
}

TEST_F(GameRoutesTest, PlayOfANewGameQueuesItsDownload) {
  Reply reply = play("fresh", false, ",\"install_type\":\"full\",\"url\":\"http://127.0.0.1:1/kelo-manifest.json\"");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, kInstalling);
  EXPECT_NE(column("fresh", "game_status"), "<none>");
  // The unreachable manifest fails the download and removes the game again.
  EXPECT_TRUE(platformtest::waitUntil([&] { return column("fresh", "game_status") == "removed"; }, 60));
  // A request the library refuses is no download in progress.
  EXPECT_EQ(play("untyped", false, ",\"url\":\"http://127.0.0.1:1/x\"").body, kFailed);
  // The query form acts like the body.
  addUserGame("queried", "downloading",
              {{"op_game_download_state_data", "{\"url\":\"http://127.0.0.1:1/kelo-manifest.json\"}"}});
  // The data parameter is URL-encoded JSON that decodes to {"game_code":"queried"}.
  EXPECT_EQ(send("GET", "/chan/play?data=%7B%22game_code%22%3A%22queried%22%7D").body, kInstalling);
}

TEST_F(GameRoutesTest, PlayLaunchesAndForceEndsTheOtherGame) {
  ASSERT_TRUE(fs::exists(kChild)) << "build the tovtestchild target";
  // canPlay_ is false when playAsNobody could not make nobody the routes' user.
  if (!canPlay_) GTEST_SKIP() << "needs root and the account nobody";
  addPlayable("first");
  addPlayable("second");
  EXPECT_EQ(play("first").body, "{\"status\":\"playing\"}");
  EXPECT_EQ(play("first").body, "{\"status\":\"already_playing\"}");
  EXPECT_EQ(play("second").body, "{\"status\":\"other_game_already_playing\"}");
  Reply playing = send("GET", "/chan/playing");
  // While first runs, /playing names it and both lists are empty.
  EXPECT_EQ(playing.body, "{\"failed\":[],\"played\":[],\"playing\":\"first\"}");

  // Force ends first, which returns to ready, and starts second.
  EXPECT_EQ(play("second", true).body, "{\"status\":\"playing\"}");
  EXPECT_EQ(column("first", "game_status"), "ready");
  EXPECT_EQ(column("second", "game_status"), "playing");
  OString u = user();
  // Ending second moves its session into played with a duration, and the playing key disappears.
  library().endGame(&u, &kChannel);
  EXPECT_EQ(column("second", "game_status"), "ready");
  playing = send("GET", "/chan/playing");
  EXPECT_NE(playing.body.find("\"played\":[{\"duration_in_seconds\":"), std::string::npos) << playing.body;
  EXPECT_EQ(playing.body.find("\"playing\":"), std::string::npos);

  // A game that cannot start answers failed with the launch's message when it has one.
  OString unplayable(u"UPDATE games SET is_playable = 0 WHERE game_id = 'first'");
  ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&unplayable));
  EXPECT_EQ(play("first").body, kFailed);
  EXPECT_NE(send("GET", "/chan/playing").body.find("\"failure_message\":\"The game is not playable\""),
            std::string::npos);
}

TEST_F(GameRoutesTest, ListsAndOneGamesRow) {
  addUserGame("ready1", "ready", {{"last_played_at", "2024-03-10 08:00:00"}});
  addUserGame("loading", "downloading", {}, {{"game_download_progress", 30}});
  // The installing entry carries this game's latest event: its id, code 1 and message.
  int64_t latest = event("loading", Ludor::EVENT_DOWNLOAD, 1, "Download Thread starting");

  // Only the ready game is listed as installed; the downloading one is listed under installing
  // with its progress of 30.
  EXPECT_EQ(send("GET", "/chan/installed").body,
            "{\"installed\":[{\"game_code\":\"ready1\"}],\"status\":\"success\"}");
  std::string installing = "{\"installing\":[{\"downloaded\":30,\"event_code\":1,\"event_id\":" +
                           std::to_string(latest) +
                           ",\"game_code\":\"loading\",\"installed\":0,\"message\":\"Download Thread starting\","
                           "\"status\":\"downloading\"}],\"status\":\"success\"}";
  EXPECT_EQ(send("GET", "/chan/installing").body, installing);
  EXPECT_EQ(send("GET", "/chan/status_update").body,
            "{\"failed\":[],\"installed\":{\"installed\":[{\"game_code\":\"ready1\"}],\"status\":\"success\"},"
            "\"installing\":" + installing + ",\"played\":[]}");

  Reply row = send("GET", "/chan/game_data/ready1");
  auto doc = parse(row.body);
  ASSERT_NE(doc, nullptr) << row.body;
  EXPECT_EQ(doc->getString(&Ludor::COLUMN_GAME_ID)->narrow(), "ready1");
  EXPECT_EQ(doc->getString(&Ludor::COLUMN_GAME_USER_ID)->narrow(), user_);
  // The row comes back on its own, not wrapped under the games root key.
  EXPECT_FALSE(doc->hasKey(&Ludor::ROOT_GAMES));
  EXPECT_EQ(send("GET", "/chan/game_data/none").body, kFailed);
  // An unregistered channel code is refused even with the allowed origin.
  EXPECT_EQ(send("GET", "/other/installed").status, 401);
}

TEST_F(GameRoutesTest, AcknowledgingEvents) {
  int64_t one = event("g1", Ludor::EVENT_PLAY, 2, "The game is not playable");
  int64_t two = event("g1", Ludor::EVENT_PLAY, 4, "Launch Command is NULL");
  event("g2", Ludor::EVENT_PLAY, 2, "The game is not playable");
  EXPECT_EQ(send("GET", "/chan/ack_event/" + std::to_string(one)).body, kSuccess);
  // A non-numeric id still answers success but acknowledges nothing, so only event 1 is
  // acknowledged below.
  EXPECT_EQ(send("GET", "/chan/ack_event/abc").body, kSuccess);
  EXPECT_EQ(rows("SELECT ID, acknowledged FROM events ORDER BY ID"),
            "[{\"ID\":1,\"acknowledged\":1},{\"ID\":2,\"acknowledged\":0},{\"ID\":3,\"acknowledged\":0}]");
  // ack_failure acknowledges g1's remaining event and ack_success g2's, leaving none
  // unacknowledged.
  EXPECT_EQ(send("GET", "/chan/ack_failure/g1").body, kSuccess);
  EXPECT_EQ(rows("SELECT acknowledged FROM events WHERE ID = ?", {two}), "[{\"acknowledged\":1}]");
  EXPECT_EQ(send("GET", "/chan/ack_success/g2").body, kSuccess);
  EXPECT_EQ(rows("SELECT ID FROM events WHERE acknowledged = 0"), "[]");
}

TEST_F(GameRoutesTest, CancelAndUninstall) {
  addUserGame("g1", "downloading");
  event("g1", Ludor::EVENT_DOWNLOAD, 1, "Download Thread starting");
  fs::create_directories(userFolder("g1") + "/temp");
  // Cancelling marks the game removed, deletes the user's folder for it and acknowledges its
  // events.
  EXPECT_EQ(send("GET", "/chan/cancel_download/g1").body, kSuccess);
  EXPECT_EQ(column("g1", "game_status"), "removed");
  EXPECT_FALSE(fs::exists(userFolder("g1")));
  EXPECT_EQ(rows("SELECT ID FROM events WHERE acknowledged = 0"), "[]");
  EXPECT_EQ(send("GET", "/chan/cancel_download/none").body, kFailed);

  addUserGame("g2", "ready");
  addUserGame("g3", "ready");
  fs::create_directories(userFolder("g2") + "/game");
  EXPECT_EQ(send("GET", "/chan/uninstall/g2/force").body, "{\"status\":\"accepted\"}");
  EXPECT_FALSE(fs::exists(userFolder("g2")));
  // Without /force the answer says what happened: accepted when the game was removed, failed when there was none.
  EXPECT_EQ(send("GET", "/chan/uninstall/g3").body, "{\"status\":\"accepted\"}");
  EXPECT_EQ(column("g3", "game_status"), "removed");
  EXPECT_EQ(send("GET", "/chan/uninstall/none").body, kFailed);
  // With /force, uninstalling a game that does not exist is still accepted.
  EXPECT_EQ(send("GET", "/chan/uninstall/none/force").body, "{\"status\":\"accepted\"}");
}

}  // namespace

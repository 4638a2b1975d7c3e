// End to end: two channel pages and a user drive the built Tovhost.exe through
// games' lives, with the games served by a fixture channel server: install,
// play, a stop of the service, uninstall, the daily check.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zlib.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "networklib/tests/network_fixture.h"
#include "platformlib/osystem.h"
#include "tovexe/src/process/database.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/tests/library/ludortest.h"
#include "tovexe/tests/tovhostprocess.h"

namespace fs = std::filesystem;
using namespace ludortest;

namespace {

const std::string kChild = std::string(TOV_BINARY_DIR) + "/platformlib/tovtestchild";
const std::string kInstalling = "{\"status\":\"installing\"}";
const std::string kFailed = "{\"status\":\"failed\"}";
const std::string kSuccess = "{\"status\":\"success\"}";

// A folder read-only through a bind mount over it, as a disk remounted read-only: files already open stay
// open, nothing new is created in it (a database's journal included).
struct ReadOnlyFolder {
  std::string path;
  bool made = false;
  explicit ReadOnlyFolder(std::string folder) : path(std::move(folder)) {
    if (mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return;
    made = true;
    if (mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) release();
  }
  ~ReadOnlyFolder() { release(); }
  void release() {
    if (made) umount2(path.c_str(), MNT_DETACH);
    made = false;
  }
};

class GameLibraryEndToEnd : public ::testing::Test {
 protected:
  // The channel server's two games of the same files: one sent at full speed,
  // one whose second file trickles in for about 20 s.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/tovchannel.XXXXXX";
    files_ = new std::string(mkdtemp(pattern));
    server_ = nettest::FixtureServer::start({"--root", *files_}).release();
    ASSERT_NE(server_, nullptr);
    fast_ = new std::string(serveGame("fast", ""));
    slow_ = new std::string(serveGame("slow", "?rate=20000"));
    quick_ = new std::string(serveGame("quick", "", "game.exe exit 0"));
    // Its launch program starts the game in a session of its own and ends at once; the game writes its pid.
    char launched[] = "/tmp/tovlaunched.XXXXXX";
    launched_ = new std::string(mkdtemp(launched));
    fs::permissions(*launched_, fs::perms::all);
    launcher_ = new std::string(serveGame("launcher", "", "game.exe launch " + *launched_ + "/pid"));
  }
  static void TearDownTestSuite() {
    delete server_;
    std::error_code ec;
    fs::remove_all(*files_, ec);
    delete files_;
    delete fast_;
    delete slow_;
    delete quick_;
    fs::remove_all(*launched_, ec);
    delete launched_;
    delete launcher_;
  }

  // A zip holding the test child as game.exe (a Unix entry with its execute
  // bits) and a plain data file; the manifest's URL.
  static std::string serveGame(const std::string& prefix, const std::string& dataQuery,
                               const std::string& launch = "game.exe sleep") {
    std::string zip = *files_ + "/" + prefix + "-pack.zip";
    const char* script =
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    info = zipfile.ZipInfo('game.exe', date_time=(2024, 1, 1, 0, 0, 0))\n"
        "    info.external_attr = 0o100755 << 16\n"
        "    info.compress_type = zipfile.ZIP_DEFLATED\n"
        "    z.writestr(info, open(sys.argv[2], 'rb').read())\n";
    EXPECT_EQ(platformtest::run({"python3", "-c", script, zip, kChild}), 0);
    std::string pack = nettest::readFile(zip);
    std::string data = nettest::makeContent(400000, 3);
    nettest::writeFile(*files_ + "/" + prefix + "-data.bin", data);
    std::string manifest = "{\"install\":{\"paths\":[{\"path\":\"pack.zip\",\"actions\":[\"unzip\"],\"crc\":\"" +
                           crcText(pack) + "\",\"size\":" + std::to_string(pack.size()) +
                           "},{\"path\":\"data.bin" + dataQuery + "\",\"actions\":[\"copy\"],\"crc\":\"" +
                           crcText(data) + "\",\"size\":" + std::to_string(data.size()) +
                           "}]},\"attributes\":{\"launch\":\"" + launch + "\"}}";
    nettest::writeFile(*files_ + "/" + prefix + "-kelo-manifest.json", manifest);
    return server_->url("http", "/files/" + prefix + "-kelo-manifest.json");
  }

  void SetUp() override {
    nobody_ = OUserAccount::fromName("nobody");
    // Games never run as root: as root the tests name nobody as the user at the console.
    if (geteuid() != 0 || !nobody_) GTEST_SKIP() << "needs root and the account nobody";
    ASSERT_TRUE(fs::exists(kChild)) << "build the tovtestchild target";
    // The game's user must reach the game's files inside the root.
    fs::permissions(root_.path(), fs::perms(0755));
  }
  // The service leaves the small disks before they go.
  void TearDown() override {
    tovhosttest::stopTovhost(pid_);
    pid_ = -1;
    for (auto disk = smallDisks_.rbegin(); disk != smallDisks_.rend(); ++disk) umount2(disk->c_str(), MNT_DETACH);
  }

  // A tmpfs of the size ("4m") mounted over the folder (made when missing) until the test ends, as a small disk
  // of its own that another program can fill. Empty when mounted, else why it could not be.
  std::string mountSmallDisk(const std::string& folder, const std::string& size) {
    fs::create_directories(folder);
    if (mount("tovtest", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) != 0) {
      return std::string("mounting a small tmpfs is not allowed here: ") + strerror(errno);
    }
    smallDisks_.push_back(folder);
    return "";
  }
  // Another program takes every byte that is left on the disk of the file.
  static void fillDisk(const std::string& filler) {
    std::ofstream out(filler, std::ios::binary);
    std::string block(1 << 12, 'f');
    while (out.write(block.data(), block.size())) {
    }
  }

  // The folder's writes refused until lift: its disk full (another program took what was left) or the
  // folder read-only. made is false when the read-only mount could not be made.
  struct RefusedWrites {
    std::string filler;
    std::unique_ptr<ReadOnlyFolder> readOnly;
    bool made = true;
    RefusedWrites(const std::string& folder, bool full) : filler(folder + "/filler") {
      if (full) {
        fillDisk(filler);
      } else {
        readOnly = std::make_unique<ReadOnlyFolder>(folder);
        made = readOnly->made;
      }
    }
    void lift() {
      if (readOnly) readOnly->release();
      fs::remove(filler);
    }
  };

  // Starts the service with the settings the channel server needs, then
  // registers the channels "one" and "two", each from its own page's host.
  // settingsExtra: more members for settings.json, each with its leading comma.
  void startService(int dailyCheckSeconds = 86400, const std::string& settingsExtra = "") {
    std::string platform = root_.path() + "/var/lib/tov-platform";
    fs::create_directories(platform);
    nettest::writeFile(platform + "/settings.json",
                       "{\"allow_loopback_fetch\":true,\"channel_host_suffixes\":[\".kelo.example\"],"
                       "\"daily_check_period_seconds\":" + std::to_string(dailyCheckSeconds) + settingsExtra + "}");
    chmod((platform + "/settings.json").c_str(), 0644);
    port_ = platformtest::freeLoopbackPort();
    restartService();
    registerChannels();
  }
  // The channels "one" and "two", each from its own page's host.
  void registerChannels() {
    for (const char* channel : {"one", "two"}) {
      std::string payload = std::string("{\"channelCode\":\"") + channel + "\",\"allowedSourceDomains\":[\"" + channel +
                            ".kelo.example\"]}";
      ASSERT_EQ(call(channel, "POST", "/initialise", payload), kSuccess) << channel;
    }
  }

  // The service again on the same root and port, as after a restart.
  void restartService() {
    std::string said;
    std::vector<std::pair<std::string, std::string>> saved;
    if (!clockFile_.empty()) {
      // The service's wall clock is the test's to move: libfaketime reads the
      // offset from the file at every call; the monotonic clocks stay real.
      std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
      for (const auto& [name, value] :
           std::vector<std::pair<std::string, std::string>>{{"LD_PRELOAD", kFakeTime},
                                                            {"FAKETIME_TIMESTAMP_FILE", clockFile_},
                                                            {"FAKETIME_NO_CACHE", "1"},
                                                            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                                                            {"ASAN_OPTIONS", asan + ":verify_asan_link_order=0"}}) {
        saved.emplace_back(name, getenv(name.c_str()) ? getenv(name.c_str()) : "");
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    pid_ = tovhosttest::startTovhost(root_, port_, &said, "nobody");
    for (const auto& [name, value] : saved) {
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  }
  // The service's clocks from its next start: the wall clock offset by the file's text ("+0", "-1h", "+2h").
  void fakeClock(const std::string& offset) {
    if (clockFile_.empty()) clockFile_ = root_.path() + "/wall-clock";
    nettest::writeFile(clockFile_ + ".part", offset + "\n");
    fs::rename(clockFile_ + ".part", clockFile_);
  }
  // Seconds from the first play event's start label to the last one's.
  int64_t playLabelsMoved() {
    std::string moved = rows(
        "SELECT CAST((SELECT strftime('%s', event_time) FROM events WHERE event_type = 'play' ORDER BY ID DESC LIMIT 1) "
        "- (SELECT strftime('%s', event_time) FROM events WHERE event_type = 'play' ORDER BY ID LIMIT 1) AS INTEGER) "
        "AS moved");
    return std::stoll(moved.substr(moved.find(':') + 1));
  }
  // The whole seconds of a number member of the first played event the page reads.
  int64_t playedSeconds(const std::string& channel) {
    std::string playing = call(channel, "GET", "/" + channel + "/playing");
    size_t at = playing.find("\"duration_in_seconds\":");
    return at == std::string::npos ? -1 : std::stoll(playing.substr(at + 22));
  }
  int64_t timePlayed(const std::string& game) {
    std::string kept = rows("SELECT time_played FROM games WHERE game_id = '" + game + "'");
    return std::stoll(kept.substr(kept.find(':') + 1));
  }
  // The user closes the game that plays (it is killed) and the play ends.
  void closeGame(const std::string& channel, const std::string& game) {
    pid_t pid = 0;
    ASSERT_TRUE(platformtest::waitUntil([&] { return (pid = processOf(program(game))) > 0; })) << game;
    kill(pid, SIGKILL);
    EXPECT_TRUE(waitForStatus(channel, game, "ready")) << game;
  }
  // The pid the launcher's game wrote; 0 until it has.
  pid_t launchedGame() {
    std::string text = nettest::readFile(*launched_ + "/pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stoi(text));
  }

  // A request from the channel's page; the reply's JSON, compact.
  std::string call(const std::string& channel, const std::string& method, const std::string& target,
                   const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: https://" + channel +
                          ".kelo.example\r\n";
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    std::string reply = tovhosttest::roundTrip(port_, request + "\r\n" + body);
    size_t at = reply.find("\r\n\r\n");
    auto doc = at == std::string::npos ? nullptr : parse(reply.substr(at + 4));
    return doc ? compact(*doc) : "<no json: " + reply + ">";
  }
  std::string play(const std::string& channel, const std::string& game, const std::string& url = "",
                   bool force = false) {
    return call(channel, "POST", "/" + channel + (force ? "/play/force" : "/play"),
                "{\"game_code\":\"" + game + "\",\"install_type\":\"full\",\"url\":\"" + url + "\"}");
  }
  // A game installed and ready on each channel: game one on "one", game two on "two".
  void installOnEach(const std::string& one, const std::string& oneUrl, const std::string& two,
                     const std::string& twoUrl) {
    ASSERT_EQ(play("one", one, oneUrl), kInstalling);
    ASSERT_EQ(play("two", two, twoUrl), kInstalling);
    ASSERT_TRUE(waitForStatus("one", one, "ready"));
    ASSERT_TRUE(waitForStatus("two", two, "ready"));
  }
  // One member of the game's row as the channel sees it; "<none>" without a row or member.
  std::string row(const std::string& channel, const std::string& game, const char* member) {
    auto doc = parse(call(channel, "GET", "/" + channel + "/game_data/" + game));
    OString key(member);
    return doc && doc->hasKey(&key) ? doc->getString(&key)->narrow() : "<none>";
  }
  bool waitForStatus(const std::string& channel, const std::string& game, const std::string& status) {
    return platformtest::waitUntil([&] { return row(channel, game, "game_status") == status; }, 90);
  }
  // Rows of a query on games.dat, read beside the service.
  std::string rows(const std::string& sql) {
    OString file = os(data("global/config/games.dat")), statement = os(sql), key(u"data");
    auto db = Database::open(&file);
    auto result = db->executeForJson(&statement, {}, &key);
    return result->selectKey(&key) ? compact(*result) : "<failed>";
  }
  void sql(const std::string& statement) {
    OString file = os(data("global/config/games.dat")), text = os(statement);
    auto db = Database::open(&file);
    ASSERT_TRUE(db && db->execute(&text)) << statement;
  }
  std::string data(const std::string& relative) const { return root_.path() + "/var/lib/Kelo Tovlink/" + relative; }
  std::string program(const std::string& game) const { return data("users/" + game + "/game/game.exe"); }
  std::string mainLog() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(data("global/logs"))) {
      if (e.path().filename().string().rfind("zx.main.log", 0) == 0) text += nettest::readFile(e.path());
    }
    return text;
  }

  std::string allLogs() const {
    std::string text;
    for (const auto& e : fs::directory_iterator(data("global/logs"))) text += nettest::readFile(e.path());
    return text;
  }

  // A game of one archive whose one entry, "big.bin", is size bytes of one value:
  // its extraction writes for seconds while the archive is a few megabytes.
  // The deflate stream is one compressed block repeated: each ends in
  // a full flush, so none refers back to another. The manifest's URL.
  static std::string serveLongExtraction(uint64_t size) {
    const uint64_t kBlock = 1 << 20;
    // Not zeros: an extraction may leave runs of zeros as holes instead of writing them.
    std::string zeros(kBlock, 'x');
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    auto deflateBlock = [&](int flush, bool input) {
      std::string out(kBlock, '\0');
      z.next_in = input ? reinterpret_cast<Bytef*>(zeros.data()) : nullptr;
      z.avail_in = input ? static_cast<uInt>(kBlock) : 0;
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      out.resize(out.size() - z.avail_out);
      return out;
    };
    std::string stream = deflateBlock(Z_FULL_FLUSH, true);
    std::string again = deflateBlock(Z_FULL_FLUSH, true);
    for (uint64_t done = 2 * kBlock; done < size; done += kBlock) stream += again;
    stream += again + deflateBlock(Z_FINISH, false);
    deflateEnd(&z);
    uLong one = crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(kBlock));
    uLong entryCrc = crc32(0, Z_NULL, 0);
    for (uint64_t done = 0; done < size; done += kBlock) entryCrc = crc32_combine(entryCrc, one, kBlock);

    auto le = [](std::string& out, uint64_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    const std::string name = "big.bin";
    auto common = [&](std::string& out) {
      for (uint64_t field : {20, 0, 8, 0, 0x21}) le(out, field, 2);  // version, flags, deflate, time, 1980-01-01
      le(out, entryCrc, 4);
      le(out, stream.size(), 4);
      le(out, size, 4);
      le(out, name.size(), 2);
      le(out, 0, 2);
    };
    std::string zip;
    le(zip, 0x04034b50, 4);
    common(zip);
    zip += name + stream;
    size_t central = zip.size();
    le(zip, 0x02014b50, 4);
    le(zip, (3 << 8) | 20, 2);  // made on Unix
    common(zip);
    for (int field = 0; field < 3; ++field) le(zip, 0, 2);  // comment, disk, internal attributes
    le(zip, uint64_t(0100644) << 16, 4);
    le(zip, 0, 4);  // the local header's offset
    zip += name;
    size_t centralSize = zip.size() - central;
    le(zip, 0x06054b50, 4);
    for (uint64_t field : {0, 0, 1, 1}) le(zip, field, 2);
    le(zip, centralSize, 4);
    le(zip, central, 4);
    le(zip, 0, 2);
    nettest::writeFile(*files_ + "/long-pack.zip", zip);
    nettest::writeFile(*files_ + "/long-kelo-manifest.json",
                       "{\"install\":{\"paths\":[{\"path\":\"pack.zip\",\"actions\":[\"unzip\"],\"crc\":\"" +
                           crcText(zip) + "\",\"size\":" + std::to_string(zip.size()) +
                           "}]},\"attributes\":{\"launch\":\"big.bin\"}}");
    return server_->url("http", "/files/long-kelo-manifest.json");
  }

  // How many times the channel server was asked for one of a game's files ("pack.zip", "data.bin").
  static size_t fetches(const std::string& prefix, const std::string& name) {
    std::string log = tovhosttest::roundTrip(server_->port(), "GET /log?token= HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    return count(log, "\"GET\", \"path\": \"/files/" + prefix + "-" + name);
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  static std::string* files_;
  static nettest::FixtureServer* server_;
  static std::string* fast_;
  static std::string* slow_;
  static std::string* quick_;  // its game ends as soon as it starts
  static std::string* launched_;  // where the launcher's game writes its pid
  static std::string* launcher_;  // its launch program leaves the game running and ends
  static constexpr const char* kFakeTime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  TovTestRoot root_;
  std::string clockFile_;
  std::unique_ptr<OUserAccount> nobody_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::vector<std::string> smallDisks_;
};

std::string* GameLibraryEndToEnd::files_ = nullptr;
nettest::FixtureServer* GameLibraryEndToEnd::server_ = nullptr;
std::string* GameLibraryEndToEnd::fast_ = nullptr;
std::string* GameLibraryEndToEnd::slow_ = nullptr;
std::string* GameLibraryEndToEnd::quick_ = nullptr;
std::string* GameLibraryEndToEnd::launched_ = nullptr;
std::string* GameLibraryEndToEnd::launcher_ = nullptr;

TEST_F(GameLibraryEndToEnd, UninstallDuringADownloadStopsItAndALaterPlayInstallsAfresh) {
  startService();
  ASSERT_EQ(play("one", "g1", *slow_), kInstalling);
  // The row holds the URL from its first write; the file's progress once it downloads.
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return row("one", "g1", "op_game_download_state_data").find("\"streams\"") != std::string::npos; }, 90));
  // Without /force as with it: the download is cancelled, the game removed, and the answer says so.
  EXPECT_EQ(call("one", "GET", "/one/uninstall/g1"), "{\"status\":\"accepted\"}");
  EXPECT_EQ(row("one", "g1", "game_status"), "removed");
  EXPECT_FALSE(fs::exists(data("users/g1")));
  EXPECT_NE(call("one", "GET", "/one/installing").find("\"message\":\"Download Paused\""), std::string::npos);

  // The next play starts a fresh download at once, which ends installed.
  ASSERT_EQ(play("one", "g1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "g1", "ready")) << rows("SELECT event_message FROM events");
  EXPECT_EQ(nettest::readFile(program("g1")), nettest::readFile(kChild));
  std::string events = rows("SELECT event_message FROM events WHERE game_id = 'g1'");
  EXPECT_EQ(count(events, "\"Install Started\""), 1u) << events;
  EXPECT_EQ(events.find("Already"), std::string::npos) << events;
  EXPECT_EQ(events.find("failed"), std::string::npos) << events;
  EXPECT_EQ(row("one", "g1", "game_status"), "ready");
}

TEST_F(GameLibraryEndToEnd, ThreadsThatCannotStartLeaveNoGameStuck) {
  // A service that is given no thread at the moment one of its download's
  // threads starts: each game ends ready, or failed with a message that says
  // why, and the next play installs it.
  struct Case {
    const char* cue;          // the starts that fail, by thread name
    const char* game;
    const char* message;      // in the game's events; null: no failure at all
    bool retriedByItself;     // ready without another play
  } cases[] = {
      {"Ludor:GameDownloadThread=1", "nothread", "Download failed because threads could not be started", true},
      // The game's download (the manifest's own fetch runs on no thread of its own): tried again by itself.
      // Two starts fail: the upgrade check at the service's start may take the first.
      {"OFileDownload=2", "nodownload", "Download failed because threads could not be started", true},
      {"OFileDownload(lane)=3", "fewerlanes", nullptr, true},
      {"OFileDownload(lane)=-1", "nolane", "Download failed with message [threads could not be started", false},
      // The process's shared hub: its fetches run on connections of their own, and the next one makes it again.
      {"OCurlHub=1", "nosharedhub", nullptr, true},
      {"OFileInstaller=1", "noinstaller", "Download failed with message [threads could not be started", false},
  };
  bool first = true;
  for (const Case& c : cases) {
    setenv("TOV_TEST_THREAD_FAILURES", c.cue, 1);
    if (first) {
      startService();
    } else {
      restartService();
    }
    first = false;
    unsetenv("TOV_TEST_THREAD_FAILURES");
    std::string game = c.game;
    auto events = [&] { return rows("SELECT event_message FROM events WHERE game_id = '" + game + "'"); };
    ASSERT_EQ(play("one", game, *fast_), kInstalling) << c.cue;
    if (c.retriedByItself) {
      EXPECT_TRUE(waitForStatus("one", game, "ready")) << c.cue << events();
    } else {
      EXPECT_TRUE(platformtest::waitUntil([&] { return events().find(c.message) != std::string::npos; }, 120))
          << c.cue << events();
      EXPECT_TRUE(waitForStatus("one", game, "removed")) << c.cue << events();
      if (std::string(c.cue).find("=-1") != std::string::npos) {
        // Still none to give: every play fails alike, and none is left waiting.
        tovhosttest::stopTovhost(pid_);
        restartService();
      }
      EXPECT_EQ(play("one", game, *fast_), kInstalling) << c.cue;
      EXPECT_TRUE(waitForStatus("one", game, "ready")) << c.cue << events();
    }
    if (c.message != nullptr) {
      EXPECT_NE(events().find(c.message), std::string::npos) << c.cue << events();
    } else {
      EXPECT_EQ(events().find("failed"), std::string::npos) << c.cue << events();
    }
    EXPECT_TRUE(fs::exists(program(game))) << c.cue;
    tovhosttest::stopTovhost(pid_);
    pid_ = -1;
  }
}

// Several games of many files downloaded at once by a service that may hold
// only a few more descriptors than it holds at rest, from a server that keeps
// connections alive and closes those idle for a second: opens of files,
// archives and data files that find none wait until one is free, and
// connections kept for a next file are given back meanwhile. Every game ends
// ready with every byte in place, the page is answered throughout, and
// neither the log nor the page speaks of storage space, which the disk has
// plenty of. Plays asked during the shortage wait for the user's look-up:
// every row and event is the user's, none the service's own account's.
TEST_F(GameLibraryEndToEnd, SeveralGamesOutOfDescriptorsAllEndReadyNeverWithTheStorageMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own checks in the service need descriptors of their own:
  // with only a few more than at rest, the service under them never ends.
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  constexpr int kGames = 6;
  constexpr int kAskedFirst = 4;  // the others are asked while no descriptor is free
  constexpr int kFiles = 16;
  constexpr size_t kFileBytes = 300000;
  std::string channel = *files_ + "/kept";
  // Each file comes in over about half a second: the lanes of all games hold their files and connections together.
  std::vector<std::string> urls;
  for (int g = 0; g < kGames; ++g) {
    std::string folder = channel + "/fds" + std::to_string(g);
    fs::create_directories(folder);
    std::string pack = nettest::readFile(*files_ + "/fast-pack.zip");
    nettest::writeFile(folder + "/pack.zip", pack);
    std::string paths = "{\"path\":\"pack.zip\",\"actions\":[\"unzip\"],\"crc\":\"" + crcText(pack) +
                        "\",\"size\":" + std::to_string(pack.size()) + "}";
    for (int f = 0; f < kFiles; ++f) {
      std::string name = "d" + std::to_string(f) + ".bin";
      std::string bytes = nettest::makeContent(kFileBytes, static_cast<uint32_t>(100 * g + f));
      nettest::writeFile(folder + "/" + name, bytes);
      paths += ",{\"path\":\"" + name + "\",\"actions\":[\"copy\"],\"crc\":\"" + crcText(bytes) +
               "\",\"size\":" + std::to_string(bytes.size()) + "}";
    }
    nettest::writeFile(folder + "/kelo-manifest.json",
                       "{\"install\":{\"paths\":[" + paths + "]},\"attributes\":{\"launch\":\"game.exe sleep\"}}");
  }
  auto server = nettest::FixtureServer::start(
      {"--root", channel, "--keep-alive", "--idle-close", "1"},
      std::string(TOV_SOURCE_DIR) + "/tovexe/tests/library/channel_server.py");
  ASSERT_TRUE(server);
  for (int g = 0; g < kGames; ++g) urls.push_back(server->url("http", "/fds" + std::to_string(g) + "/kelo-manifest.json"));
  ASSERT_EQ(tovhosttest::roundTrip(server->port(), "GET /_control?rate=600000 HTTP/1.0\r\n\r\n").substr(0, 12),
            "HTTP/1.1 200");
  startService();
  size_t atRest = 0;
  for ([[maybe_unused]] const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++atRest;
  // The plays are asked for first: what a service holds at rest (its listeners, data files, logs) is what it
  // has when the shortage comes.
  for (int g = 0; g < kAskedFirst; ++g) ASSERT_EQ(play("one", "fds" + std::to_string(g), urls[g]), kInstalling) << g;
  // What it held at rest and a few more: far fewer than the games' lanes want at once.
  rlimit limit{};
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = atRest + 12;
  ASSERT_EQ(prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr), 0) << strerror(errno);
  auto events = [&] { return rows("SELECT game_id, event_message FROM events WHERE event_code = 2"); };
  // The page asks while the service has no descriptor to spare: its connection may wait, but it is served,
  // never refused as another account's.
  size_t asked = 0;
  std::vector<std::string> refused;
  auto status = [&](const std::string& game) {
    std::string reply = tovhosttest::roundTrip(
        port_, "GET /one/game_data/" + game + " HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: https://one.kelo.example\r\n\r\n");
    ++asked;
    if (reply.rfind("HTTP/1.0 200", 0) != 0) refused.push_back(reply.substr(0, 200));
    size_t at = reply.find("\r\n\r\n");
    auto doc = at == std::string::npos ? nullptr : parse(reply.substr(at + 4));
    OString key(u"game_status");
    return doc && doc->hasKey(&key) ? doc->getString(&key)->narrow() : "<none>";
  };
  EXPECT_TRUE(platformtest::waitUntil([&] { return allLogs().find("waits for a file descriptor: ") != std::string::npos; }, 120))
      << events();
  // Plays asked now find the user at the seat once a descriptor comes free, never the service's own account;
  // one that finds none within the wait fails with the cause, files nothing, and is played again afterwards.
  std::vector<int> unanswered;
  for (int g = kAskedFirst; g < kGames; ++g) {
    std::string answer = play("one", "fds" + std::to_string(g), urls[g]);
    if (answer == kInstalling) continue;
    EXPECT_EQ(answer, "{\"message\":\"account look-up: Too many open files (error 4)\",\"status\":\"failed\"}");
    unanswered.push_back(g);
  }
  for (int g = 0; g < kGames; ++g) {
    if (std::find(unanswered.begin(), unanswered.end(), g) != unanswered.end()) continue;
    std::string game = "fds" + std::to_string(g);
    EXPECT_TRUE(platformtest::waitUntil([&] { return status(game) == "ready"; }, 300)) << game << " " << events();
  }
  for (int g : unanswered) {
    std::string game = "fds" + std::to_string(g);
    EXPECT_EQ(rows("SELECT game_id FROM games WHERE game_id = '" + game + "'"), "[]");
    EXPECT_EQ(play("one", game, urls[g]), kInstalling) << game;
    EXPECT_TRUE(platformtest::waitUntil([&] { return status(game) == "ready"; }, 300)) << game << " " << events();
  }
  EXPECT_GT(asked, 0u);
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << asked << " not answered: " << refused.front();
  std::string logs = allLogs();
  // The shortage did happen, and was waited out.
  EXPECT_NE(logs.find("waits for a file descriptor: "), std::string::npos);
  EXPECT_NE(logs.find("Too many open files"), std::string::npos);
  EXPECT_EQ(logs.find("storage space"), std::string::npos);
  EXPECT_EQ(logs.find("account not served"), std::string::npos);
  // No file spent an attempt on the shortage.
  EXPECT_EQ(logs.find("Attempt 1 of"), std::string::npos);
  EXPECT_EQ(rows("SELECT event_message FROM events").find("storage space"), std::string::npos);
  EXPECT_EQ(call("one", "GET", "/one/installing").find("storage space"), std::string::npos);
  // Every row and event is the user's: none was filed under the service's account.
  EXPECT_EQ(rows("SELECT DISTINCT game_user_id FROM games"), "[{\"game_user_id\":\"S-1-22-1-" +
                                                                   std::to_string(nobody_->uid) + "\"}]");
  EXPECT_EQ(rows("SELECT DISTINCT game_user_id FROM events"), "[{\"game_user_id\":\"S-1-22-1-" +
                                                                    std::to_string(nobody_->uid) + "\"}]");
  for (int g = 0; g < kGames; ++g) {
    std::string game = "fds" + std::to_string(g);
    EXPECT_TRUE(nettest::readFile(program(game)) == nettest::readFile(kChild)) << game;
    for (int f = 0; f < kFiles; ++f) {
      std::string file = data("users/" + game + "/game/d" + std::to_string(f) + ".bin");
      EXPECT_TRUE(nettest::readFile(file) == nettest::makeContent(kFileBytes, static_cast<uint32_t>(100 * g + f)))
          << file;
    }
  }
}

// Over a link that cuts every connection after 100,000 bytes, and from a server that answers each range with
// at most 64 KiB, a game ends ready with every byte in place: attempts that brought bytes are progress.
TEST_F(GameLibraryEndToEnd, GamesOverACuttingLinkOrShortPartialAnswersEndReady) {
  const std::vector<std::pair<std::string, std::string>> games = {{"cutlink", "?drop_at=100000"},
                                                                  {"short206", "?max_range=65536"}};
  std::vector<std::string> urls;
  for (const auto& [game, query] : games) urls.push_back(serveGame(game, query));
  startService();
  for (size_t i = 0; i < games.size(); ++i) ASSERT_EQ(play("one", games[i].first, urls[i]), kInstalling);
  for (const auto& [game, query] : games) {
    EXPECT_TRUE(waitForStatus("one", game, "ready")) << game << " " << rows("SELECT event_message FROM events");
    EXPECT_EQ(nettest::readFile(data("users/" + game + "/game/data.bin" + query)),
              nettest::readFile(*files_ + "/" + game + "-data.bin"))
        << game;
    EXPECT_EQ(nettest::readFile(program(game)), nettest::readFile(kChild)) << game;
  }
  std::string logs = allLogs();
  EXPECT_NE(logs.find("ended after 100000 new bytes, 300000 of 400000 in all; the next goes on from there"),
            std::string::npos);
  EXPECT_EQ(logs.find("Attempt 1 of"), std::string::npos);
}

TEST_F(GameLibraryEndToEnd, NoGameFileReachesTheServiceItself) {
  startService();
  // Fetches from the fixture server on the loopback are allowed here; the
  // service's own port never is, whatever leads there.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_) + "/service_stop";
  const std::string encoded = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(port_) + "%2Fservice_stop";
  struct Case {
    const char* game;
    std::string url;
  } cases[] = {
      {"filehop", serveGame("filehop", "?redirect_to=" + encoded)},
      {"manifesthop", server_->url("http", "/redirect?to=" + encoded)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(play("one", c.game, c.url), kInstalling) << c.game;
    // The install fails as any unreachable file makes it fail, and the game is taken away.
    std::string failed = "SELECT event_message FROM events WHERE game_id = '" + std::string(c.game) +
                         "' AND event_message LIKE 'Download failed%'";
    EXPECT_TRUE(platformtest::waitUntil([&] { return rows(failed) != "[]"; }, 120)) << c.game;
    EXPECT_TRUE(waitForStatus("one", c.game, "removed")) << c.game;
    EXPECT_NE(call("one", "GET", "/version").find("\"version\":\"4.0.0.1\""), std::string::npos) << "still serving";
  }
  std::string logs;
  for (const auto& e : fs::directory_iterator(data("global/logs"))) logs += nettest::readFile(e.path());
  EXPECT_NE(logs.find("OCurlTransfer refused [" + own + "]"), std::string::npos);
}

TEST_F(GameLibraryEndToEnd, EachChannelSeesAndAcknowledgesOnlyItsOwn) {
  startService();
  ASSERT_EQ(play("one", "g2", *slow_), kInstalling);
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return call("one", "GET", "/one/installing").find("\"downloaded\"") != std::string::npos; }, 90));
  EXPECT_EQ(call("two", "GET", "/two/installing"), "{\"installing\":[],\"status\":\"success\"}");

  // Channel two asks for the id channel one holds: refused, and it learns nothing of one's download.
  EXPECT_EQ(play("two", "g2", *fast_), kFailed);
  std::string two = call("two", "GET", "/two/installing");
  EXPECT_NE(two.find("\"message\":\"Game failed to be added to the DB\""), std::string::npos) << two;
  EXPECT_EQ(two.find("\"downloaded\""), std::string::npos) << two;
  EXPECT_EQ(two.find("\"status\":\"downloading\""), std::string::npos) << two;

  // Its acknowledgements of one's events change nothing.
  auto ones = parse(call("one", "GET", "/one/installing"));
  ASSERT_TRUE(ones && ones->selectKey(&Ludor::ROOT_INSTALLING) && ones->selectIndex(0));
  OString eventId(u"event_id");
  std::string event = std::to_string(ones->getInt64(&eventId));
  EXPECT_EQ(call("two", "GET", "/two/ack_event/" + event), kSuccess);
  EXPECT_EQ(call("two", "GET", "/two/ack_success/g2"), kSuccess);
  EXPECT_NE(call("one", "GET", "/one/installing").find("\"event_id\":" + event), std::string::npos);
  EXPECT_EQ(call("one", "GET", "/one/ack_event/" + event), kSuccess);
  EXPECT_EQ(call("one", "GET", "/one/installing").find("\"event_id\":" + event), std::string::npos);

  // An id the routes could not reach is refused at play, and nothing is written.
  EXPECT_EQ(play("one", "a.b", *fast_),
            "{\"message\":\"\\\"game_code\\\" must be 1 to 64 characters of letters, digits, '_' and '-'\","
            "\"status\":\"failed\"}");
  EXPECT_EQ(rows("SELECT game_id FROM games WHERE game_id = 'a.b' UNION ALL "
                 "SELECT game_id FROM events WHERE game_id = 'a.b'"),
            "[]");
  EXPECT_FALSE(fs::exists(data("users/a.b")));

  EXPECT_EQ(call("one", "GET", "/one/cancel_download/g2"), kSuccess);
  EXPECT_EQ(call("one", "GET", "/one/installing"), "{\"installing\":[],\"status\":\"success\"}");
}

TEST_F(GameLibraryEndToEnd, GamesRunAsTheUserOnlyTheirChannelEndsThemAndAStopRecordsTheEnd) {
  startService();
  installOnEach("p1", *fast_, "p2", *fast_);
  if (HasFatalFailure()) return;

  ASSERT_EQ(play("one", "p1"), "{\"status\":\"playing\"}");
  auto started = std::chrono::steady_clock::now();
  pid_t game = processOf(program("p1"));
  ASSERT_GT(game, 0);
  auto user = OSystem::getProcessUserSID(game);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->uid, nobody_->uid);

  // Channel two's /force cannot end channel one's game.
  EXPECT_EQ(play("two", "p2", "", true), "{\"status\":\"other_game_already_playing\"}");
  EXPECT_EQ(processOf(program("p1")), game);
  EXPECT_EQ(row("one", "p1", "game_status"), "playing");
  EXPECT_EQ(row("two", "p2", "game_status"), "ready");

  // Some play time, then an orderly stop of the service ends the game as a normal end does.
  ASSERT_TRUE(platformtest::waitUntil([&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(2); }));
  tovhosttest::stopTovhost(pid_);
  pid_ = -1;
  EXPECT_TRUE(platformtest::waitUntil([&] { return processOf(program("p1")) == 0; }));
  std::string played = rows("SELECT game_status, time_played >= 2 AS counted FROM games WHERE game_id = 'p1'");
  EXPECT_EQ(played, "[{\"counted\":1,\"game_status\":\"ready\"}]");
  EXPECT_EQ(rows("SELECT op_event_endtime <> 0 AS ended FROM events WHERE game_id = 'p1' AND event_type = 'play'"),
            "[{\"ended\":1}]");
}

TEST_F(GameLibraryEndToEnd, TheDailyCheckRunsAtItsPeriodAndRemovesOnlyWhatIsGone) {
  startService(1);
  ASSERT_EQ(play("one", "kept", *fast_), kInstalling);
  ASSERT_EQ(play("one", "lost", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "kept", "ready"));
  ASSERT_TRUE(waitForStatus("one", "lost", "ready"));
  size_t before = count(mainLog(), "Finished installed game scan");
  fs::remove(program("lost"));
  // A later pass finds the program gone; the next one finds the other game still whole.
  ASSERT_TRUE(waitForStatus("one", "lost", "removed"));
  // The row says so just before the folder goes.
  EXPECT_TRUE(platformtest::waitUntil([&] { return !fs::exists(data("users/lost")); }));
  ASSERT_TRUE(platformtest::waitUntil([&] { return count(mainLog(), "Finished installed game scan") >= before + 2; }, 60));
  EXPECT_EQ(row("one", "kept", "game_status"), "ready");
  EXPECT_TRUE(fs::exists(program("kept")));
}

TEST_F(GameLibraryEndToEnd, APlayDuringAnUninstallInstallsAfreshOrFailsWithNothingHalfDone) {
  startService();
  ASSERT_EQ(play("one", "u1", *quick_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "u1", "ready"));
  // The play lands at a different moment of the uninstall each round: before
  // it, while the folder is deleted, after it.
  for (int round = 0; round < 8; ++round) {
    // Many files: the folder's deletion takes a while.
    std::string junk = data("users/u1/game/junk");
    fs::create_directories(junk);
    for (int i = 0; i < 3000; ++i) nettest::writeFile(junk + "/" + std::to_string(i), "x");
    std::string uninstalled;
    std::thread uninstaller([&] { uninstalled = call("one", "GET", "/one/uninstall/u1/force"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 25));
    std::string answer = play("one", "u1", *quick_);
    std::string right = row("one", "u1", "game_status");
    uninstaller.join();
    EXPECT_EQ(uninstalled, "{\"status\":\"accepted\"}");
    if (answer == kInstalling) {
      // A fresh install, never read as removed from its answer on.
      EXPECT_NE(right, "removed") << round;
      ASSERT_TRUE(waitForStatus("one", "u1", "ready")) << round << rows("SELECT event_message FROM events");
      EXPECT_EQ(nettest::readFile(program("u1")), nettest::readFile(kChild)) << round;
      EXPECT_FALSE(fs::exists(junk)) << round;
    } else if (answer == kFailed) {
      // Nothing was begun: the uninstall ends with the game gone.
      EXPECT_TRUE(waitForStatus("one", "u1", "removed")) << round;
      EXPECT_FALSE(fs::exists(data("users/u1"))) << round;
    } else {
      // Launched before the uninstall began; the uninstall then takes it away.
      EXPECT_EQ(answer, "{\"status\":\"playing\"}") << round;
      EXPECT_TRUE(waitForStatus("one", "u1", "removed")) << round;
    }
    if (row("one", "u1", "game_status") != "ready") {
      ASSERT_EQ(play("one", "u1", *quick_), kInstalling) << round;
      ASSERT_TRUE(waitForStatus("one", "u1", "ready")) << round;
    }
  }
  // No download or install was ever half done.
  EXPECT_EQ(rows("SELECT event_message FROM events WHERE game_id = 'u1' AND event_type = 'download' AND "
                 "event_code = 2"),
            "[]");
}

TEST_F(GameLibraryEndToEnd, ARemovedGamePlayedAgainReadsDownloadingFromThePlaysAnswerOn) {
  startService();
  ASSERT_EQ(play("one", "r1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "r1", "ready"));
  ASSERT_EQ(call("one", "GET", "/one/uninstall/r1/force"), "{\"status\":\"accepted\"}");
  ASSERT_EQ(row("one", "r1", "game_status"), "removed");
  ASSERT_EQ(play("one", "r1", *slow_), kInstalling);
  // Every state a page reads from here on is one of a download in progress, until ready.
  std::string state;
  ASSERT_TRUE(platformtest::waitUntil([&] {
    state = row("one", "r1", "game_status");
    EXPECT_TRUE(state == "downloading" || state == "installing" || state == "ready") << state;
    return state == "ready" || HasFailure();
  }, 90));
  EXPECT_EQ(state, "ready");
  std::string installing = call("one", "GET", "/one/installing");
  EXPECT_EQ(installing.find("\"status\":\"failed\""), std::string::npos) << installing;
}

TEST_F(GameLibraryEndToEnd, AGameThatEndsAtOnceIsAClosedPlay) {
  startService();
  ASSERT_EQ(play("one", "q1", *quick_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "q1", "ready"));
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(play("one", "q1"), "{\"status\":\"playing\"}") << round;
    EXPECT_TRUE(waitForStatus("one", "q1", "ready")) << round;
  }
  EXPECT_TRUE(platformtest::waitUntil([&] {
    return rows("SELECT event_code, op_event_endtime <> 0 AS ended FROM events WHERE game_id = 'q1' AND "
                "event_type = 'play'") ==
           "[{\"ended\":1,\"event_code\":0},{\"ended\":1,\"event_code\":0},{\"ended\":1,\"event_code\":0}]";
  })) << rows("SELECT * FROM events WHERE game_id = 'q1' AND event_type = 'play'");
  std::string playing = call("one", "GET", "/one/playing");
  EXPECT_NE(playing.find("\"played\":[{\"duration_in_seconds\":"), std::string::npos) << playing;
}

TEST_F(GameLibraryEndToEnd, AGameThatEndsAtOnceIsAClosedPlayUnderTheInstalledService) {
  startService();
  ASSERT_EQ(play("one", "q2", *quick_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "q2", "ready"));
  tovhosttest::stopTovhost(pid_);
  pid_ = -1;
  // The same installation as a service of the service manager, started as an administrator starts it.
  auto run = [&](const char* option) {
    std::string command = "TOV_ROOT='" + root_.path() + "' TOV_INTERACTIVE_USER=nobody '" + root_.path() +
                          "/bin/Tovhost.exe' " + option + " >/dev/null 2>&1";
    return std::system(command.c_str());
  };
  // Installing wants tovsc, which the boot unit runs, beside the program.
  fs::copy_file(std::string(TOV_BINARY_DIR) + "/bin/tovsc", root_.path() + "/bin/tovsc",
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(run("-service.install=true"), 0);
  // Taken away again however the test ends: the service would outlive it.
  struct Removal {
    std::function<void()> remove;
    ~Removal() { remove(); }
  } removal{[&] { run("-service.uninstall=true"); }};
  ASSERT_EQ(run("-service.run=true"), 0);
  ASSERT_TRUE(platformtest::waitUntil([&] { return call("one", "GET", "/version").find("4.0.0.1") != std::string::npos; }, 60));
  ASSERT_EQ(play("one", "q2"), "{\"status\":\"playing\"}");
  EXPECT_TRUE(waitForStatus("one", "q2", "ready"));
  EXPECT_TRUE(platformtest::waitUntil([&] {
    return rows("SELECT event_code, op_event_endtime <> 0 AS ended FROM events WHERE game_id = 'q2' AND "
                "event_type = 'play'") == "[{\"ended\":1,\"event_code\":0}]";
  })) << rows("SELECT * FROM events WHERE game_id = 'q2' AND event_type = 'play'");
}

// The service is killed while its game plays and comes back two hours later
// by the wall clock: the play's earlier part counts from the game's start,
// never from the wall clock.
TEST_F(GameLibraryEndToEnd, AKilledServiceWatchesItsRunningGameAgainAfterTheRestart) {
  if (!fs::exists(kFakeTime)) GTEST_SKIP() << "the faketime package is not installed";
  fakeClock("+0");
  startService();
  ASSERT_EQ(play("one", "k1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "k1", "ready"));
  // The game starts before the answer comes back: its time is at most what passed since the ask.
  auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(play("one", "k1"), "{\"status\":\"playing\"}");
  auto started = std::chrono::steady_clock::now();
  pid_t game = processOf(program("k1"));
  ASSERT_GT(game, 0);

  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_TRUE(platformtest::waitUntil([&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(3); }));
  fakeClock("+2h");
  restartService();
  // Still its play: a second play starts no second copy.
  EXPECT_EQ(row("one", "k1", "game_status"), "playing");
  EXPECT_EQ(play("one", "k1"), "{\"status\":\"already_playing\"}");
  EXPECT_EQ(call("one", "GET", "/one/playing"), "{\"failed\":[],\"played\":[],\"playing\":\"k1\"}");
  EXPECT_EQ(processOf(program("k1")), game);

  // The game ends: its end is recorded with the whole time it ran.
  kill(game, SIGKILL);
  ASSERT_TRUE(waitForStatus("one", "k1", "ready"));
  auto played = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked);
  std::string kept = rows("SELECT time_played FROM games WHERE game_id = 'k1'");
  int64_t seconds = std::stoll(kept.substr(kept.find(':') + 1));
  EXPECT_GE(seconds, 3) << kept;
  EXPECT_LE(seconds, played.count() + 1) << kept;
  std::string playing = call("one", "GET", "/one/playing");
  EXPECT_NE(playing.find("\"played\":[{\"duration_in_seconds\":"), std::string::npos) << playing;
  EXPECT_EQ(rows("SELECT count(*) AS plays, min(op_event_endtime <> 0) AS ended FROM events WHERE game_id = 'k1' AND "
                 "event_type = 'play'"),
            "[{\"ended\":1,\"plays\":1}]");
  int64_t duration = playedSeconds("one");
  EXPECT_GE(duration, 3);
  EXPECT_LE(duration, played.count() + 1);

  // The restarted service's wall clock did run two hours ahead: the next play's start label says so.
  ASSERT_EQ(play("one", "k1"), "{\"status\":\"playing\"}");
  EXPECT_GE(playLabelsMoved(), 7000);
  closeGame("one", "k1");
}

// The wall clock set back an hour while a game plays: the page and the row
// read the time it ran, never a negative or an hour's worth.
TEST_F(GameLibraryEndToEnd, APlayAcrossAWallClockSetBackIsTheTimeItRan) {
  if (!fs::exists(kFakeTime)) GTEST_SKIP() << "the faketime package is not installed";
  fakeClock("+0");
  startService();
  ASSERT_EQ(play("one", "w1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "w1", "ready"));
  // The game starts before the answer comes back: its time is at most what passed since the ask.
  auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(play("one", "w1"), "{\"status\":\"playing\"}");
  auto started = std::chrono::steady_clock::now();
  pid_t game = 0;
  ASSERT_TRUE(platformtest::waitUntil([&] { return (game = processOf(program("w1"))) > 0; }));
  ASSERT_TRUE(platformtest::waitUntil([&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(2); }));
  fakeClock("-1h");
  kill(game, SIGKILL);
  ASSERT_TRUE(waitForStatus("one", "w1", "ready"));
  auto ran = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count();
  int64_t duration = playedSeconds("one");
  EXPECT_GE(duration, 2);
  EXPECT_LE(duration, ran + 1);
  EXPECT_GE(timePlayed("w1"), 2);
  EXPECT_LE(timePlayed("w1"), ran + 1);

  // The service's wall clock did go back: the next play's start label is an hour before the first's.
  ASSERT_EQ(play("one", "w1"), "{\"status\":\"playing\"}");
  EXPECT_LE(playLabelsMoved(), -3500);
  closeGame("one", "w1");
}

// A launch program that starts the game in a session of its own and ends at
// once: the play lasts until the game ends, a second play finds it running,
// and ending the play ends the game too.
TEST_F(GameLibraryEndToEnd, APlayLastsUntilTheGameALauncherStartedEnds) {
  startService();
  ASSERT_EQ(play("one", "l1", *launcher_), kInstalling);
  ASSERT_EQ(play("one", "f1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "l1", "ready"));
  ASSERT_TRUE(waitForStatus("one", "f1", "ready"));
  auto copies = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(entry.path() / "exe", ec) == program("l1") &&
          platformtest::processState(atoi(entry.path().filename().c_str())) != 'Z') {
        ++n;
      }
    }
    return n;
  };
  // The game's parent once the launcher and the session leader it made have ended.
  auto keptByTheService = [&](pid_t game) {
    pid_t parent = platformtest::parentOf(game);
    return parent > 0 && nettest::readFile("/proc/" + std::to_string(parent) + "/comm") == "tov-keeper\n";
  };

  ASSERT_EQ(play("one", "l1"), "{\"status\":\"playing\"}");
  auto started = std::chrono::steady_clock::now();
  pid_t game = 0;
  ASSERT_TRUE(platformtest::waitUntil([&] { return (game = launchedGame()) > 0; }));
  ASSERT_TRUE(platformtest::waitUntil([&] { return keptByTheService(game); }));
  ASSERT_TRUE(platformtest::waitUntil([&] { return std::chrono::steady_clock::now() - started > std::chrono::seconds(2); }));
  EXPECT_EQ(row("one", "l1", "game_status"), "playing");
  EXPECT_EQ(play("one", "l1"), "{\"status\":\"already_playing\"}");
  EXPECT_EQ(copies(), 1);
  kill(game, SIGKILL);
  ASSERT_TRUE(waitForStatus("one", "l1", "ready"));
  EXPECT_GE(timePlayed("l1"), 2);

  // Ended by the channel's forced play of another game: the launcher's game ends with the play.
  fs::remove(*launched_ + "/pid");
  ASSERT_EQ(play("one", "l1"), "{\"status\":\"playing\"}");
  ASSERT_TRUE(platformtest::waitUntil([&] { return (game = launchedGame()) > 0; }));
  ASSERT_TRUE(platformtest::waitUntil([&] { return keptByTheService(game); }));
  EXPECT_EQ(play("one", "f1", "", true), "{\"status\":\"playing\"}");
  EXPECT_TRUE(platformtest::waitUntil([&] { return platformtest::isGoneOrZombie(game); }));
  EXPECT_EQ(row("one", "l1", "game_status"), "ready");
  EXPECT_EQ(copies(), 0);
  closeGame("one", "f1");
}

// A launcher's game left running holds the one play slot: another channel's
// play is told a game already plays, not a bare failure, also when forced
// (it is not that channel's game to end), and plays once the game has ended.
TEST_F(GameLibraryEndToEnd, AnotherChannelsGameHoldingThePlaySlotIsNamedAsTheCause) {
  startService();
  installOnEach("l1", *launcher_, "f2", *fast_);
  if (HasFatalFailure()) return;
  fs::remove(*launched_ + "/pid");
  ASSERT_EQ(play("one", "l1"), "{\"status\":\"playing\"}");
  pid_t game = 0;
  ASSERT_TRUE(platformtest::waitUntil([&] { return (game = launchedGame()) > 0; }));
  const std::string other = "{\"status\":\"other_game_already_playing\"}";
  for (bool force : {false, true}) EXPECT_EQ(play("two", "f2", "", force), other) << force;
  EXPECT_EQ(row("one", "l1", "game_status"), "playing");
  EXPECT_EQ(row("two", "f2", "game_status"), "ready");
  EXPECT_FALSE(platformtest::isGoneOrZombie(game));
  kill(game, SIGKILL);
  ASSERT_TRUE(waitForStatus("one", "l1", "ready"));
  EXPECT_EQ(play("two", "f2"), "{\"status\":\"playing\"}");
  closeGame("two", "f2");
}

// A service that has no thread to give a play's watcher: the play fails with
// an event that says so, the game never starts and its row stays ready, and
// the next play, of it or of another channel's game, plays.
TEST_F(GameLibraryEndToEnd, APlayWhoseWatcherCannotStartFailsAndHoldsNothing) {
  platformtest::ScopedEnv cue("TOV_TEST_THREAD_FAILURES", "Ludor:PlayingGameWatcher=1");
  startService();
  installOnEach("w1", *fast_, "w2", *fast_);
  if (HasFatalFailure()) return;
  EXPECT_EQ(play("one", "w1"), kFailed);
  EXPECT_EQ(row("one", "w1", "game_status"), "ready");
  EXPECT_EQ(processOf(program("w1")), 0);
  std::string playing = call("one", "GET", "/one/playing");
  EXPECT_NE(playing.find("\"failure_message\":\"The game was not started: its watcher thread could not be started"),
            std::string::npos)
      << playing;
  EXPECT_EQ(playing.find("\"playing\""), std::string::npos) << playing;
  EXPECT_NE(mainLog().find("Failed to launch game w1: The game was not started"), std::string::npos);
  EXPECT_EQ(play("two", "w2"), "{\"status\":\"playing\"}");
  closeGame("two", "w2");
  EXPECT_EQ(play("one", "w1"), "{\"status\":\"playing\"}");
  closeGame("one", "w1");
}

// Signals while a game downloads. Those only noted leave the service serving
// and the download going, each with a line that names it (SIGXFSZ is ignored
// without one); each stop signal stops the service in order with a line that
// names it, the game kept downloading for the next start, which goes on with it.
TEST_F(GameLibraryEndToEnd, EachSignalDuringADownloadIsSaidAndOnlyTheStopSignalsStop) {
  startService();
  ASSERT_EQ(play("one", "s1", *slow_), kInstalling);
  auto bytesCame = [&] { return row("one", "s1", "game_download_progress") != "0"; };
  ASSERT_TRUE(platformtest::waitUntil(bytesCame));
  for (int sig : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXFSZ}) ASSERT_EQ(kill(pid_, sig), 0) << sig;
  for (const char* name : {"SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM"}) {
    std::string line = std::string("Signal ") + name + " received: ignored";
    EXPECT_TRUE(platformtest::waitUntil([&] { return allLogs().find(line) != std::string::npos; })) << name;
  }
  EXPECT_EQ(row("one", "s1", "game_status"), "downloading");
  const std::pair<int, const char*> stops[] = {{SIGHUP, "SIGHUP"}, {SIGQUIT, "SIGQUIT"}, {SIGINT, "SIGINT"},
                                               {SIGTERM, "SIGTERM"}};
  for (const auto& [sig, name] : stops) {
    ASSERT_EQ(kill(pid_, sig), 0) << name;
    int status = tovhosttest::waitExit(pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << status;
    EXPECT_NE(allLogs().find(std::string("Signal ") + name + " received: stopping"), std::string::npos) << name;
    EXPECT_EQ(rows("SELECT game_status FROM games WHERE game_id = 's1'"), "[{\"game_status\":\"downloading\"}]")
        << name;
    restartService();
    ASSERT_TRUE(platformtest::waitUntil(bytesCame)) << name;
  }
  EXPECT_TRUE(waitForStatus("one", "s1", "ready"));
  EXPECT_EQ(nettest::readFile(data("users/s1/game/data.bin?rate=20000")), nettest::readFile(*files_ + "/slow-data.bin"));
  for (const auto& e : fs::directory_iterator(data("global/logs"))) {
    EXPECT_NE(e.path().filename().string().rfind("zx.crash.log", 0), 0u) << nettest::readFile(e.path());
  }
}

// A data root restored elsewhere: rows that keep the old absolute path of the
// game's own folder launch from the current root; a row naming another game's
// folder is removed, and no folder is deleted.
TEST_F(GameLibraryEndToEnd, RowsFromAnEarlierDataRootLaunchAndOneNamingAnotherGamesFolderIsRemoved) {
  startService();
  ASSERT_EQ(play("one", "m1", *fast_), kInstalling);
  ASSERT_EQ(play("one", "m2", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "m1", "ready"));
  ASSERT_TRUE(waitForStatus("one", "m2", "ready"));
  tovhosttest::stopTovhost(pid_);
  pid_ = -1;
  const std::string earlier = "/restored/from/elsewhere/var/lib/Kelo Tovlink/users/";
  auto pointAt = [&](const std::string& game, const std::string& folder) {
    sql("UPDATE games SET install_directory = '" + folder + "', launch_command = '" + folder +
        "/game.exe sleep' WHERE game_id = '" + game + "'");
  };
  pointAt("m1", earlier + "m1/game");
  pointAt("m2", data("users/m1/game"));

  restartService();
  EXPECT_EQ(row("one", "m1", "install_directory"), data("users/m1/game"));
  EXPECT_EQ(row("one", "m1", "launch_command"), data("users/m1/game/game.exe sleep"));
  EXPECT_EQ(row("one", "m1", "game_status"), "ready");
  EXPECT_EQ(row("one", "m2", "game_status"), "removed");
  for (const char* game : {"m1", "m2"}) {
    EXPECT_TRUE(fs::exists(program(game))) << game;
    EXPECT_TRUE(fs::exists(data("users/" + std::string(game) + "/game/data.bin"))) << game;
  }
  EXPECT_NE(mainLog().find("Game [m1] install folder [" + earlier + "m1/game] is its own folder under an earlier data "
                           "root; it is read as [" + data("users/m1/game") + "]"),
            std::string::npos);
  EXPECT_NE(mainLog().find("Game [m2] install folder [" + data("users/m1/game") +
                           "] is not its own folder; the game is removed and no folder deleted"),
            std::string::npos);

  // A row that names the earlier root when it is played is read under the current one too.
  for (int round = 0; round < 2; ++round) {
    if (round == 1) pointAt("m1", earlier + "m1/game");
    SCOPED_TRACE(round);
    ASSERT_EQ(play("one", "m1"), "{\"status\":\"playing\"}");
    closeGame("one", "m1");
    EXPECT_EQ(row("one", "m1", "install_directory"), data("users/m1/game")) << round;
  }
  EXPECT_TRUE(fs::exists(program("m2")));
}

// State files found damaged at a start (torn by a crash or a failing disk)
// cost neither the service nor the installed game: each is set aside whole
// with the date and named in the log, new ones serve, the game's folder is
// kept and said so, and a global.cfg that no longer parses keeps the keys
// still readable in it (the service listens on the port it names).
TEST_F(GameLibraryEndToEnd, DamagedStateFilesAtAStartAreSetAsideAndTheServiceServesOn) {
  startService();
  ASSERT_EQ(play("one", "d1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "d1", "ready"));
  tovhosttest::stopTovhost(pid_);
  pid_ = -1;

  const std::string config = data("global/config/");
  const std::string garbage(4096, '\x7f');
  for (const char* file : {"games.dat", "channels.dat"}) {
    for (const char* journal : {"-journal", "-wal", "-shm"}) fs::remove(config + file + journal);
    nettest::writeFile(config + file, garbage);
  }
  // Cut short after its ports: they stay readable, the rest is not JSON.
  const std::string brokenConfig = "{\"portslist\":\"," + std::to_string(port_) + "\",\"bindlock\":}";
  std::string said;
  pid_ = tovhosttest::startTovhost(root_, port_, &said, "nobody", ",\"bindlock\":");
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;

  std::string log = mainLog();
  for (const char* file : {"games.dat", "channels.dat"}) {
    EXPECT_NE(log.find("Data file " + config + file + " is damaged"), std::string::npos) << file << log;
  }
  EXPECT_NE(log.find("Configuration file " + config + "global.cfg is damaged: kept as"), std::string::npos) << log;
  EXPECT_NE(log.find("Game folder " + data("users/d1") + " has no row in games.dat; the folder is kept as it is"),
            std::string::npos)
      << log;
  std::map<std::string, std::string> aside;
  for (const auto& e : fs::directory_iterator(config)) {
    std::string name = e.path().filename().string();
    size_t at = name.find(".damaged-");
    if (at != std::string::npos) aside[name.substr(0, at)] = nettest::readFile(e.path());
  }
  EXPECT_EQ(aside["games.dat"], garbage);
  EXPECT_EQ(aside["channels.dat"], garbage);
  EXPECT_EQ(aside["global.cfg"], brokenConfig);
  EXPECT_TRUE(fs::exists(program("d1")));

  // The pages register again on the new channels file, and the game installs anew.
  registerChannels();
  EXPECT_EQ(play("one", "d1", *fast_), kInstalling);
  EXPECT_TRUE(waitForStatus("one", "d1", "ready"));
  EXPECT_EQ(nettest::readFile(program("d1")), nettest::readFile(kChild));
}

TEST_F(GameLibraryEndToEnd, CancelUninstallAndStopDuringALongExtractionEndItAtOnce) {
  const uint64_t kEntry = 3ull << 30;
  std::string url = serveLongExtraction(kEntry);
  struct Case {
    const char* how;
    std::function<void(const std::string&)> act;
    const char* after;  // the row once the service has stopped
  } cases[] = {
      {"cancel",
       [this](const std::string& game) {
         EXPECT_EQ(call("one", "GET", "/one/cancel_download/" + game), kSuccess);
       },
       "removed"},
      {"uninstall",
       [this](const std::string& game) {
         EXPECT_EQ(call("one", "GET", "/one/uninstall/" + game + "/force"), "{\"status\":\"accepted\"}");
       },
       "removed"},
      // The install is left for the next start to resume.
      {"stop",
       [this](const std::string&) {
         kill(pid_, SIGTERM);
         int status = tovhosttest::waitExit(pid_);
         pid_ = -1;
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
       },
       "installing"},
  };
  // The stop comes last: the install it leaves would be resumed by the next start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::string game = std::string("long") + c.how;
    std::string before = fs::exists(data("global/logs")) ? allLogs() : "";
    startService();
    ASSERT_EQ(play("one", game, url), kInstalling);
    // Well into the entry: some of it is written, most of it not yet.
    std::string big = data("users/" + game + "/game/big.bin");
    ASSERT_TRUE(platformtest::waitUntil(
        [&] {
          std::error_code ec;
          return fs::file_size(big, ec) >= (64u << 20) && !ec;
        },
        300));
    c.act(game);
    if (pid_ > 0) {
      // The installer has ended before the answer: the folder is gone and stays gone.
      EXPECT_FALSE(fs::exists(data("users/" + game)));
      EXPECT_NE(call("one", "GET", "/version").find("\"version\""), std::string::npos) << "still serving";
      kill(pid_, SIGTERM);
      int status = tovhosttest::waitExit(pid_);
      pid_ = -1;
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
      EXPECT_FALSE(fs::exists(data("users/" + game)));
    } else {
      // The unfinished entry's file is not left behind as if it were whole.
      EXPECT_FALSE(fs::exists(big));
    }
    // Nothing had to be left running, and the entry was cut short, not finished.
    std::string logs = allLogs();
    EXPECT_EQ(count(logs, "did not stop"), count(before, "did not stop"));
    EXPECT_EQ(count(logs, "OUnZip: Extracted"), 0u);
    EXPECT_EQ(count(logs, "OUnZip stopped while extracting"), count(before, "OUnZip stopped while extracting") + 1);
    EXPECT_EQ(rows("SELECT game_status FROM games WHERE game_id = '" + game + "'"),
              "[{\"game_status\":\"" + std::string(c.after) + "\"}]");
  }
}

// A manifest past "manifest_max_bytes" fails its game with a message naming
// the size; the service lives on. A record past it at the next start (the
// resume) fails its game the same way instead of ending the service.
TEST_F(GameLibraryEndToEnd, AManifestOverTheCapFailsItsGameNotTheServiceAlsoAtTheNextStart) {
  const std::string cap = ",\"manifest_max_bytes\":20000";
  std::string url = serveGame("padded", "");
  std::string manifest = nettest::readFile(*files_ + "/padded-kelo-manifest.json");
  manifest.insert(manifest.size() - 1, ",\"notes\":\"" + std::string(30000, 'n') + "\"");
  nettest::writeFile(*files_ + "/padded-kelo-manifest.json", manifest);
  startService(86400, cap);
  ASSERT_EQ(play("one", "big", url), kInstalling);
  auto events = [&](const std::string& game) {
    return rows("SELECT event_message FROM events WHERE game_id = '" + game + "'");
  };
  std::string said = std::to_string(manifest.size()) + " bytes, more than the 20000 bytes allowed";
  ASSERT_TRUE(platformtest::waitUntil([&] { return events("big").find(said) != std::string::npos; }, 90))
      << events("big");
  EXPECT_EQ(call("one", "GET", "/one/game_data/nothing").find("<no json"), std::string::npos);
  EXPECT_EQ(kill(pid_, 0), 0);

  // Stopped while a file trickles in, the record stays for the resume; grown past the cap it is refused then.
  ASSERT_EQ(play("one", "resumed", *slow_), kInstalling);
  std::string record = data("users/resumed/temp.record/file-details.json");
  ASSERT_TRUE(platformtest::waitUntil([&] { return fs::exists(record); }, 90));
  tovhosttest::stopTovhost(pid_);
  pid_ = -1;
  std::string text = nettest::readFile(record);
  size_t end = text.rfind('}');
  ASSERT_NE(end, std::string::npos);
  text.insert(end, ",\"notes\":\"" + std::string(30000, 'n') + "\"");
  nettest::writeFile(record, text);
  startService(86400, cap);
  std::string refused = "of " + std::to_string(text.size()) + " bytes is refused";
  ASSERT_TRUE(platformtest::waitUntil([&] { return events("resumed").find(refused) != std::string::npos; }, 90))
      << events("resumed");
  EXPECT_EQ(kill(pid_, 0), 0);
  EXPECT_TRUE(waitForStatus("one", "resumed", "removed"));
}

// A game shipping files named as the download's own record and kept manifest
// installs them byte for byte, and a service killed while a later file
// trickles in resumes from its record: the two are not fetched again. The
// manifest's location does not name "kelo-manifest.json", so its base is the
// whole location and a file of that name is not the manifest itself.
TEST_F(GameLibraryEndToEnd, FilesNamedLikeTheRecordsInstallByteExactAndResumeAfterAKill) {
  const std::string location = "named-game.json";
  struct File {
    std::string path;  // in the manifest
    std::string data;
  };
  const std::vector<File> shipped = {{"kelo-manifest.json", nettest::makeContent(300000, 5)},
                                     {"file-details.json", nettest::makeContent(200000, 6)},
                                     {"slow.bin?rate=40000", nettest::makeContent(600000, 8)}};
  std::string paths;
  for (const File& f : shipped) {
    nettest::writeFile(*files_ + "/" + location + f.path.substr(0, f.path.find('?')), f.data);
    paths += std::string(paths.empty() ? "" : ",") + "{\"path\":\"" + f.path + "\",\"actions\":[\"copy\"],\"crc\":\"" +
             crcText(f.data) + "\",\"size\":" + std::to_string(f.data.size()) + "}";
  }
  const std::string manifest = "{\"install\":{\"paths\":[" + paths + "]},\"attributes\":{}}";
  nettest::writeFile(*files_ + "/" + location, manifest);
  startService();
  ASSERT_EQ(play("one", "named", server_->url("http", "/files/" + location)), kInstalling);

  // The record says what is complete; the two named files are, while the last one trickles in.
  const std::string record = data("users/named/temp.record/file-details.json");
  auto recorded = [&](size_t index) -> int64_t {
    auto doc = parse(nettest::readFile(record));
    OString install(u"install"), list(u"paths"), downloaded(u"Downloaded");
    if (!doc || !doc->selectKey(&install) || !doc->selectKey(&list) || !doc->selectIndex(static_cast<int>(index))) {
      return -1;
    }
    return doc->getInt64(&downloaded);
  };
  ASSERT_TRUE(platformtest::waitUntil([&] { return recorded(0) == 300000 && recorded(1) == 200000; }, 90))
      << nettest::readFile(record);
  ASSERT_EQ(row("one", "named", "game_status"), "downloading");
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_LT(recorded(2), 600000);
  EXPECT_EQ(nettest::readFile(data("users/named/temp/kelo-manifest.json")), shipped[0].data);
  EXPECT_EQ(nettest::readFile(data("users/named/temp/file-details.json")), shipped[1].data);
  EXPECT_EQ(nettest::readFile(data("users/named/temp.record/kelo-manifest.json")), manifest);

  restartService();
  ASSERT_TRUE(waitForStatus("one", "named", "ready")) << rows("SELECT event_message FROM events WHERE game_id = 'named'");
  for (const File& f : shipped) {
    EXPECT_EQ(nettest::readFile(data("users/named/game/" + f.path)), f.data) << f.path;
  }
  EXPECT_EQ(fetches("named", "game.jsonkelo-manifest.json"), 1u);
  EXPECT_EQ(fetches("named", "game.jsonfile-details.json"), 1u);
}

// A manifest listing more files than "manifest_max_entries" fails its game
// with a message naming the count; the service lives on and installs others.
TEST_F(GameLibraryEndToEnd, AManifestOverTheEntryCapFailsItsGameNotTheService) {
  std::string url = serveGame("listed", "");
  startService(86400, ",\"manifest_max_entries\":1");
  ASSERT_EQ(play("one", "many", url), kInstalling);
  auto events = [&](const std::string& game) {
    return rows("SELECT event_message FROM events WHERE game_id = '" + game + "'");
  };
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return events("many").find("lists 2 files, more than the 1 allowed") != std::string::npos; }, 90))
      << events("many");
  EXPECT_TRUE(waitForStatus("one", "many", "removed"));
  EXPECT_EQ(kill(pid_, 0), 0);
  EXPECT_EQ(call("one", "GET", "/one/game_data/nothing").find("<no json"), std::string::npos);
}

// An installer in the cache stays while a game names it and goes with the last one.
TEST_F(GameLibraryEndToEnd, ACachedInstallerGoesWithTheLastGameThatNamedIt) {
  std::string url = serveGame("inst", "");
  std::string setup = nettest::makeContent(5000, 7);
  nettest::writeFile(*files_ + "/inst-setup.bin", setup);
  std::string installerUrl = server_->url("http", "/files/inst-setup.bin");
  std::string manifest = nettest::readFile(*files_ + "/inst-kelo-manifest.json");
  std::string command = ",\"execute\":{\"commands\":[{\"path\":\"" + installerUrl + "\",\"size\":\"" +
                        std::to_string(setup.size()) + "\",\"crc\":\"" + crcText(setup).substr(2) +
                        "\",\"command\":\"setup.bin /S\"}]}";
  size_t paths = manifest.find("]},\"attributes\"");
  ASSERT_NE(paths, std::string::npos);
  manifest.insert(paths + 1, command);
  nettest::writeFile(*files_ + "/inst-kelo-manifest.json", manifest);
  startService();
  ASSERT_EQ(play("one", "first", url), kInstalling);
  ASSERT_EQ(play("two", "second", url), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "first", "ready")) << rows("SELECT event_message FROM events");
  ASSERT_TRUE(waitForStatus("two", "second", "ready")) << rows("SELECT event_message FROM events");
  std::string name = installerUrl.substr(installerUrl.find("//") + 2);
  for (char& c : name) {
    if (c == '/' || c == ':') c = '_';
  }
  std::string cached = data("cacheData/" + name);
  ASSERT_TRUE(fs::exists(cached));
  EXPECT_EQ(nettest::readFile(cached), setup);

  call("one", "GET", "/one/uninstall/first");
  ASSERT_TRUE(waitForStatus("one", "first", "removed"));
  EXPECT_TRUE(fs::exists(cached)) << "the second game still names it";
  call("two", "GET", "/two/uninstall/second");
  ASSERT_TRUE(waitForStatus("two", "second", "removed"));
  EXPECT_TRUE(platformtest::waitUntil([&] { return !fs::exists(cached); }));
}

// Games go to a small disk of their own: a game larger than its free space
// fails at once with the disk-full message, and nothing of it is allocated.
TEST_F(GameLibraryEndToEnd, AGameLargerThanTheFreeSpaceFailsAtOnceWithNothingAllocated) {
  std::string users = data("users");
  if (std::string why = mountSmallDisk(users, "4m"); !why.empty()) GTEST_SKIP() << why;
  std::string url = serveGame("huge", "");
  std::string manifest = nettest::readFile(*files_ + "/huge-kelo-manifest.json");
  // The data file is said to be 64 MiB: far more than the disk holds.
  size_t size = manifest.find("\"size\":", manifest.find("data.bin"));
  size_t digits = manifest.find_first_of(",}", size);
  manifest.replace(size, digits - size, "\"size\":67108864");
  nettest::writeFile(*files_ + "/huge-kelo-manifest.json", manifest);
  struct statvfs before {};
  ASSERT_EQ(statvfs(users.c_str(), &before), 0);

  startService();
  ASSERT_EQ(play("one", "huge", url), kInstalling);
  auto events = [&] { return rows("SELECT event_message FROM events WHERE game_id = 'huge'"); };
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return events().find("please check there is enough storage space") != std::string::npos; }, 90))
      << events();
  // Nothing was allocated: the disk is as free as before (the record of a few hundred bytes aside).
  struct statvfs after {};
  ASSERT_EQ(statvfs(users.c_str(), &after), 0);
  EXPECT_GE(after.f_bavail * after.f_frsize + 64 * 1024, before.f_bavail * before.f_frsize);
  EXPECT_FALSE(fs::exists(users + "/huge/temp/pack.zip"));
  EXPECT_FALSE(fs::exists(users + "/huge/temp/data.bin"));
  EXPECT_EQ(kill(pid_, 0), 0);
}

// After a start the logs, crash reports and data files are the service's
// alone, also those an older version left readable by all; so are the locks.
TEST_F(GameLibraryEndToEnd, LogsDataFilesAndLocksAreTheServicesAloneAfterAStart) {
  std::string logs = data("global/logs"), config = data("global/config");
  fs::create_directories(logs);
  fs::create_directories(config);
  for (const std::string& old : {logs + "/zx.main.log-[2020-01-01].log", logs + "/zx.crash.log-[2020-01-01].log",
                                 config + "/games.dat"}) {
    nettest::writeFile(old, "");
    chmod(old.c_str(), 0644);
  }
  startService();
  ASSERT_EQ(play("one", "g1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "g1", "ready"));
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  size_t logFiles = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string name = e.path().filename().string();
    if (name.rfind("zx.", 0) != 0) continue;
    ++logFiles;
    EXPECT_EQ(modeOf(e.path().string()), 0600u) << name;
  }
  EXPECT_GE(logFiles, 3u);
  for (const std::string& file : {config + "/games.dat", config + "/channels.dat", config + "/shortcuts.dat",
                                  config + "/modules.dat", logs + "/startup.dat"}) {
    EXPECT_EQ(modeOf(file), 0600u) << file;
  }
  std::string locks = root_.path() + "/var/lib/tov-platform/locks";
  EXPECT_EQ(modeOf(locks), 0700u);
  for (const auto& e : fs::directory_iterator(locks)) EXPECT_EQ(modeOf(e.path().string()), 0600u) << e.path();
}

// The manifest's URL carries secrets in its user info, its query and its
// fragment: none of them reaches any log (the play's body, replies, the
// downloads' lines), and the download folder that keeps the URL in its record
// and its manifest is the service's alone, with all it holds, while the game
// downloads and once it is ready; what is installed stays readable.
TEST_F(GameLibraryEndToEnd, SecretsOfAManifestUrlReachNoLogAndItsDownloadFolderIsPrivate) {
  startService();
  std::string url = *slow_;
  url.insert(url.find("://") + 3, "tokuser:Us3rSecret@");
  url += "?token=PlayT0ken#frag=Fr4gToken";
  ASSERT_EQ(play("one", "s1", url), kInstalling);
  const std::string temp = data("users/s1/temp");
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  // A file the install links into the game's folder is the installed file
  // itself, readable as installed files are; its name here lies in the private folder.
  // The record folder beside it (the kept manifest and the record) is as private.
  auto expectPrivate = [&](const char* when) {
    size_t files = 0;
    for (const std::string& folder : {temp, temp + ".record"}) {
      EXPECT_EQ(modeOf(folder), 0700u) << when;
      for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (e.is_directory()) {
          EXPECT_EQ(modeOf(e.path()), 0700u) << when << ": " << e.path();
        } else if (e.hard_link_count() == 1) {
          ++files;
          EXPECT_EQ(modeOf(e.path()), 0600u) << when << ": " << e.path();
        }
      }
    }
    return files;
  };
  // The data file trickles in for seconds: the record and the manifest are there meanwhile.
  auto filesIn = [](const std::string& folder) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(platformtest::waitUntil([&] {
    return fs::exists(temp + ".record/file-details.json") && fs::exists(temp + ".record/kelo-manifest.json") &&
           filesIn(temp) >= 1;
  }, 90));
  EXPECT_GE(expectPrivate("downloading"), 3u);
  EXPECT_EQ(row("one", "s1", "game_status"), "downloading");
  ASSERT_TRUE(waitForStatus("one", "s1", "ready")) << rows("SELECT event_message FROM events");
  EXPECT_GE(expectPrivate("ready"), 2u);
  EXPECT_EQ(modeOf(data("users/s1/game/data.bin?rate=20000")), 0644u);
  EXPECT_EQ(modeOf(program("s1")) & 0755u, 0755u);
  // The page reads the row (its download state keeps the URL) and its events.
  EXPECT_NE(row("one", "s1", "op_game_download_state_data"), "<none>");
  call("one", "GET", "/one/installing");

  std::string logs = allLogs();
  ASSERT_NE(logs.find("slow-kelo-manifest.json"), std::string::npos);
  for (const char* secret : {"tokuser", "Us3rSecret", "PlayT0ken", "Fr4gToken"}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
  }
}

// A download folder that cannot be kept to the service's account (another
// account's, or a link in its place) fails the game with a message that says
// so, and nothing that holds the manifest's URL is written anywhere.
TEST_F(GameLibraryEndToEnd, ADownloadFolderThatCannotBeKeptPrivateFailsItsGameAndHoldsNoRecord) {
  startService();
  const std::string elsewhere = root_.path() + "/elsewhere";
  struct Case {
    const char* game;
    std::function<void(const std::string& temp)> make;
  } cases[] = {
      {"foreign",
       [&](const std::string& temp) {
         fs::create_directories(temp);
         ASSERT_EQ(chown(temp.c_str(), nobody_->uid, nobody_->gid), 0) << strerror(errno);
         chmod(temp.c_str(), 0755);
       }},
      {"linked",
       [&](const std::string& temp) {
         fs::create_directories(elsewhere);
         fs::create_directories(fs::path(temp).parent_path());
         fs::create_directory_symlink(elsewhere, temp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    const std::string temp = data("users/" + std::string(c.game) + "/temp");
    c.make(temp);
    std::string url = *fast_ + "?token=Fo1derT0ken";
    ASSERT_EQ(play("one", c.game, url), kInstalling);
    auto events = [&] { return rows("SELECT event_message FROM events WHERE game_id = '" + std::string(c.game) + "'"); };
    ASSERT_TRUE(platformtest::waitUntil(
        [&] { return events().find("could not be kept to this service's account") != std::string::npos; }, 90))
        << events();
    EXPECT_TRUE(waitForStatus("one", c.game, "removed"));
    for (const std::string& folder : {temp, elsewhere}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        ADD_FAILURE() << "written into a folder that is not private: " << it->path();
      }
    }
  }
  // Another game, in a folder of its own, installs as ever.
  ASSERT_EQ(play("one", "kept", *fast_), kInstalling);
  EXPECT_TRUE(waitForStatus("one", "kept", "ready"));
}

// A manifest path holding a line break and the start of a forged entry stays
// inside its own line of the main log, escaped.
TEST_F(GameLibraryEndToEnd, ALineBreakInAManifestPathForgesNoLogLine) {
  const std::string forged = "[2019-07-5 03:04:05 - 'Forged::entry:1] all games verified";
  nettest::writeFile(*files_ + "/forged-kelo-manifest.json",
                     "{\"install\":{\"paths\":[{\"path\":\"data\\r\\n" + forged +
                         ".bin\",\"actions\":[\"copy\"],\"crc\":\"00000000\",\"size\":4}]},"
                         "\"attributes\":{\"launch\":\"data.bin\"}}");
  startService();
  ASSERT_EQ(play("one", "forged", server_->url("http", "/files/forged-kelo-manifest.json")), kInstalling);
  // The file is never found; the game fails with the path in its lines.
  ASSERT_TRUE(platformtest::waitUntil([&] { return mainLog().find("Forged::entry") != std::string::npos; }, 90))
      << mainLog();
  std::string log = mainLog();
  EXPECT_NE(log.find("data\\r\\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find("\n[2019-"), std::string::npos) << log;
}

// The data disk fills up in the middle of a download and space comes back:
// the logs write again by themselves, the first line of each says how many
// lines were lost, and nothing is lost afterwards.
TEST_F(GameLibraryEndToEnd, LogsComeBackWhenAFullDataDiskHasRoomAgain) {
  std::string disk = data("");
  if (std::string why = mountSmallDisk(disk, "16m"); !why.empty()) GTEST_SKIP() << why;
  // startService writes the configuration onto the small disk.
  startService();
  ASSERT_EQ(play("one", "full", *slow_), kInstalling);
  // The data file comes in for seconds: the disk fills while it does.
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return row("one", "full", "op_game_download_state_data").find("\"streams\"") != std::string::npos; }, 90));
  // Another program takes every byte that is left.
  const std::string filler = disk + "/filler";
  fillDisk(filler);
  struct statvfs full {};
  ASSERT_EQ(statvfs(disk.c_str(), &full), 0);
  ASSERT_EQ(full.f_bavail, 0u);
  // Requests are served meanwhile; their lines cannot be written.
  for (int i = 0; i < 40; ++i) {
    ASSERT_NE(call("one", "GET", "/version").find("4.0.0.1"), std::string::npos) << i;
  }
  fs::remove(filler);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(call("one", "GET", "/one/game_data/after" + std::to_string(i)).find("{"), std::string::npos);
  }
  std::string http;
  for (const auto& e : fs::directory_iterator(data("global/logs"))) {
    if (e.path().filename().string().rfind("zx.http.log", 0) == 0) http += nettest::readFile(e.path());
  }
  size_t dropped = http.find(" log lines were dropped: they could not be written\r\n");
  ASSERT_NE(dropped, std::string::npos) << http.substr(http.size() > 4000 ? http.size() - 4000 : 0);
  size_t start = http.rfind("] ", dropped) + 2;
  EXPECT_GT(std::stoi(http.substr(start, dropped - start)), 0);
  // Every request after the space came back is in the log, after the count.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(http.find("Request [/one/game_data/after" + std::to_string(i) + "]", dropped), std::string::npos) << i;
  }
  // The service lives on, its download ended one way or the other or still going.
  EXPECT_EQ(kill(pid_, 0), 0);
  EXPECT_NE(call("one", "GET", "/version").find("4.0.0.1"), std::string::npos);
}

// games.dat emptied to nothing while the service was stopped: the start says
// so with its path, and names each game folder without a row, which is kept.
TEST_F(GameLibraryEndToEnd, AnEmptiedGamesFileIsLoggedWithTheFoldersWithoutRows) {
  startService();
  ASSERT_EQ(play("one", "e1", *fast_), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "e1", "ready"));
  tovhosttest::stopTovhost(pid_);
  pid_ = -1;
  const std::string games = data("global/config/games.dat");
  for (const char* journal : {"-journal", "-wal", "-shm"}) fs::remove(games + journal);
  fs::resize_file(games, 0);
  restartService();
  std::string log = mainLog();
  EXPECT_NE(log.find("Data file " + games + " was empty (0 bytes): it is used as a new, empty database"),
            std::string::npos)
      << log;
  size_t named = log.find("The games file " + games + " names none of 1 game folders");
  EXPECT_NE(named, std::string::npos) << log;
  EXPECT_NE(log.find("Game folder " + data("users/e1") + " has no row in games.dat; the folder is kept as it is", named),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(program("e1")));
}

// The database refused for a few seconds just as a game's last file comes in
// (its folder read-only, or its disk full): the game stays "downloading" with
// every file while the page reads why it waits, and ends ready once the
// database takes its state, no file fetched again, with the events of a game
// that never waited, in their order. A service stopped while it waits stops
// at once and goes on from the same state at its next start, also when the
// database still refuses it then.
TEST_F(GameLibraryEndToEnd, AStateTheDatabaseRefusesWaitsAndNoFileIsFetchedAgain) {
  const std::string kWaiting =
      "\"message\":\"Waiting to record the state of the game: the database refused it; it is tried again\"";
  // The database on a small disk of its own, which another program can fill.
  std::string config = data("global/config");
  if (std::string why = mountSmallDisk(config, "4m"); !why.empty()) GTEST_SKIP() << why;
  startService();
  // Each of the game's events as "code message", in the order written.
  auto eventsOf = [&](const std::string& game) {
    OString file = os(data("global/config/games.dat")), key(u"data");
    OString query(u"SELECT event_code || ' ' || event_message AS e FROM events WHERE game_id = ? ORDER BY ID");
    OString id = os(game), e(u"e");
    auto db = Database::open(&file);
    auto result = db->executeForJson(&query, {&id}, &key);
    std::vector<std::string> events;
    result->selectKey(&key);
    for (uint32_t i = 0, n = result->size(); i < n; ++i) {
      result->selectIndex(static_cast<int>(i));
      events.push_back(result->getString(&e)->narrow());
      result->selectParent();
    }
    return events;
  };
  // A game that never waits.
  ASSERT_EQ(play("one", "plain", serveGame("plain", "")), kInstalling);
  ASSERT_TRUE(waitForStatus("one", "plain", "ready"));
  const std::vector<std::string> plain = eventsOf("plain");
  auto at = [&](const std::string& message) {
    return std::find_if(plain.begin(), plain.end(),
                        [&](const std::string& e) { return e.find(message) != std::string::npos; });
  };
  ASSERT_NE(at("Download Thread starting"), plain.end());
  ASSERT_NE(at("Install Started"), plain.end());
  // A resumed download's thread writes its own first events again before the install's.
  std::vector<std::string> resumed(plain.begin(), at("Install Started"));
  resumed.insert(resumed.end(), at("Download Thread starting"), at("Install Started"));
  resumed.insert(resumed.end(), at("Install Started"), plain.end());

  struct Case {
    const char* game;
    bool full;          // the disk full, else the folder read-only
    bool stopped;       // the service stopped while the game waits
    bool refusedAgain;  // and started again while the database still refuses
  } cases[] = {{"readonly", false, false, false},    {"readonlystop", false, true, false},
               {"readonlyrestart", false, true, true}, {"full", true, false, false},
               {"fullrestart", true, true, true}};
  for (const Case& c : cases) {
    std::string game = c.game;
    SCOPED_TRACE(game);
    // The last file comes in over about 8 s: the database is refused while it does.
    std::string url = serveGame(game, "?rate=50000");
    std::string content = nettest::readFile(*files_ + "/" + game + "-data.bin");
    ASSERT_EQ(play("one", game, url), kInstalling);
    ASSERT_TRUE(platformtest::waitUntil([&] { return fetches(game, "data.bin") == 1; }, 90));
    RefusedWrites refused(config, c.full);
    ASSERT_TRUE(refused.made) << "a read-only bind mount: " << strerror(errno);
    const std::string waitLine = "The state of game [" + game + "] could not be recorded; it stays downloading";
    ASSERT_TRUE(platformtest::waitUntil(
        [&] { return call("one", "GET", "/one/installing").find(kWaiting) != std::string::npos; }, 90))
        << call("one", "GET", "/one/installing");
    EXPECT_NE(call("one", "GET", "/one/status_update").find(kWaiting), std::string::npos);
    EXPECT_EQ(row("one", game, "game_status"), "downloading");
    EXPECT_EQ(nettest::readFile(data("users/" + game + "/temp/data.bin?rate=50000")), content);
    if (c.stopped) {
      kill(pid_, SIGTERM);
      EXPECT_NE(tovhosttest::waitExit(pid_), -1);
      pid_ = -1;
    }
    if (c.refusedAgain) {
      // The resume at the start waits as the thread did, and says so.
      restartService();
      ASSERT_TRUE(platformtest::waitUntil(
          [&] { return call("one", "GET", "/one/installing").find(kWaiting) != std::string::npos; }, 90))
          << call("one", "GET", "/one/installing");
      ASSERT_TRUE(platformtest::waitUntil([&] { return count(mainLog(), waitLine) == 2; }, 90)) << mainLog();
      EXPECT_EQ(row("one", game, "game_status"), "downloading");
    }
    refused.lift();
    if (c.stopped && !c.refusedAgain) restartService();
    ASSERT_TRUE(waitForStatus("one", game, "ready"));
    EXPECT_EQ(nettest::readFile(program(game)), nettest::readFile(kChild));
    EXPECT_EQ(nettest::readFile(data("users/" + game + "/game/data.bin?rate=50000")), content);
    EXPECT_EQ(fetches(game, "pack.zip"), 1u);
    EXPECT_EQ(fetches(game, "data.bin"), 1u);
    EXPECT_EQ(eventsOf(game), c.stopped ? resumed : plain);
    EXPECT_EQ(call("one", "GET", "/one/installing").find(kWaiting), std::string::npos);
    EXPECT_NE(mainLog().find(waitLine), std::string::npos);
  }
}


// A start while the database refuses every change (its folder read-only, or
// its disk full): the uninstall the last run left to finish and the game it
// left "playing" wait, each logged once, and are recorded once the database
// takes them: "removed" with its folder gone, and "ready".
TEST_F(GameLibraryEndToEnd, ChangesLeftByTheLastRunWaitAtAStartUntilTheDatabaseTakesThem) {
  std::string config = data("global/config");
  if (std::string why = mountSmallDisk(config, "4m"); !why.empty()) GTEST_SKIP() << why;
  startService();
  struct Case {
    const char* name;
    bool full;  // the disk full, else the folder read-only
  } cases[] = {{"readonly", false}, {"full", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string gone = std::string(c.name) + "gone", played = std::string(c.name) + "played";
    for (const std::string& game : {gone, played}) {
      ASSERT_EQ(play("one", game, *fast_), kInstalling);
      ASSERT_TRUE(waitForStatus("one", game, "ready")) << game;
    }
    // The last run ended in the middle of an uninstall and of a play.
    kill(pid_, SIGTERM);
    ASSERT_NE(tovhosttest::waitExit(pid_), -1);
    pid_ = -1;
    sql("UPDATE games SET game_status = 'uninstalling' WHERE game_id = '" + gone + "'");
    sql("UPDATE games SET game_status = 'playing' WHERE game_id = '" + played + "'");

    RefusedWrites refused(config, c.full);
    ASSERT_TRUE(refused.made) << "a read-only bind mount: " << strerror(errno);
    restartService();
    auto waitLine = [](const std::string& game, const char* status) {
      return "The state of game [" + game + "] left by the last run could not be recorded; it stays " + status;
    };
    ASSERT_TRUE(platformtest::waitUntil([&] {
      std::string log = mainLog();
      return log.find(waitLine(gone, "uninstalling")) != std::string::npos &&
             log.find(waitLine(played, "playing")) != std::string::npos;
    }, 90)) << mainLog();
    EXPECT_EQ(row("one", gone, "game_status"), "uninstalling");
    EXPECT_EQ(row("one", played, "game_status"), "playing");

    refused.lift();
    ASSERT_TRUE(waitForStatus("one", gone, "removed")) << mainLog();
    ASSERT_TRUE(waitForStatus("one", played, "ready")) << mainLog();
    EXPECT_FALSE(fs::exists(data("users/" + gone))) << "the uninstalled game's folder";
    EXPECT_TRUE(fs::exists(program(played)));
    std::string log = mainLog();
    EXPECT_EQ(count(log, waitLine(gone, "uninstalling")), 1u) << log;
    EXPECT_EQ(count(log, waitLine(played, "playing")), 1u) << log;
    // Still so after another start: nothing was left to finish.
    kill(pid_, SIGTERM);
    ASSERT_NE(tovhosttest::waitExit(pid_), -1);
    pid_ = -1;
    restartService();
    EXPECT_EQ(row("one", gone, "game_status"), "removed");
    EXPECT_EQ(row("one", played, "game_status"), "ready");
  }
}

}  // namespace

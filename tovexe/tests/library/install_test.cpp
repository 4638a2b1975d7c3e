// End to end: games installed by the built Tovhost.exe from a fixture channel
// server, as a channel page does it (register, play, poll until the game is
// ready or removed, play again), through kills, outages and a silent server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "formatlib/ojson.h"
#include "platformlib/ouseraccount.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/tests/tovhostprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kTests = std::string(TOV_SOURCE_DIR) + "/tovexe/tests/library";
const std::string kOrigin = "https://games.kelo.example";

// The body of the answer to one request on a fresh connection.
std::string request(int port, const std::string& method, const std::string& target, const std::string& body = "") {
  std::string text = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\nOrigin: " + kOrigin +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string reply = tovhosttest::roundTrip(port, text);
  size_t at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

std::string member(const std::string& json, const char* key) {
  OString text{std::string_view(json)}, k(key);
  auto doc = OJSon::parse(&text);
  return doc ? doc->getString(&k)->narrow() : "";
}

// A child process whose first line of output is its port.
pid_t spawnWithPort(std::vector<std::string> args, int* port, const std::map<std::string, std::string>& env = {}) {
  int out[2];
  if (pipe(out) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  for (pollfd p{out[0], POLLIN, 0}; poll(&p, 1, 60000) == 1 && read(out[0], &c, 1) == 1 && c != '\n';) line += c;
  close(out[0]);
  // "4242", or "... http://127.0.0.1:4242".
  size_t colon = line.rfind(':');
  if (port != nullptr) *port = atoi(line.c_str() + (colon == std::string::npos ? 0 : colon + 1));
  return pid;
}

void killAndReap(pid_t pid, int signal) {
  if (pid <= 0) return;
  kill(pid, signal);
  waitpid(pid, nullptr, 0);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Games never run as root: the user at the console is nobody, who must reach the game's files.
    if (geteuid() != 0 || !OUserAccount::fromName("nobody")) GTEST_SKIP() << "needs root and the account nobody";
    fs::permissions(root_.path(), fs::perms(0755));
    marks_ = root_.path() + "/marks";
    fs::create_directories(marks_);
    fs::permissions(marks_, fs::perms(01777));
    setenv("MAKE_GAME_MARKS", marks_.c_str(), 1);
    channel_ = root_.path() + "/channel";
    fs::create_directories(channel_);
    startChannel(0);
    std::string config = root_.path() + "/var/lib/Kelo Tovlink/global/config";
    fs::create_directories(config);
    fs::create_directories(root_.path() + "/etc");
    fs::create_directories(root_.path() + "/var/lib/tov-platform");
    fs::create_directories(root_.path() + "/bin");
    TovTestRoot::write(root_.path() + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    servicePort_ = platformtest::freeLoopbackPort();
    TovTestRoot::write(config + "/global.cfg", "{\"portslist\":\"," + std::to_string(servicePort_) + "\"}");
    // The fixture channel is on the loopback.
    TovTestRoot::write(root_.path() + "/var/lib/tov-platform/settings.json", "{\"allow_loopback_fetch\": true}");
    fs::copy_file(std::string(TOV_BINARY_DIR) + "/bin/Tovhost.exe", root_.path() + "/bin/Tovhost.exe");
    TovTestRoot::write(root_.path() + "/bin/TovLauncher.exe", "");
    startService();
    std::string payload = R"({"channelCode":"e2e","allowedSourceDomains":["games.kelo.example"]})";
    ASSERT_EQ(member(request(servicePort_, "POST", "/initialise", payload), "status"), "success");
  }
  void TearDown() override {
    killAndReap(service_, SIGKILL);
    killAndReap(server_, SIGKILL);
  }

  void startChannel(int port) {
    server_ = spawnWithPort({"python3", kTests + "/channel_server.py", "--root", channel_, "--port",
                             std::to_string(port)},
                            &channelPort_);
    ASSERT_GT(channelPort_, 0);
  }
  void startService() {
    int said = 0;
    service_ = spawnWithPort({root_.path() + "/bin/Tovhost.exe", "-service.runasadmin=true"}, &said,
                             {{"TOV_ROOT", root_.path()}, {"TOV_INTERACTIVE_USER", "nobody"}, {"HOME", root_.path() + "/home"}});
    ASSERT_EQ(said, servicePort_);
  }
  void control(const std::string& query) { request(channelPort_, "GET", "/_control?" + query); }

  // Writes a game on the channel from a spec (see make_game.py).
  void makeGame(const std::string& game, const std::string& spec) {
    std::string file = root_.path() + "/" + game + ".json";
    TovTestRoot::write(file, spec);
    ASSERT_EQ(0, std::system(("python3 '" + kTests + "/make_game.py' '" + channel_ + "/" + game + "' '" + file + "'")
                                 .c_str()));
  }
  std::string play(const std::string& game) {
    std::string body = "{\"game_code\":\"" + game + "\",\"install_type\":\"full\",\"url\":\"http://127.0.0.1:" +
                       std::to_string(channelPort_) + "/" + game + "/kelo-manifest.json\"}";
    return member(request(servicePort_, "POST", "/e2e/play", body), "status");
  }
  std::string status(const std::string& game) {
    return member(request(servicePort_, "GET", "/e2e/game_data/" + game), "game_status");
  }
  // The game's end: ready, or removed after a failure.
  std::string waitForEnd(const std::string& game) {
    std::string last;
    platformtest::waitUntil([&] {
      last = status(game);
      return last == "ready" || last == "removed";
    }, 180);
    return last;
  }
  std::string userFolder(const std::string& game) { return root_.path() + "/var/lib/Kelo Tovlink/users/" + game; }
  std::string installFolder(const std::string& game) { return userFolder(game) + "/game"; }
  bool identical(const std::string& game) {
    return std::system(("python3 '" + kTests + "/make_game.py' --verify '" + channel_ + "/" + game + "' '" +
                        installFolder(game) + "'")
                           .c_str()) == 0;
  }
  // A game of the program and a.bin (size bytes), played with the server slowed until part of a.bin is recorded.
  void playSlowly(const std::string& game, size_t size) {
    makeGame(game, R"({"launch": "game.exe", "files": [
        {"path": "game.exe", "actions": ["copy"], "program": true},
        {"path": "a.bin", "actions": ["copy"], "size": )" + std::to_string(size) + "}]}");
    control("rate=1000000");
    EXPECT_EQ(play(game), "installing");
    ASSERT_TRUE(platformtest::waitUntil([&] { return recorded(game, "a.bin") > 0; }, 120));
  }
  // What the service said about launching games.
  std::string launchLog() {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_.path() + "/var/lib/Kelo Tovlink/global/logs", ec)) {
      std::string all = TovTestRoot::read(e.path());
      for (size_t at = 0, end; at < all.size(); at = end + 1) {
        end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (line.find("aunch") != std::string::npos) text += line + "\n";
      }
    }
    return text;
  }
  std::string events() { return request(servicePort_, "GET", "/e2e/installing"); }
  std::string serverLog() { return request(channelPort_, "GET", "/_log"); }
  static unsigned mode(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // The recorded bytes of a file of the game's download, from its record on disk.
  int64_t recorded(const std::string& game, const std::string& path) {
    std::string text = TovTestRoot::read(userFolder(game) + "/temp.record/file-details.json");
    size_t at = text.find("\"" + path + "\"");
    if (at == std::string::npos) return -1;
    size_t start = text.rfind('{', at), end = text.find('}', at);
    std::string element = text.substr(start, end - start);
    size_t d = element.find("\"Downloaded\"");
    return d == std::string::npos ? 0 : atoll(element.c_str() + element.find(':', d) + 1);
  }

  TovTestRoot root_;
  std::string channel_;
  std::string marks_;
  int channelPort_ = 0;
  int servicePort_ = 0;
  pid_t server_ = -1;
  pid_t service_ = -1;
};

TEST_F(InstallTest, GamesInstallExactlyAndPlay) {
  struct Case {
    const char* game;
    const char* spec;
    const char* program;  // relative to the install folder; null when the install must fail
    const char* because;  // in the failure event
  } cases[] = {
      {"copied", R"({"launch": "game.exe", "files": [
          {"path": "bin/game.exe", "actions": ["copy"], "program": true},
          {"path": "data/a.bin", "actions": ["copy"], "size": 300000}]})",
       "game.exe", nullptr},
      {"windowszip", R"({"launch": "bin\\game.exe -w", "files": [
          {"path": "pack.zip", "actions": ["unzip"], "zip": {"system": "windows", "entries": [
              {"name": "bin/game.exe", "program": true}, {"name": "data/x.txt", "size": 5000}]}}]})",
       "bin/game.exe", nullptr},
      {"wrongarchive", R"({"launch": "game.exe", "files": [
          {"path": "pack.zip", "actions": ["unzip"], "corrupt": true, "zip": {"system": "unix", "entries": [
              {"name": "game.exe", "program": true}, {"name": "a.txt", "size": 20000}]}}]})",
       nullptr, "CRC mismatch"},
      {"samename", R"({"launch": "x.dat", "files": [
          {"path": "a/x.dat", "actions": ["copy"], "size": 100},
          {"path": "b/x.dat", "actions": ["copy"], "size": 200}]})",
       nullptr, "Install Failed during extraction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game);
    makeGame(c.game, c.spec);
    EXPECT_EQ(play(c.game), "installing");
    std::string end = waitForEnd(c.game);
    if (c.program == nullptr) {
      EXPECT_EQ(end, "removed");
      // The failure event follows the row's change.
      EXPECT_TRUE(platformtest::waitUntil([&] { return events().find(c.because) != std::string::npos; })) << events();
      continue;
    }
    ASSERT_EQ(end, "ready") << events();
    EXPECT_TRUE(identical(c.game));
    std::string program = installFolder(c.game) + "/" + c.program;
    EXPECT_EQ(mode(program), 0755u);
    for (const auto& file : fs::recursive_directory_iterator(installFolder(c.game))) {
      if (file.is_regular_file() && file.path() != program) {
        EXPECT_EQ(mode(file.path()), 0644u) << file.path();
      }
    }
    ASSERT_EQ(play(c.game), "playing") << launchLog();
    EXPECT_TRUE(platformtest::waitUntil([&] { return fs::exists(marks_ + "/" + c.game + ".played"); }));
    // One game plays at a time: the next case's play waits for this one's end.
    EXPECT_TRUE(platformtest::waitUntil([&] { return status(c.game) == "ready"; }));
  }
  // The wrong archive was fetched again before the install failed.
  std::string log = serverLog();
  size_t fetches = 0;
  for (size_t at = 0; (at = log.find("/wrongarchive/pack.zip", at)) != std::string::npos; ++at) ++fetches;
  EXPECT_GE(fetches, 3u) << log;
}

TEST_F(InstallTest, KilledDuringDownloadOrExtractionEndsReadyAndIdentical) {
  std::string entries;
  for (int i = 0; i < 4000; ++i) entries += std::string(i ? "," : "") + R"({"name": "d/f)" + std::to_string(i) + R"(.txt", "size": 3000})";
  makeGame("many", R"({"launch": "game.exe", "files": [
      {"path": "game.exe", "actions": ["copy"], "program": true},
      {"path": "many.zip", "actions": ["unzip"], "zip": {"system": "unix", "entries": [)" + entries + "]}}]}");

  // Killed while a big file downloads.
  playSlowly("slow", 6000000);
  killAndReap(service_, SIGKILL);
  int64_t kept = recorded("slow", "a.bin");
  control("rate=0");
  startService();
  EXPECT_EQ(waitForEnd("slow"), "ready") << events();
  EXPECT_TRUE(identical("slow"));
  // The resumed download asked only for what was not recorded.
  std::string log = serverLog();
  EXPECT_NE(log.find("bytes=" + std::to_string(kept) + "-"), std::string::npos) << kept << log;

  // Killed while the archive is being extracted.
  EXPECT_EQ(play("many"), "installing");
  ASSERT_TRUE(platformtest::waitUntil([&] { return fs::exists(installFolder("many") + "/d"); }, 120));
  killAndReap(service_, SIGKILL);
  startService();
  EXPECT_EQ(waitForEnd("many"), "ready") << events();
  EXPECT_TRUE(identical("many"));
}

TEST_F(InstallTest, ShortOutageEndsReady) {
  playSlowly("outage", 3000000);
  // Every connection is reset for 2 s, the running transfer first; then all is served at full speed.
  control("down=2&rate=0");
  EXPECT_EQ(waitForEnd("outage"), "ready") << events();
  EXPECT_TRUE(identical("outage"));
}

TEST_F(InstallTest, ServerFileChangedBetweenRunsFailsCleanly) {
  playSlowly("changed", 4000000);
  killAndReap(service_, SIGKILL);
  // A new version of the file, of another size, while the service was away.
  TovTestRoot::write(channel_ + "/changed/a.bin", std::string(4100000, 'n'));
  control("rate=0");
  startService();
  EXPECT_EQ(waitForEnd("changed"), "removed");
  // The failure event follows the row's change.
  EXPECT_TRUE(platformtest::waitUntil([&] { return events().find("Content-Range") != std::string::npos; })) << events();
  EXPECT_FALSE(fs::exists(userFolder("changed")));
}

TEST_F(InstallTest, CancelAndStopAnswerWhileTheServerSaysNothing) {
  makeGame("silent", R"({"launch": "game.exe", "files": [{"path": "game.exe", "actions": ["copy"], "program": true}]})");
  control("silent=1");
  EXPECT_EQ(play("silent"), "installing");
  // The server holds every request open for two minutes; the cancel does not wait for it
  // (the bounds leave room for a slow machine, well short of the server's two minutes).
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(member(request(servicePort_, "POST", "/e2e/cancel_download/silent"), "status"), "success");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  EXPECT_EQ(play("silent"), "installing");
  start = std::chrono::steady_clock::now();
  kill(service_, SIGTERM);
  int status = 0;
  bool ended = platformtest::waitUntil([&] { return waitpid(service_, &status, WNOHANG) == service_; }, 60);
  EXPECT_TRUE(ended);
  if (ended) service_ = -1;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
}

// The data disk is a small file system of its own (a tmpfs: 64 MiB, 2,500
// files), as on a machine whose games disk is nearly full; skipped where
// mounting is not allowed.
class SmallDiskTest : public InstallTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    disk_ = root_.path() + "/var/lib/Kelo Tovlink";
    fs::create_directories(disk_);
    std::string command = "mount -t tmpfs -o size=64m,nr_inodes=2500,mode=0755 tmpfs '" + disk_ + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    mounted_ = true;
    InstallTest::SetUp();
  }
  void TearDown() override {
    InstallTest::TearDown();
    if (mounted_) std::system(("umount -l '" + disk_ + "'").c_str());
  }
  struct Room {
    uint64_t bytes, files;
  };
  Room room() {
    struct statvfs st {};
    EXPECT_EQ(statvfs(disk_.c_str(), &st), 0);
    return {static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_favail)};
  }
  bool nothingOf(const std::string& game) {
    return !fs::exists(userFolder(game)) && fs::is_empty(root_.path() + "/var/lib/Kelo Tovlink/users");
  }

  std::string disk_;
  bool mounted_ = false;
};

TEST_F(SmallDiskTest, AnArchiveThatDoesNotFitFailsAtOnceAndLeavesTheDiskAsItWas) {
  // A small archive of 96 MiB of zeros: it downloads, but what it states does not fit.
  makeGame("toobig", R"({"launch": "game.exe", "files": [
      {"path": "game.exe", "actions": ["copy"], "program": true},
      {"path": "big.zip", "actions": ["unzip"], "zip": {"system": "unix", "entries": [
          {"name": "a.bin", "size": 33554432, "zeros": true}, {"name": "b.bin", "size": 33554432, "zeros": true},
          {"name": "c.bin", "size": 33554432, "zeros": true}]}}]})");
  EXPECT_EQ(play("toobig"), "installing");
  EXPECT_EQ(waitForEnd("toobig"), "removed") << events();
  EXPECT_TRUE(platformtest::waitUntil([&] {
    return events().find("Install Failed during extraction [Failed to write to filesystem, please check there is "
                         "enough storage space]") != std::string::npos;
  })) << events();
  EXPECT_TRUE(nothingOf("toobig"));
}

TEST_F(SmallDiskTest, AFailureOnAFullDiskFreesItRecordsTheFailureAndLeavesNothing) {
  // Each entry in a folder of its own: the archive's entries fit the free files, what they make does not, so
  // the disk runs out of files halfway through the extraction.
  Room before = room();
  ASSERT_GT(before.files, 1000u);
  uint64_t entries = before.files - 150;
  std::string list;
  for (uint64_t i = 0; i < entries; ++i) list += std::string(i ? "," : "") + R"({"name": "d)" + std::to_string(i) + R"(/f", "size": 1})";
  makeGame("filler", R"({"launch": "game.exe", "files": [
      {"path": "game.exe", "actions": ["copy"], "program": true},
      {"path": "many.zip", "actions": ["unzip"], "zip": {"system": "unix", "entries": [)" + list + "]}}]}");
  EXPECT_EQ(play("filler"), "installing");
  // Recorded although the disk was full: the extraction gave its files back first.
  EXPECT_EQ(waitForEnd("filler"), "removed") << events();
  EXPECT_TRUE(platformtest::waitUntil([&] { return events().find("No space left on device") != std::string::npos; }))
      << events();
  EXPECT_TRUE(nothingOf("filler"));
  EXPECT_GE(room().files + 50, before.files);

  // Nothing comes back with a restart, and an uninstall finds nothing to leave behind.
  killAndReap(service_, SIGKILL);
  startService();
  request(servicePort_, "GET", "/e2e/uninstall/filler");
  EXPECT_EQ(status("filler"), "removed");
  EXPECT_TRUE(nothingOf("filler"));
  EXPECT_GE(room().files + 50, before.files);
}

// kill -9 at seeded random points of an install, each followed by a start:
// the install ends ready and byte-identical, and nothing the download record
// held complete at the kill is fetched again (the fixture server's log says
// what was asked for).
class KillTest : public InstallTest {
 protected:
  enum class Phase { Download, Extraction, FinalSteps };
  static constexpr const char* kGame = "kill";
  // The spans the points fall in, from the start of their phase; each phase
  // lasts longer than its span (the download is slowed, the archive has many
  // entries, the final steps write many registry values), so a slower
  // machine only moves the points earlier within their phase.
  static constexpr int kDownloadMs = 1200;
  static constexpr int kExtractionMs = 120;
  static constexpr int kFinalStepsMs = 250;

  void SetUp() override {
    InstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string entries, registry;
    for (int i = 0; i < 3000; ++i) {
      entries += std::string(i ? "," : "") + R"({"name": "d/f)" + std::to_string(i) + R"(.txt", "size": 500})";
    }
    for (int i = 0; i < 100; ++i) {
      registry += std::string(i ? "," : "") + R"("HKLM/Software/KeloKill/v)" + std::to_string(i) +
                  R"(": {"type": "dword", "value": )" + std::to_string(i) + "}";
    }
    makeGame(kGame, R"({"launch": "game.exe", "registry": {)" + registry + R"(}, "files": [
        {"path": "bin/game.exe", "actions": ["copy"], "program": true},
        {"path": "data.bin", "actions": ["copy"], "size": 1000000},
        {"path": "small.bin", "actions": ["copy"], "size": 20000},
        {"path": "pack.zip", "actions": ["unzip"], "zip": {"system": "unix", "entries": [)" + entries + "]}}]}");
    seed_ = 23;
    if (const char* seed = getenv("TOV_KILL_SEED")) seed_ = static_cast<uint32_t>(strtoul(seed, nullptr, 10));
    random_.seed(seed_);
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(channelPort_) + "/" + kGame + "/kelo-manifest.json";
  }
  std::string playAs(const std::string& id) {
    std::string body = "{\"game_code\":\"" + id + "\",\"install_type\":\"full\",\"sku_id\":\"" + id +
                       "\",\"url\":\"" + url() + "\"}";
    return member(request(servicePort_, "POST", "/e2e/play", body), "status");
  }

  // The fixture server's requests from the index on: method and path.
  std::vector<std::pair<std::string, std::string>> requestsSince(size_t from) {
    OString text{std::string_view(serverLog())};
    auto log = OJSon::parse(&text);
    std::vector<std::pair<std::string, std::string>> found;
    for (uint32_t i = from; log && i < log->size(); ++i) {
      if (!log->selectIndex(static_cast<int>(i))) continue;
      auto method = log->getStringAt(0), path = log->getStringAt(1);
      found.emplace_back(method->narrow(), path->narrow());
      log->selectParent();
    }
    return found;
  }
  size_t requestCount() {
    OString text{std::string_view(serverLog())};
    auto log = OJSon::parse(&text);
    return log ? log->size() : 0;
  }

  // The paths the record holds complete.
  std::set<std::string> recordedComplete(const std::string& id) {
    std::set<std::string> complete;
    OString text{std::string_view(TovTestRoot::read(userFolder(id) + "/temp.record/file-details.json"))};
    auto record = OJSon::parse(&text);
    OString install(u"install"), paths(u"paths"), path(u"path"), size(u"size"), downloaded(u"Downloaded");
    if (!record || !record->selectKey(&install) || !record->selectKey(&paths)) return complete;
    for (uint32_t i = 0, n = record->size(); i < n; ++i) {
      if (!record->selectIndex(static_cast<int>(i))) continue;
      if (record->hasKey(&downloaded) && record->getInt64(&downloaded) == record->getInt64(&size)) {
        complete.insert(record->getString(&path)->narrow());
      }
      record->selectParent();
    }
    return complete;
  }

  // The first column of the first row of a query with one text bound, read
  // beside the service (also while it is away); "" when there is none.
  std::string queryData(const std::string& relative, const char* sql, const std::string& bound) {
    std::string file = root_.path() + "/var/lib/Kelo Tovlink/global/" + relative;
    if (!fs::exists(file)) return "";
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(statement, 1, bound.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
          value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
  }
  // Registry values the final steps have recorded for the game (its sku is its id).
  int registryValues(const std::string& id) {
    return atoi(queryData("channels/UnininstallInfo.dat", "SELECT count(*) FROM gameregistry WHERE sku = ?", id).c_str());
  }
  std::string rowStatus(const std::string& id) {
    return queryData("config/games.dat", "SELECT game_status FROM games WHERE game_id = ?", id);
  }

  // One point: the game installed as id, the service killed at a seeded moment
  // of the phase, then started again.
  void killAndResume(const std::string& id, Phase phase) {
    SCOPED_TRACE(id);
    int span = phase == Phase::Download ? kDownloadMs : phase == Phase::Extraction ? kExtractionMs : kFinalStepsMs;
    // The first download point is the play's answer itself.
    int delay = phase == Phase::Download && ++downloadPoints_ == 1
                    ? 0
                    : std::uniform_int_distribution<int>(0, span)(random_);
    // The download is slowed so that its points fall while files arrive.
    control(phase == Phase::Download ? "rate=500000" : "rate=0");
    ASSERT_EQ(playAs(id), "installing");
    if (phase == Phase::Extraction) {
      ASSERT_TRUE(platformtest::waitUntil([&] { return status(id) == "installing"; }, 120)) << status(id);
    } else if (phase == Phase::FinalSteps) {
      ASSERT_TRUE(platformtest::waitUntil([&] { return registryValues(id) > 0; }, 120)) << status(id);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    killAndReap(service_, SIGKILL);
    service_ = -1;
    std::printf("[ kill     ] seed %u %s after %d ms: %s, %d registry values, installed %d\n", seed_, id.c_str(), delay,
                rowStatus(id).c_str(), registryValues(id), static_cast<int>(fs::exists(installFolder(id))));

    std::set<std::string> complete = recordedComplete(id);
    // A kill while the manifest comes in leaves part of it: that one is fetched again.
    bool manifestKept = false;
    if (std::string kept = userFolder(id) + "/temp.record/kelo-manifest.json"; fs::exists(kept)) {
      OString text{std::string_view(TovTestRoot::read(kept))};
      manifestKept = OJSon::parse(&text) != nullptr;
    }
    if (phase != Phase::Download) {
      // Everything was downloaded before the install began.
      EXPECT_EQ(complete.size(), 4u);
    }
    size_t before = requestCount();
    control("rate=0");
    auto restarted = std::chrono::steady_clock::now();
    startService();
    ASSERT_EQ(waitForEnd(id), "ready") << events();
    std::printf("[ kill     ] %s ready %lld ms after the start\n", id.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - restarted)
                                           .count()));
    EXPECT_EQ(std::system(("python3 '" + kTests + "/make_game.py' --verify '" + channel_ + "/" + kGame + "' '" +
                           installFolder(id) + "'")
                              .c_str()),
              0);
    for (const auto& [method, path] : requestsSince(before)) {
      std::string name = path.substr(path.find('/', 1) + 1);
      if (name == "kelo-manifest.json") {
        // The manifest is asked for once per start: a GET, conditional on what was kept.
        EXPECT_TRUE(method == "GET" || !manifestKept) << method << " " << path;
      } else {
        EXPECT_EQ(complete.count(name), 0u) << "fetched again though complete: " << method << " " << path;
      }
    }
    // Ready: what was installed has left the download folder; the record and the manifest stay beside it.
    for (const auto& [folder, kept] : std::map<std::string, std::set<std::string>>{
             {"/temp", {}}, {"/temp.record", {"file-details.json", "kelo-manifest.json"}}}) {
      std::set<std::string> left;
      for (const auto& e : fs::recursive_directory_iterator(userFolder(id) + folder)) {
        if (e.is_regular_file()) left.insert(e.path().filename().string());
      }
      EXPECT_EQ(left, kept) << folder;
    }
  }

  uint32_t seed_ = 0;
  std::mt19937 random_;
  int downloadPoints_ = 0;
};

TEST_F(KillTest, KilledWhileDownloadingResumesWithoutFetchingCompleteFiles) {
  for (int i = 0; i < 7; ++i) killAndResume("kd" + std::to_string(i), Phase::Download);
}

TEST_F(KillTest, KilledWhileExtractingResumesFromTheKeptArchives) {
  for (int i = 0; i < 7; ++i) killAndResume("ke" + std::to_string(i), Phase::Extraction);
}

TEST_F(KillTest, KilledDuringTheFinalStepsResumesFromTheKeptFiles) {
  for (int i = 0; i < 7; ++i) killAndResume("kf" + std::to_string(i), Phase::FinalSteps);
}

// A kill while an uninstall deletes the game's thousands of files: the next start finishes it.
TEST_F(KillTest, KilledWhileUninstallingIsFinishedAtTheNextStart) {
  ASSERT_EQ(playAs("ku"), "installing");
  ASSERT_EQ(waitForEnd("ku"), "ready") << events();
  // The answer comes once the files are gone: asked on a thread of its own, killed while the row says uninstalling.
  std::thread uninstall([&] { request(servicePort_, "GET", "/e2e/uninstall/ku/force"); });
  bool caught = platformtest::waitUntil([&] { return rowStatus("ku") == "uninstalling"; }, 60);
  killAndReap(service_, SIGKILL);
  service_ = -1;
  uninstall.join();
  ASSERT_TRUE(caught) << rowStatus("ku");
  std::printf("[ kill     ] uninstall killed with the folder %s\n", fs::exists(userFolder("ku")) ? "partly there" : "gone");
  startService();
  EXPECT_TRUE(platformtest::waitUntil([&] { return status("ku") == "removed"; }, 60)) << rowStatus("ku");
  EXPECT_FALSE(fs::exists(userFolder("ku")));
  // And it can be installed again.
  ASSERT_EQ(playAs("ku"), "installing");
  EXPECT_EQ(waitForEnd("ku"), "ready") << events();
}

}  // namespace

// A channel page as its users run it: the built Tovhost.exe on a temporary root,
// the demo channel of scripts/ serving its game, and as the page either Debian's
// headless Chromium (the page's fetch() calls, CORS preflights, Origin and
// Sec-Fetch headers as a browser sends them) or the README's curl lines.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "networklib/tests/network_fixture.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/tests/tovhostprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kSource = TOV_SOURCE_DIR;
const std::string kGame = "demo-game";

// Debian's headless Chromium, else the full browser; empty when neither is on PATH.
std::string findBrowser() {
  const char* path = getenv("PATH");
  for (const char* name : {"chromium-headless-shell", "chromium"}) {
    std::stringstream dirs(path ? path : "/usr/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      std::string candidate = dir + "/" + name;
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return "";
}

// Games never run as root: as root the tests name another user as the one logged on.
std::string gameUser() {
  if (getuid() != 0) return getpwuid(getuid())->pw_name;
  return "nobody";
}

// The text between the first open and close marks after from, or "".
std::string between(const std::string& text, const std::string& open, const std::string& close, size_t from = 0) {
  size_t a = text.find(open, from);
  if (a == std::string::npos) return "";
  a += open.size();
  size_t b = text.find(close, a);
  return b == std::string::npos ? "" : text.substr(a, b - a);
}

void replaceAll(std::string* text, const std::string& what, const std::string& with) {
  for (size_t at = 0; (at = text->find(what, at)) != std::string::npos; at += with.size()) text->replace(at, what.size(), with);
}

class ChannelPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The game's user must reach the game's files inside the root.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    channel_ = nettest::FixtureServer::start({"--root", root_.path(), "--port", "0", "--pages",
                                              kSource + "/tovexe/tests/interface/channelpage", "--play-seconds", "1"},
                                             kSource + "/scripts/demo-channel.py");
    ASSERT_NE(channel_, nullptr);
    port_ = platformtest::freeLoopbackPort();
    pid_ = tovhosttest::startTovhost(root_, port_, &said_, gameUser());
    ASSERT_NE(said_.find("listens on"), std::string::npos) << said_;
  }
  void TearDown() override {
    tovhosttest::stopTovhost(pid_);
    channel_.reset();
  }

  std::string data(const std::string& relative) const { return root_.path() + "/var/lib/Kelo Tovlink/" + relative; }
  // Quarn's main log, for the messages of a failure.
  std::string mainLog() const {
    std::string text;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data("global/logs"), ec)) {
      if (e.path().filename().string().rfind("zx.main.log", 0) == 0) text += TovTestRoot::read(e.path());
    }
    return text;
  }
  std::string manifest() const { return channel_->url("http", "/" + kGame + "/kelo-manifest.json"); }

  struct Page {
    std::string title, log, dom;
  };

  // Loads the channel page from host (mapped to the channel server) in a fresh
  // browser profile; the page's outcome as the browser dumps its DOM.
  Page openPage(const std::string& browser, const std::string& host, const std::string& mode) {
    std::string rules = "MAP " + host + " 127.0.0.1:" + std::to_string(channel_->port()) +
                        ", MAP * ~NOTFOUND, EXCLUDE 127.0.0.1";
    std::string url = "http://" + host + "/channel.html?mode=" + mode + "&quarn=" + std::to_string(port_) +
                      "&channel=browser&game=" + kGame + "&manifest=" + manifest();
    std::string out = root_.path() + "/" + host + ".html", errors = root_.path() + "/" + host + ".log";
    // The page's timers run on virtual time; its real-time waits are fetches, which hold it.
    int rc = platformtest::run({"timeout", "-k", "10", "120", browser, "--headless", "--no-sandbox", "--disable-gpu",
                                "--disable-quic", "--no-first-run", "--disable-background-networking",
                                "--disable-component-update", "--disable-sync",
                                "--user-data-dir=" + root_.path() + "/profile-" + host, "--host-resolver-rules=" + rules,
                                "--virtual-time-budget=600000", "--dump-dom", url},
                               out, errors);
    Page page;
    page.dom = TovTestRoot::read(out);
    page.title = between(page.dom, "<title>", "</title>");
    page.log = between(page.dom, "<pre id=\"log\">", "</pre>");
    EXPECT_EQ(rc, 0) << TovTestRoot::read(errors);
    return page;
  }

  TovTestRoot root_;
  std::unique_ptr<nettest::FixtureServer> channel_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string said_;  // what Quarn printed as it started
};

TEST_F(ChannelPageTest, PageInABrowserInstallsPlaysAndRemovesAGame) {
  std::string browser = findBrowser();
  if (browser.empty()) {
    // CI installs it (scripts/test.sh); elsewhere the test says what it needs.
    ASSERT_EQ(getenv("CI"), nullptr) << "no chromium-headless-shell or chromium on PATH";
    GTEST_SKIP() << "install chromium-headless-shell to run the channel page in a browser";
  }

  Page page = openPage(browser, "games.kelo.example", "play");
  ASSERT_EQ(page.title, "installed, played and removed " + kGame) << page.dom << "\n" << mainLog();
  // Every request the page made got its reply through the browser's CORS checks:
  // the POSTs are application/json, so each went after a preflight, whose answer the
  // browser enforces (a header it does not allow fails the request).
  EXPECT_NE(page.log.find("GET /version: 0 TypeError: Failed to fetch"), std::string::npos) << page.log;
  EXPECT_NE(page.log.find("POST /initialise: 200 {\"status\":\"success\"}"), std::string::npos) << page.log;
  EXPECT_NE(page.log.find("POST /browser/play: 200 {\"status\":\"installing\"}"), std::string::npos) << page.log;
  EXPECT_NE(page.log.find("POST /browser/play: 200 {\"status\":\"playing\"}"), std::string::npos) << page.log;
  EXPECT_NE(page.log.find("\"game_status\":\"ready\""), std::string::npos) << page.log;
  EXPECT_NE(page.log.find("GET /browser/uninstall/" + kGame + "/force: 200 {\"status\":\"accepted\"}"),
            std::string::npos)
      << page.log;
  EXPECT_FALSE(fs::exists(data("users/" + kGame)));

  // A page of a host outside "channel_host_suffixes" uses no channel's game routes:
  // not those of the channel registered above, and not those of a channel it
  // tries to register for itself, which registers nothing.
  Page foreign = openPage(browser, "evil.example", "probe");
  ASSERT_EQ(foreign.title, "probed") << foreign.dom;
  const std::string refused = ": 401 {\"status\":\"Not Authorized\"}";
  std::vector<std::string> requests = {"GET /browser/installed", "POST /browser/play",
                                       "GET /browser/uninstall/" + kGame + "/force", "POST /initialise",
                                       "GET /evil/installed", "POST /evil/play",
                                       "GET /evil/uninstall/" + kGame + "/force"};
  for (const std::string& request : requests) {
    EXPECT_NE(foreign.log.find(request + refused), std::string::npos) << request << "\n" << foreign.log;
  }
  EXPECT_FALSE(fs::exists(data("users/" + kGame)));
}

// The README's "Install a game by hand": its commands, run as written against the
// same demo channel (on this test's port instead of 8090), taking Quarn's address
// from what Quarn printed, as the section's page does.
TEST_F(ChannelPageTest, ReadmeWalkThroughInstallsPlaysAndRemovesTheGame) {
  std::string readme = TovTestRoot::read(kSource + "/README.md");
  std::string section = between(readme, "\n## Install a game by hand\n", "\n## ");
  ASSERT_FALSE(section.empty()) << "README.md has no section \"Install a game by hand\"";

  // Its indented lines are commands, but those that start the channel and Quarn,
  // which the fixture has started the same way. Paths in backquotes under
  // run-root/ are the places the section names.
  std::vector<std::string> commands, places;
  std::string quarnStart;
  std::stringstream lines(section);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) == 0) {
      if (line.find("scripts/run.sh") != std::string::npos) quarnStart = line;
      if (line.find("scripts/demo-channel.py") != std::string::npos || line.find("scripts/run.sh") != std::string::npos)
        continue;
      std::string command = line.substr(4);
      replaceAll(&command, "127.0.0.1:8090", "127.0.0.1:" + std::to_string(channel_->port()));
      commands.push_back(command);
    }
    for (size_t at = 0; (at = line.find("`run-root/", at)) != std::string::npos; ++at) {
      places.push_back(between(line, "`run-root/", "`", at));
    }
  }
  ASSERT_FALSE(commands.empty());
  ASSERT_FALSE(places.empty());
  // The game's user is named where Quarn starts, as the fixture names it: nobody needs to be logged on.
  EXPECT_NE(quarnStart.find("TOV_INTERACTIVE_USER="), std::string::npos) << quarnStart;
  // Where Quarn's start keeps what it prints, for the page's commands to read its address.
  size_t tee = quarnStart.find("| tee ");
  ASSERT_NE(tee, std::string::npos) << quarnStart;
  const std::string printed = quarnStart.substr(tee + 6);

  // With Quarn not there (a wrong port), the first request says so and the commands stop.
  // The commands run in a clone's folder, whose run-root is the fixture's root, after Quarn printed quarnSaid.
  const std::string clone = root_.path() + "/clone";
  fs::create_directories(clone);
  fs::create_directory_symlink(root_.path(), clone + "/run-root");
  auto runSome = [&](const std::vector<std::string>& some, const std::string& quarnSaid, const std::string& name,
                     std::string* output) {
    TovTestRoot::write(clone + "/" + printed, quarnSaid);
    std::string script = "set -e\ncd '" + clone + "'\n";
    for (size_t i = 0; i < some.size(); ++i) {
      const std::string& command = some[i];
      if (command.find("/uninstall/") != std::string::npos) {
        for (const std::string& place : places) {
          script += "[ -e \"$TOV_ROOT/" + place + "\" ] || echo 'missing: " + place + "'\n";
        }
      }
      script += command + "\necho; echo '@@ " + std::to_string(i) + "'\n";
    }
    std::string file = root_.path() + "/" + name + ".sh", out = root_.path() + "/" + name + ".out";
    TovTestRoot::write(file, script);
    int rc = platformtest::run({"timeout", "-k", "10", "180", "bash", file}, out, out);
    *output = TovTestRoot::read(out);
    return rc;
  };
  auto runAll = [&](const std::string& quarnSaid, const std::string& name, std::string* output) {
    return runSome(commands, quarnSaid, name, output);
  };
  std::string output;
  std::string closed = "Quarn listens on http://127.0.0.1:" + std::to_string(platformtest::freeLoopbackPort()) + "\n";
  EXPECT_NE(runAll(closed, "closed", &output), 0) << output;
  EXPECT_NE(output.find("curl: (7) Failed to connect"), std::string::npos) << output;

  // One shell runs them in order; a mark after each ties its output to it. Before
  // the game is removed, every place the section names must exist.
  int rc = runAll(said_, "walkthrough", &output);
  ASSERT_EQ(rc, 0) << output << "\n" << mainLog();
  EXPECT_EQ(output.find("missing: "), std::string::npos) << output;

  // The replies of the commands that register, install, play and remove.
  auto replyTo = [&](const std::string& part) {
    for (size_t i = 0; i < commands.size(); ++i) {
      if (commands[i].find(part) == std::string::npos) continue;
      std::string start = i == 0 ? "" : "@@ " + std::to_string(i - 1) + "\n";
      size_t from = start.empty() ? 0 : output.find(start);
      size_t to = output.find("@@ " + std::to_string(i) + "\n");
      if (from == std::string::npos || to == std::string::npos) return std::string("<no output>");
      from += start.size();
      return output.substr(from, to - from);
    }
    return "<no command with " + part + ">";
  };
  auto compact = [](std::string text) {
    std::string out;
    for (char c : text) if (c != ' ' && c != '\n') out += c;
    return out;
  };
  EXPECT_NE(compact(replyTo("/initialise")).find("{\"status\":\"success\"}"), std::string::npos) << output;
  EXPECT_NE(compact(replyTo("kelo-manifest.json")).find("{\"status\":\"installing\"}"), std::string::npos) << output;
  EXPECT_NE(compact(replyTo("-d '{\"game_code\":\"" + kGame + "\"}'")).find("{\"status\":\"playing\"}"),
            std::string::npos)
      << output;
  EXPECT_NE(compact(replyTo("/uninstall/")).find("{\"status\":\"accepted\"}"), std::string::npos) << output;
  EXPECT_FALSE(fs::exists(data("users/" + kGame)));

  // A play that fails (its program is gone) is listed under "failed", not "played":
  // the wait for the played entry gives up and the commands stop before the
  // acknowledgement. The wait's tries are cut short: the failure is there before it starts.
  size_t secondPlay = 0;
  std::vector<std::string> definitions;
  for (size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].rfind("Q=", 0) == 0 || commands[i].find("() {") != std::string::npos) definitions.push_back(commands[i]);
    if (commands[i].find("-d '{\"game_code\":\"" + kGame + "\"}'") != std::string::npos) secondPlay = i;
  }
  ASSERT_GT(secondPlay, definitions.size()) << section;
  std::vector<std::string> install(commands.begin(), commands.begin() + secondPlay);
  ASSERT_EQ(runSome(install, said_, "install", &output), 0) << output;
  ASSERT_TRUE(fs::exists(data("users/" + kGame + "/game")));
  fs::remove_all(data("users/" + kGame + "/game"));
  std::vector<std::string> play = definitions;
  play.insert(play.end(), commands.begin() + secondPlay, commands.end());
  for (std::string& command : play) replaceAll(&command, "seq 120", "seq 3");
  EXPECT_NE(runSome(play, said_, "failedplay", &output), 0) << output;
  EXPECT_NE(output.find("gave up after 120 s: /demo/playing never matched"), std::string::npos) << output;
  EXPECT_EQ(output.find("ack_success"), std::string::npos) << output;
  std::string playing;
  ASSERT_EQ(platformtest::run({"curl", "-sS", "-H", "Origin: https://games.kelo.example",
                               "http://127.0.0.1:" + std::to_string(port_) + "/demo/playing"},
                              root_.path() + "/playing.out"),
            0);
  playing = compact(TovTestRoot::read(root_.path() + "/playing.out"));
  EXPECT_NE(playing.find("\"failed\":[{"), std::string::npos) << playing << output;
  EXPECT_NE(playing.find("\"played\":[]"), std::string::npos) << playing;
}

}  // namespace

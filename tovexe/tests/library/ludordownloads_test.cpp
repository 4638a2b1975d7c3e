// Download requests and download threads: games fetched from the network
// tests' fixture server on 127.0.0.1, installed from real zip files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "formatlib/ozip.h"
#include "networklib/ohttpstream.h"
#include "networklib/onetworktools.h"
#include "networklib/tests/network_fixture.h"
#include "platformlib/oregistry.h"
#include "platformlib/othread.h"
#include "platformlib/tests/faultyfilesystem.h"
#include "tovexe/src/library/gamedownloadthread.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorregistry.h"
#include "tovexe/tests/library/ludortest.h"

namespace fs = std::filesystem;
using namespace ludortest;

namespace {

class DownloadTest : public LudorTest {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(ONetworkTools::initialise());
    char pattern[] = "/tmp/tovgames.XXXXXX";
    files_ = new std::string(mkdtemp(pattern));
    server_ = nettest::FixtureServer::start({"--root", *files_}).release();
    ASSERT_NE(server_, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    std::error_code ec;
    fs::remove_all(*files_, ec);
    delete files_;
  }
  void SetUp() override {
    LudorTest::SetUp();
    openGames();
    fs::create_directories(getFolderPath(FOLDER_CHANNELS)->narrow());
  }

  // A game on the server: one zip with game.exe (unzip) and one plain file (copy);
  // extra is appended to "install". Returns the manifest URL.
  std::string serveGame(const std::string& name, const std::string& extra = "", const std::string& copyQuery = "",
                        size_t copySize = 1000, const std::string& packQuery = "") {
    std::string prefix = nettest::uniqueToken(name) + "-";
    std::string scratch = *files_ + "/" + prefix + "parts";
    fs::create_directories(scratch);
    writeFile(scratch + "/game.exe", "the game " + name);
    std::string zip = *files_ + "/" + prefix + "pack.zip";
    {
      OString archive = os(zip), member = os(scratch + "/game.exe");
      auto writer = OZip::create(&archive);
      EXPECT_TRUE(writer && writer->addFile(&member));
    }
    std::string pack = readFile(zip);
    std::string data = nettest::makeContent(copySize, 7);
    writeFile(*files_ + "/" + prefix + "data.bin", data);
    std::string manifest = "{\"install\":{\"paths\":[{\"path\":\"pack.zip" + packQuery + "\",\"actions\":[\"unzip\"],\"crc\":\"" +
                           crcText(pack) + "\",\"size\":" + std::to_string(pack.size()) + "},{\"path\":\"data.bin" + copyQuery +
                           "\",\"actions\":[\"copy\"],\"crc\":\"" + crcText(data) + "\",\"size\":" +
                           std::to_string(data.size()) + "}]" + extra + "},\"attributes\":{\"launch\":\"game.exe\"}}";
    writeFile(*files_ + "/" + prefix + "kelo-manifest.json", manifest);
    return server_->url("http", "/files/" + prefix + "kelo-manifest.json");
  }

  std::string request(const std::string& url, const std::string& more = ",\"install_type\":\"full\"") {
    return "{\"url\":\"" + url + "\"" + more + "}";
  }
  // The answer as the words the download request's answer has.
  std::string start(const std::string& game, const std::string& requestText, const OString* user = nullptr) {
    OString g = os(game);
    auto document = parse(requestText);
    using Ludor::DownloadAnswer;
    switch (library().startDownload(document, user ? user : &kUser, &g, &kChannel)) {
      case DownloadAnswer::None: return "{}";
      case DownloadAnswer::Success: return "{\"status\":\"success\"}";
      case DownloadAnswer::Failed: return "{\"status\":\"failed\"}";
      case DownloadAnswer::AlreadyInstalled: return "{\"status\":\"already_installed\"}";
      case DownloadAnswer::AlreadyDownloading: return "{\"status\":\"already_downloading\"}";
      case DownloadAnswer::AlreadyInstalling: return "{\"status\":\"already_installing\"}";
      case DownloadAnswer::BadState: return "{\"status\":\"already_exists_in_bad_state\"}";
    }
    return "<?>";
  }
  std::string events(const std::string& game) {
    OString g = os(game);
    return rows("SELECT event_code, event_message FROM events WHERE game_id = ? ORDER BY ID", {&g});
  }
  bool waitForStatus(const std::string& game, const std::string& status) {
    return platformtest::waitUntil([&] { return column(game, "game_status") == status; }, 60);
  }
  bool waitForListEmpty() {
    return platformtest::waitUntil([&] { return library().downloadThreadCount() == 0; }, 60);
  }
  // A thread per finished download stays listed until a manager reaps it.
  void reapFinished() {
    ASSERT_TRUE(platformtest::waitUntil([&] {
      library().reapFinishedThreads();
      return library().downloadThreadCount() == 0;
    }, 60));
  }

  // A member of the game's row among the download statuses the page reads; "<none>" without a row there.
  std::string pageSays(const std::string& game, const char* member = "message") {
    auto statuses = Ludor::getDownloadStatusEvents(&kUser, &kChannel);
    if (!statuses) return "<failed>";
    library().showWaits(statuses.get(), &kUser, &kChannel);
    OString code(u"game_code"), key(member), g = os(game);
    if (!statuses->selectKey(&Ludor::ROOT_INSTALLING)) return "<failed>";
    for (uint32_t i = 0; i < statuses->size(); ++i) {
      statuses->selectIndex(static_cast<int>(i));
      if (statuses->getString(&code)->equals(&g)) {
        return statuses->hasKey(&key) ? statuses->getString(&key)->narrow() : "<none>";
      }
      statuses->selectParent();
    }
    return "<none>";
  }
  // The database refuses to move any row to state, as a full or read-only disk refuses it, until allowed.
  void refuse(const std::string& state) {
    OString statement = os("CREATE TRIGGER refuse_state BEFORE UPDATE OF game_status ON games WHEN "
                           "NEW.game_status = '" + state + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
    ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&statement));
  }
  void allow() {
    OString statement(u"DROP TRIGGER refuse_state");
    ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&statement));
  }
  // How many times the server was asked for one of the game's files (name: "pack.zip", "data.bin").
  static size_t fetches(const std::string& manifestUrl, const std::string& name) {
    OString log(std::string_view(server_->url("http", "/log?token=")));
    auto stream = OHttpStream::open(&log, 0);
    if (!stream || !stream->sendRequest(nullptr, 0)) return 1000;
    std::string all = nettest::readAll(stream.get());
    std::string path = manifestUrl.substr(manifestUrl.find("/files/"));
    std::string file = "\"GET\", \"path\": \"" + path.replace(path.find("kelo-manifest.json"), 18, name);
    size_t n = 0;
    for (size_t at = 0; (at = all.find(file, at)) != std::string::npos; at += file.size()) ++n;
    return n;
  }

  // Whether the game's record on disk says its file path is complete (its "Downloaded" at its "size").
  bool recordedComplete(const std::string& game, const std::string& path) {
    std::string text = readFile(userFolder(game) + "/temp.record/file-details.json");
    size_t at = text.find("\"" + path + "\"");
    if (at == std::string::npos) return false;
    size_t start = text.rfind('{', at), end = text.find('}', at);
    if (start == std::string::npos || end == std::string::npos) return false;
    std::string element = text.substr(start, end - start);
    auto number = [&](const char* name) -> long long {
      size_t d = element.find(std::string("\"") + name + "\"");
      return d == std::string::npos ? -1 : atoll(element.c_str() + element.find(':', d) + 1);
    };
    return number("size") > 0 && number("Downloaded") == number("size");
  }

  static std::string* files_;
  static nettest::FixtureServer* server_;
};

const std::string kWaiting = "Waiting to record the state of the game: the database refused it; it is tried again";

std::string* DownloadTest::files_ = nullptr;
nettest::FixtureServer* DownloadTest::server_ = nullptr;

TEST_F(DownloadTest, FirstRequestDownloadsAndInstallsTheGame) {
  std::string url = serveGame("full", ",\"registry\":{\"HKLM/Software/Full/Path\":{\"type\":\"string\",\"value\":\"p\"}}");
  EXPECT_EQ(start("g1", request(url, ",\"install_type\":\"full\",\"sku_id\":\"sku-7\"")), "{\"status\":\"success\"}");
  EXPECT_EQ(events("g1").rfind("[{\"event_code\":0,\"event_message\":\"started\"},{\"event_code\":1,"
                               "\"event_message\":\"Download Thread initialised\"}", 0), 0u);
  ASSERT_TRUE(platformtest::waitUntil([&] { return events("g1").find("Download Completed") != std::string::npos; }, 60))
      << events("g1");
  EXPECT_EQ(column("g1", "game_status"), "ready");
  std::string install = userFolder("g1") + "/game";
  EXPECT_EQ(column("g1", "is_playable"), "1");
  EXPECT_EQ(column("g1", "install_progress"), "100");
  EXPECT_EQ(column("g1", "game_download_progress"), "100");
  EXPECT_EQ(column("g1", "launch_command"), install + "/game.exe");
  EXPECT_EQ(column("g1", "install_directory"), install);
  EXPECT_NE(column("g1", "installed_at"), "<null>");
  EXPECT_EQ(readFile(install + "/game.exe"), "the game full");
  EXPECT_TRUE(fs::exists(install + "/data.bin"));
  EXPECT_TRUE(fs::exists(userFolder("g1") + "/temp.record/file-details.json"));
  // The installed sources go once "ready" (and its events) is recorded: just after the event the wait saw.
  EXPECT_TRUE(platformtest::waitUntil([&] { return !fs::exists(userFolder("g1") + "/temp/pack.zip"); }, 60));

  std::string all = events("g1");
  const char* order[] = {"Download Thread starting", "Download Thread Prepeared Download Info",
                         "Download Thread Starting the download", "Install Started",
                         "{\"event_code\":5,\"event_message\":\"Install Completed\"}",
                         "{\"event_code\":1,\"event_message\":\"Download Completed\"}]"};
  size_t at = 0;
  for (const char* step : order) {
    size_t found = all.find(step, at);
    EXPECT_NE(found, std::string::npos) << step << " in " << all;
    at = found == std::string::npos ? at : found;
  }

  OString value(u"HKLM\\Software\\Full\\Path"), read;
  EXPECT_TRUE(ORegistry::ReadString(&value, &read));
  EXPECT_EQ(read.narrow(), "p");
  auto record = Ludor::openUninstallInfoDatabase();
  OString query(u"SELECT sku FROM gameregistry"), key(u"data");
  auto skus = record->executeForJson(&query, {}, &key);
  ASSERT_TRUE(skus->selectKey(&key));
  EXPECT_EQ(compact(*skus), "[{\"sku\":\"sku-7\"}]");

  reapFinished();
  EXPECT_FALSE(library().isBusy());
}

TEST_F(DownloadTest, AnswersByTheRowsState) {
  const std::pair<const char*, const char*> cases[] = {
      {"READY", "already_installed"},
      {"playing", "already_installed"},
      {"download_paused_by_user", "already_downloading"},
      {"install_paused_by_service", "already_installing"},
      {"unavailable", "already_exists_in_bad_state"},
  };
  for (const auto& [state, answer] : cases) {
    std::string game = std::string("g-") + state;
    addGame(game, state);
    EXPECT_EQ(start(game, request("http://127.0.0.1:1/none")), std::string("{\"status\":\"") + answer + "\"}");
    EXPECT_EQ(column(game, "game_status"), state);
  }
  EXPECT_EQ(library().downloadThreadCount(), 0u);
  EXPECT_NE(events("g-unavailable").find("{\"event_code\":2,\"event_message\":\"Game is invalid in the database\"}"),
            std::string::npos);
  EXPECT_NE(events("g-READY").find("{\"event_code\":5,\"event_message\":\"Already Installed\"}"), std::string::npos);
}

// A row left "downloading" (at 23 %) or "installing" by a thread that is gone
// is resumed by the next play, from the URL the row kept or else the play's,
// and ends "ready"; a play while its thread runs starts no second one, and a
// play of a row with no URL anywhere fails the game.
TEST_F(DownloadTest, APlayResumesARowLeftWithNoThread) {
  std::string url = serveGame("orphan");
  struct Case {
    const char* game;
    const char* status;
    bool rowKeepsUrl;
  };
  const Case cases[] = {
      {"left-downloading", "downloading", true},
      {"left-installing", "installing", true},
      {"left-without-url", "downloading", false},
  };
  for (const Case& c : cases) {
    if (c.rowKeepsUrl) {
      addGame(c.game, c.status, {{"op_game_download_state_data", "{\"url\":\"" + url + "\"}"}},
              {{"game_download_progress", 23}});
    } else {
      addGame(c.game, c.status, {}, {{"game_download_progress", 23}});
    }
    LogCapture log;
    OString g = os(c.game);
    auto play = parse(request(c.rowKeepsUrl ? "http://127.0.0.1:1/elsewhere" : url));
    EXPECT_TRUE(library().resumeIfOrphaned(&kUser, &g, &kChannel, play.get())) << c.game;
    EXPECT_EQ(log.count("main", std::string("Game [") + c.game + "] says " + c.status +
                                    " with no download running; resuming it"), 1u);
    if (library().hasDownloadThread(&kUser, &g, &kChannel)) {
      EXPECT_TRUE(library().resumeIfOrphaned(&kUser, &g, &kChannel, play.get()));
      EXPECT_EQ(library().downloadThreadCount(), 1u);
    }
    ASSERT_TRUE(waitForStatus(c.game, "ready")) << c.game << events(c.game);
    EXPECT_EQ(readFile(userFolder(c.game) + "/game/game.exe"), "the game orphan") << c.game;
    reapFinished();
  }
  addGame("no-url", "downloading");
  auto play = parse("{\"install_type\":\"full\"}");
  OString g(u"no-url");
  EXPECT_FALSE(library().resumeIfOrphaned(&kUser, &g, &kChannel, play.get()));
  EXPECT_EQ(column("no-url", "game_status"), "removed");
}

TEST_F(DownloadTest, RefusedRequestsWriteNoRow) {
  EXPECT_EQ(start("g1", "{\"url\":\"http://127.0.0.1:1/x\"}"), "{\"status\":\"failed\"}");
  EXPECT_EQ(events("g1"), "[{\"event_code\":0,\"event_message\":\"started\"},"
                          "{\"event_code\":2,\"event_message\":\"Game failed to be added to the DB\"}]");
  EXPECT_EQ(start("", request("http://127.0.0.1:1/x")), "{\"status\":\"failed\"}");
  EXPECT_EQ(events(""), "[{\"event_code\":0,\"event_message\":\"started\"},"
                        "{\"event_code\":2,\"event_message\":\"Invalid Request\"}]");
  EXPECT_EQ(start("../g2", request("http://127.0.0.1:1/x")), "{\"status\":\"failed\"}");
  EXPECT_EQ(rows("SELECT game_id FROM games"), "[]");
  EXPECT_FALSE(fs::exists(getFolderPath(FOLDER_USERS)->narrow() + "/g2"));

  // Another user's row holds the game id.
  OString other(u"S-1-22-1-2000");
  addGame("taken", "ready", {}, {}, &other);
  EXPECT_EQ(start("taken", request("http://127.0.0.1:1/x")), "{\"status\":\"failed\"}");

  openNoGames();
  EXPECT_EQ(start("g3", request("http://127.0.0.1:1/x")), "{}");
  EXPECT_EQ(events("g3"), "[{\"event_code\":0,\"event_message\":\"started\"}]");
}

TEST_F(DownloadTest, FailedDownloadsRemoveTheGame) {
  // No manifest on the server.
  std::string missing = server_->url("http", "/files/" + nettest::uniqueToken("none") + "-kelo-manifest.json");
  EXPECT_EQ(start("g1", request(missing)), "{\"status\":\"success\"}");
  ASSERT_TRUE(waitForStatus("g1", "removed"));
  ASSERT_TRUE(platformtest::waitUntil([&] { return events("g1").find("Download failed with message [") != std::string::npos; }));
  // It says why: the manifest's answer.
  EXPECT_NE(events("g1").find("result code was [404]"), std::string::npos) << events("g1");
  EXPECT_FALSE(fs::exists(userFolder("g1")));
  // Its ended thread, not yet taken out of the list, does not hold up a new request.
  OString g1(u"g1");
  ASSERT_TRUE(platformtest::waitUntil([&] { return !library().hasDownloadThread(&kUser, &g1, &kChannel); }));
  EXPECT_EQ(start("g1", request(missing)), "{\"status\":\"success\"}");
  ASSERT_TRUE(platformtest::waitUntil([&] {
    return events("g1").find("Download failed with message [") != events("g1").rfind("Download failed with message [");
  })) << events("g1");

  // No URL at all: nothing after the thread's first event.
  EXPECT_EQ(start("g2", "{\"install_type\":\"full\"}"), "{\"status\":\"success\"}");
  ASSERT_TRUE(waitForStatus("g2", "removed"));
  reapFinished();
  EXPECT_EQ(events("g2"), "[{\"event_code\":0,\"event_message\":\"started\"},{\"event_code\":1,\"event_message\":"
                          "\"Download Thread initialised\"},{\"event_code\":1,\"event_message\":\"Download Thread "
                          "starting\"}]");

  // A launch text that would leave the install folder fails the install.
  std::string url = serveGame("escape");
  std::string manifestFile = *files_ + url.substr(url.find("/files/") + 6);
  std::string manifest = readFile(manifestFile);
  const std::string launch = "\"launch\":\"game.exe\"";
  manifest.replace(manifest.find(launch), launch.size(), "\"launch\":\"..\\\\..\\\\x.exe\"");
  writeFile(manifestFile, manifest);
  EXPECT_EQ(start("g3", request(url)), "{\"status\":\"success\"}");
  ASSERT_TRUE(waitForStatus("g3", "removed"));
  ASSERT_TRUE(platformtest::waitUntil([&] { return events("g3").find("Install Failed During final steps") != std::string::npos; }));
  EXPECT_FALSE(fs::exists(userFolder("g3")));
}

// Each call of the install path failing the way a full or failing disk makes
// it fail: the download ends (never stuck, never "ready" with a file short or
// wrong), the row and the events say how it ended and why, a failed game
// leaves no folder, and the next play with the disk well again installs it
// whole. A record save or an archive's removal that fails costs nothing the
// game needs: those installs end "ready".
TEST_F(DownloadTest, EachFailingDiskCallEndsCleanlyAndTheNextPlayInstalls) {
  std::string url = serveGame("faults");
  std::string data = readFile(*files_ + url.substr(url.find("/files/") + 6, url.find("kelo-manifest.json") -
                                                                               url.find("/files/") - 6) + "data.bin");
  ASSERT_EQ(data.size(), 1000u);
  // The same game whose archive trickles in for seconds: the record is saved while it comes, after data.bin.
  const std::string trickling = serveGame("faults", "", "", 1000, "?rate=50");
  const std::string kDownloadFailed = "Download failed with message [";
  const std::string kExtractionFailed = "Install Failed during extraction [";
  struct Case {
    const char* name;
    FileFault cue;
    std::string failure;  // the failure event's text begins so and holds cause; empty: "ready"
    const char* cause;
    bool trickles = false;  // the game whose archive trickles in
  };
  const Case cases[] = {
      {"mkdir of the game's folders", {FileFault::kMkdir, "/users/", 1, ENOSPC}, kDownloadFailed, "storage space"},
      // No descriptor for a moment is waited out; a refusal says what the system said.
      {"open of a downloaded file without a descriptor", {FileFault::kOpen, "/temp/pack.zip", 1, EMFILE, false}, "", ""},
      {"open of a downloaded file refused", {FileFault::kOpen, "/temp/pack.zip", 1, EACCES}, kDownloadFailed,
       "Permission denied"},
      {"write of a downloaded file", {FileFault::kWrite, "/temp/pack.zip", 1, ENOSPC}, kDownloadFailed, "storage space"},
      {"fallocate of a downloaded file", {FileFault::kFallocate, "", 1, ENOSPC}, kDownloadFailed, "storage space"},
      {"write of the progress record", {FileFault::kWrite, "file-details.json", 1, ENOSPC}, "", ""},
      {"mkdir of the install folder", {FileFault::kMkdir, "/game", 1, ENOSPC}, kExtractionFailed,
       "No space left on device"},
      {"read of a downloaded file without a descriptor", {FileFault::kOpenToRead, "/temp/pack.zip", 1, EMFILE, false},
       "", ""},
      {"open of an extracted file without a descriptor", {FileFault::kOpen, "/game/game.exe", 1, EMFILE, false}, "",
       ""},
      {"open of an extracted file refused", {FileFault::kOpen, "/game/game.exe", 1, EACCES}, kExtractionFailed,
       "Permission denied"},
      {"write of an extracted file", {FileFault::kWrite, "/game/game.exe", 1, ENOSPC}, kExtractionFailed,
       "No space left on device"},
      {"link of a copied file", {FileFault::kLink, "/data.bin", 1, EACCES}, kExtractionFailed, "Permission denied"},
      {"fsync of the progress record", {FileFault::kSync, "file-details.json", 1, EIO}, "", ""},
      {"rename of the progress record", {FileFault::kRename, "file-details.json", 1, EIO}, "", ""},
      {"unlink of the extracted archive once ready", {FileFault::kUnlink, "pack.zip", 1, EBUSY}, "", ""},
      {"sync of the kept manifest", {FileFault::kSync, "kelo-manifest.json", 1, EIO}, "", ""},
      {"sync of the completed downloads", {FileFault::kSync, "/temp/data.bin", 1, EIO}, "", "", true},
      {"sync of the installed files", {FileFault::kSync, "/game", 1, EIO}, "Install failed: the files of game [",
       "could not be written to the disk"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string game = "f" + std::to_string(index++);
    {
      FaultyFileSystem disk(c.cue);
      EXPECT_EQ(start(game, request(c.trickles ? trickling : url)), "{\"status\":\"success\"}");
      reapFinished();
      EXPECT_GE(disk.failed(), 1) << "the cue never met its call";
    }
    std::string all = events(game);
    if (c.failure.empty()) {
      EXPECT_EQ(column(game, "game_status"), "ready") << all;
      EXPECT_EQ(readFile(userFolder(game) + "/game/game.exe"), "the game faults");
      EXPECT_EQ(readFile(userFolder(game) + "/game/data.bin"), data);
      EXPECT_NE(all.find("{\"event_code\":1,\"event_message\":\"Download Completed\"}]"), std::string::npos) << all;
    } else {
      EXPECT_EQ(column(game, "game_status"), "removed") << all;
      size_t at = all.find("{\"event_code\":2,\"event_message\":\"" + c.failure);
      ASSERT_NE(at, std::string::npos) << all;
      EXPECT_NE(all.find(c.cause, at), std::string::npos) << all;
      EXPECT_EQ(all.find("Install Completed"), std::string::npos) << all;
      EXPECT_FALSE(fs::exists(userFolder(game)));
    }
    EXPECT_EQ(start(game, request(c.trickles ? trickling : url)),
              "{\"status\":\"" + std::string(c.failure.empty() ? "already_installed" : "success") + "\"}");
    ASSERT_TRUE(waitForStatus(game, "ready")) << events(game);
    EXPECT_EQ(readFile(userFolder(game) + "/game/game.exe"), "the game faults");
    EXPECT_EQ(readFile(userFolder(game) + "/game/data.bin"), data);
    reapFinished();
  }
}

// A state the database refuses to record (here another writer holds it
// locked past the wait, as a full disk refuses it too) costs no file: the game
// stays "downloading" with its thread, the page reads why it waits, and once
// the database takes writes again the game installs from what was fetched.
TEST_F(DownloadTest, AStateALockedDatabaseRefusesIsRecordedOnceItAllows) {
  std::string url = serveGame("locked", "", "?rate=20000", 40000);
  LogCapture log;
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  // The row holds the URL from its first write; the file's progress once it downloads.
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return column("g1", "op_game_download_state_data").find("\"streams\"") != std::string::npos; }, 60));
  OString file = os(gamesFile_), begin(u"BEGIN IMMEDIATE"), rollback(u"ROLLBACK");
  auto other = Database::open(&file);
  ASSERT_TRUE(other->execute(&begin));
  ASSERT_TRUE(platformtest::waitUntil([&] { return pageSays("g1") == kWaiting; }, 120)) << pageSays("g1");
  EXPECT_EQ(log.count("main", "The state of game [g1] could not be recorded; it stays downloading"), 1u);
  EXPECT_EQ(column("g1", "game_status"), "downloading");
  OString g1(u"g1");
  EXPECT_TRUE(library().hasDownloadThread(&kUser, &g1, &kChannel));
  ASSERT_TRUE(other->execute(&rollback));

  ASSERT_TRUE(waitForStatus("g1", "ready")) << events("g1");
  EXPECT_EQ(readFile(userFolder("g1") + "/game/game.exe"), "the game locked");
  // The query is part of the entry's name.
  EXPECT_EQ(readFile(userFolder("g1") + "/game/data.bin?rate=20000").size(), 40000u);
  EXPECT_EQ(fetches(url, "pack.zip"), 1u);
  EXPECT_EQ(fetches(url, "data.bin"), 1u);
  EXPECT_EQ(events("g1").find("failed"), std::string::npos) << events("g1");
  reapFinished();
  EXPECT_EQ(log.count("main", "The state of game [g1] was recorded at try"), 1u);
}

// The move to "installing" once every file is in, or to "ready" once every
// file is installed, refused for a while: the game keeps the state it had and
// every file, the page reads why it waits, and once the state is taken the
// game ends ready without a file fetched again.
TEST_F(DownloadTest, AStateRefusedAtTheEndWaitsWithItsFilesAndEndsReady) {
  struct Case {
    const char* refused;
    const char* stays;
  } cases[] = {{"installing", "downloading"}, {"ready", "installing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    std::string game = std::string("to") + c.refused;
    std::string url = serveGame(game);
    refuse(c.refused);
    EXPECT_EQ(start(game, request(url)), "{\"status\":\"success\"}");
    ASSERT_TRUE(platformtest::waitUntil([&] { return pageSays(game) == kWaiting; }, 60)) << events(game);
    EXPECT_EQ(column(game, "game_status"), c.stays);
    EXPECT_EQ(pageSays(game, "status"), c.stays);
    EXPECT_EQ(pageSays(game, "event_code"), "1");
    // A page that acknowledged the game's events still reads why it waits.
    OString g = os(game);
    Ludor::acknowledgeGameEvents(&g, &kUser, &kChannel);
    EXPECT_EQ(pageSays(game), kWaiting);
    EXPECT_EQ(pageSays(game, "status"), c.stays);
    // What was fetched stays for the next try, or for the next start.
    std::string data = readFile(userFolder(game) + "/temp/data.bin");
    EXPECT_EQ(data.size(), 1000u);
    if (c.stays == std::string("installing")) EXPECT_EQ(readFile(userFolder(game) + "/game/game.exe"), "the game " + game);
    EXPECT_TRUE(library().hasDownloadThread(&kUser, &g, &kChannel));
    allow();

    ASSERT_TRUE(waitForStatus(game, "ready")) << events(game);
    EXPECT_EQ(readFile(userFolder(game) + "/game/game.exe"), "the game " + game);
    EXPECT_EQ(readFile(userFolder(game) + "/game/data.bin"), data);
    EXPECT_EQ(column(game, "is_playable"), "1");
    EXPECT_EQ(fetches(url, "pack.zip"), 1u);
    EXPECT_EQ(fetches(url, "data.bin"), 1u);
    std::string all = events(game);
    EXPECT_NE(all.find("{\"event_code\":1,\"event_message\":\"Download Completed\"}]"), std::string::npos) << all;
    EXPECT_EQ(pageSays(game), "Download Completed");
    reapFinished();
  }
}

// A stop of the service or an uninstall while a state waits to be recorded
// ends the wait at once. The stopped game keeps its last state and its files,
// and the next start installs it from them; the uninstalled one is gone.
TEST_F(DownloadTest, AStopOrAnUninstallEndsTheWaitForAState) {
  std::string url = serveGame("stopped");
  refuse("ready");
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  ASSERT_TRUE(platformtest::waitUntil([&] { return pageSays("g1") == kWaiting; }, 60)) << events("g1");
  library().stop();
  EXPECT_EQ(library().downloadThreadCount(), 0u);
  EXPECT_EQ(column("g1", "game_status"), "installing");
  EXPECT_EQ(readFile(userFolder("g1") + "/temp/data.bin").size(), 1000u);
  allow();
  openGames();
  ASSERT_TRUE(library().start());
  ASSERT_TRUE(waitForStatus("g1", "ready")) << events("g1");
  EXPECT_EQ(readFile(userFolder("g1") + "/game/game.exe"), "the game stopped");
  EXPECT_EQ(fetches(url, "pack.zip"), 1u);
  EXPECT_EQ(fetches(url, "data.bin"), 1u);
  EXPECT_TRUE(waitForListEmpty());

  std::string other = serveGame("uninstalled");
  refuse("installing");
  EXPECT_EQ(start("g2", request(other)), "{\"status\":\"success\"}");
  ASSERT_TRUE(platformtest::waitUntil([&] { return pageSays("g2") == kWaiting; }, 60)) << events("g2");
  OString g2(u"g2");
  EXPECT_TRUE(library().cancelDownload(&kUser, &g2, &kChannel));
  EXPECT_EQ(library().downloadThreadCount(), 0u);
  EXPECT_EQ(column("g2", "game_status"), "removed");
  EXPECT_FALSE(fs::exists(userFolder("g2")));
  allow();
}

TEST_F(DownloadTest, CancelPausesTheThreadThenUninstalls) {
  std::string url = serveGame("slow", "", "?rate=20000", 400000);
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  // Saved progress appears once the slow file downloads.
  // The row holds the URL from its first write; the file's progress once it downloads.
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return column("g1", "op_game_download_state_data").find("\"streams\"") != std::string::npos; }, 60));
  auto progress = parse(column("g1", "op_game_download_state_data"));
  ASSERT_NE(progress, nullptr) << column("g1", "op_game_download_state_data");
  EXPECT_EQ(progress->getString(&Ludor::REQUEST_URL)->narrow(), url);
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"already_downloading\"}");
  OString g1(u"g1"), upper(u"G1");
  EXPECT_TRUE(library().hasDownloadThread(&kUser, &g1, &kChannel));
  EXPECT_FALSE(library().hasDownloadThread(&kUser, &upper, &kChannel));

  EXPECT_TRUE(library().cancelDownload(&kUser, &g1, &kChannel));
  EXPECT_EQ(library().downloadThreadCount(), 0u);
  EXPECT_EQ(column("g1", "game_status"), "removed");
  EXPECT_FALSE(fs::exists(userFolder("g1")));
  std::string all = events("g1");
  EXPECT_NE(all.find("{\"event_code\":3,\"event_message\":\"Download Paused\"}]"), std::string::npos) << all;

  OString none(u"none");
  EXPECT_FALSE(library().cancelDownload(&kUser, &none, &kChannel));
}

TEST_F(DownloadTest, ARowChangedUnderTheDownloadIsLeftAsItIs) {
  std::string url = serveGame("changed", "", "?rate=20000", 60000);
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  // The row holds the URL from its first write; the file's progress once it downloads.
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return column("g1", "op_game_download_state_data").find("\"streams\"") != std::string::npos; }, 60));
  // Removed behind the thread's back, as no route does any more: the thread must not write over it.
  OString statement(u"UPDATE games SET game_status = 'removed' WHERE game_id = 'g1'");
  ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&statement));
  reapFinished();
  EXPECT_EQ(column("g1", "game_status"), "removed");
  EXPECT_EQ(events("g1").find("Install"), std::string::npos) << events("g1");
  EXPECT_EQ(events("g1").find("failed"), std::string::npos) << events("g1");
}

TEST_F(DownloadTest, RemovedGameIsDownloadedAgain) {
  std::string url = serveGame("again");
  addGame("g1", "removed");
  EXPECT_EQ(start("g1", request(url, ",\"install_type\":\"other\",\"sku_id\":\"new\"")), "{\"status\":\"success\"}");
  ASSERT_TRUE(waitForStatus("g1", "ready"));
  EXPECT_EQ(column("g1", "install_type"), "full");  // the row is re-used as it stood
}

// A removed game played again is a new download: its figures start from what
// is on disk (nothing, its folder went with the uninstall), never from its
// last install's 100 and 100, and the install's stays 0 while it downloads.
TEST_F(DownloadTest, ARemovedGamePlayedAgainCountsItsProgressFromNothing) {
  std::string url = serveGame("replay", "", "?rate=20000", 40000);
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  ASSERT_TRUE(waitForStatus("g1", "ready")) << events("g1");
  reapFinished();
  OString g1(u"g1");
  ASSERT_TRUE(library().deleteGame(&g1, &kUser, &kChannel));
  EXPECT_EQ(column("g1", "game_download_progress"), "100");
  EXPECT_EQ(column("g1", "install_progress"), "100");

  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  EXPECT_EQ(column("g1", "game_download_progress"), "0");
  EXPECT_EQ(column("g1", "install_progress"), "0");
  // What a page reads while it downloads: the download's figure climbs from 0, the install's stays 0.
  int64_t last = 0;
  std::set<int64_t> seen;
  ASSERT_TRUE(platformtest::waitUntil([&] {
    std::string status = column("g1", "game_status");
    if (status != "downloading") return status == "ready" || status == "removed";
    int64_t download = std::stoll(column("g1", "game_download_progress"));
    EXPECT_GE(download, last);
    EXPECT_EQ(column("g1", "install_progress"), "0") << download;
    last = download;
    seen.insert(download);
    return false;
  }, 60));
  EXPECT_EQ(column("g1", "game_status"), "ready") << events("g1");
  EXPECT_GE(seen.size(), 2u) << "the download's climb was seen";
  EXPECT_EQ(column("g1", "game_download_progress"), "100");
  EXPECT_EQ(column("g1", "install_progress"), "100");
}

TEST_F(DownloadTest, StartResumesWhatTheLastRunLeft) {
  std::string url = serveGame("resume", "", "?rate=20000", 60000);
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  // The row holds the URL from its first write; the file's progress once it downloads.
  ASSERT_TRUE(platformtest::waitUntil(
      [&] { return column("g1", "op_game_download_state_data").find("\"streams\"") != std::string::npos; }, 60));
  // The service stops: the download thread ends without touching the row.
  library().stop();
  openGames();
  EXPECT_EQ(column("g1", "game_status"), "downloading");
  EXPECT_EQ(library().downloadThreadCount(), 0u);

  addGame("noprogress", "installing");
  fs::create_directories(userFolder("noprogress") + "/temp");
  addGame("wasplaying", "playing");

  ASSERT_TRUE(library().start());
  // Reset to ready (the first daily check then removes it: it was never installed).
  EXPECT_NE(column("wasplaying", "game_status"), "playing");
  EXPECT_EQ(column("wasplaying", "is_playable"), "1");
  EXPECT_EQ(column("noprogress", "game_status"), "removed");
  EXPECT_FALSE(fs::exists(userFolder("noprogress")));
  EXPECT_EQ(column("g1", "game_status"), "downloading");
  ASSERT_TRUE(waitForStatus("g1", "ready")) << events("g1");
  EXPECT_TRUE(fs::exists(userFolder("g1") + "/game/game.exe"));
  // The library's own manager takes the finished thread out.
  EXPECT_TRUE(waitForListEmpty());
}

// A start while the database refuses every change (the move of the row and
// each event): the game left downloading is resumed all the same and waits
// for its move as a running download does, the page reads why, and once the
// database takes changes the game ends ready from the files it had, with the
// events of any resume, none lost and in their order.
TEST_F(DownloadTest, AStartWhileTheDatabaseRefusesChangesResumesOnceItTakesThem) {
  std::string url = serveGame("refusedstart", "", "?rate=20000", 60000);
  EXPECT_EQ(start("g1", request(url)), "{\"status\":\"success\"}");
  // The archive is complete in the record before the stop: its lane runs beside the trickling file's, and
  // one stopped before its end would rightly fetch it again.
  ASSERT_TRUE(platformtest::waitUntil([&] {
    return column("g1", "op_game_download_state_data").find("\"streams\"") != std::string::npos &&
           recordedComplete("g1", "pack.zip");
  }, 60));
  library().stop();
  openGames();
  const std::string before = events("g1");
  refuse("downloading");
  OString refuseEvents(u"CREATE TRIGGER refuse_events BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'refused'); END");
  OString allowEvents(u"DROP TRIGGER refuse_events");
  ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&refuseEvents));
  LogCapture log;

  ASSERT_TRUE(library().start());
  ASSERT_TRUE(platformtest::waitUntil([&] { return pageSays("g1") == kWaiting; }, 60)) << pageSays("g1");
  EXPECT_EQ(pageSays("g1", "status"), "downloading");
  EXPECT_EQ(log.count("main", "The state of game [g1] could not be recorded; it stays downloading"), 1u);
  OString g1(u"g1");
  EXPECT_TRUE(library().hasDownloadThread(&kUser, &g1, &kChannel));
  EXPECT_EQ(events("g1"), before);
  ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&allowEvents));
  allow();

  ASSERT_TRUE(waitForStatus("g1", "ready")) << events("g1");
  EXPECT_EQ(readFile(userFolder("g1") + "/game/game.exe"), "the game refusedstart");
  EXPECT_EQ(readFile(userFolder("g1") + "/game/data.bin?rate=20000").size(), 60000u);
  EXPECT_EQ(fetches(url, "pack.zip"), 1u);
  std::string resumed = before.substr(0, before.size() - 1);
  for (const char* event : {"{\"event_code\":1,\"event_message\":\"Download Thread starting\"}",
                            "{\"event_code\":1,\"event_message\":\"Download Thread Prepeared Download Info\"}",
                            "{\"event_code\":4,\"event_message\":\"Download Thread Starting the download\"}",
                            "{\"event_code\":1,\"event_message\":\"Install Started\"}",
                            "{\"event_code\":5,\"event_message\":\"Install Completed\"}",
                            "{\"event_code\":1,\"event_message\":\"Download Completed\"}"}) {
    resumed += std::string(",") + event;
  }
  EXPECT_EQ(events("g1"), resumed + "]");
  EXPECT_TRUE(waitForListEmpty());
}

TEST_F(DownloadTest, TwoGamesAtOnceKeepTheirOwnRows) {
  std::string first = serveGame("one", "", "?rate=200000", 100000);
  std::string second = serveGame("two", "", "?rate=200000", 100000);
  ASSERT_TRUE(library().start());
  EXPECT_EQ(start("a", request(first)), "{\"status\":\"success\"}");
  EXPECT_EQ(start("b", request(second)), "{\"status\":\"success\"}");
  EXPECT_TRUE(library().isBusy());
  ASSERT_TRUE(waitForStatus("a", "ready"));
  ASSERT_TRUE(waitForStatus("b", "ready"));
  EXPECT_EQ(readFile(userFolder("a") + "/game/game.exe"), "the game one");
  EXPECT_EQ(readFile(userFolder("b") + "/game/game.exe"), "the game two");
  EXPECT_TRUE(waitForListEmpty());
  EXPECT_FALSE(library().isBusy());
}

}  // namespace

namespace {

// The manager that reaps ended downloads could not start with the library:
// the next download starts it, and until it runs that download's request
// reaps what has ended, so the library is not busy for good.
TEST_F(DownloadTest, AManagerThatCouldNotStartIsStartedByTheNextDownload) {
  std::string first = serveGame("nomanager1");
  std::string second = serveGame("nomanager2");
  const OString manager(u"Ludor:GameDownloadThreadManager");
  LogCapture log;
  OThread::failStarts(manager, 2);  // the library's start, then the first download's
  ASSERT_TRUE(library().start());
  EXPECT_EQ(start("a", request(first)), "{\"status\":\"success\"}");
  ASSERT_TRUE(waitForStatus("a", "ready"));
  EXPECT_EQ(log.count("main", "The download-thread manager could not be started"), 2u);
  // Nothing reaps it: the ended download stays listed.
  EXPECT_EQ(library().downloadThreadCount(), 1u);
  OThread::failStarts(manager, 0);
  EXPECT_EQ(start("b", request(second)), "{\"status\":\"success\"}");
  ASSERT_TRUE(waitForStatus("b", "ready"));
  EXPECT_TRUE(waitForListEmpty());
  EXPECT_FALSE(library().isBusy());
}

}  // namespace

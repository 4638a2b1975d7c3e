// The daily check of installed games against the real disk, one pass at a
// time and as the library's start runs it.
#include <gtest/gtest.h>

#include <filesystem>

#include "tovexe/src/library/gamescanmanager.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/tests/library/ludortest.h"

namespace fs = std::filesystem;
using namespace ludortest;

namespace {

class GameScanTest : public LudorTest {
 protected:
  // A ready row whose folder and program exist.
  void addInstalled(const std::string& game, const std::string& status = "ready") {
    std::string folder = userFolder(game) + "/game";
    fs::create_directories(folder);
    writeFile(folder + "/run.exe", "#!");
    addGame(game, status,
            {{"installed_at", "03/05/2024 10:00:00"}, {"launch_command", folder + "/run.exe"},
             {"install_directory", folder}});
  }
  std::vector<std::string> mainLines(const LogCapture& log) { return log.find("main", "] "); }
  // A direct write beside the store, as another writer's change.
  void set(const std::string& game, const std::string& column, const std::string& value) {
    OString statement = os("UPDATE games SET " + column + " = ? WHERE game_id = ?"), v = os(value), g = os(game);
    ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&statement, {&v, &g}));
  }
  Ludor::GameRow read(const std::string& game) {
    OString g = os(game);
    auto row = store().find(&g, &kUser, &kChannel);
    EXPECT_TRUE(row.has_value()) << game;
    return row ? *row : Ludor::GameRow{};
  }
};

TEST_F(GameScanTest, RemovesWhatIsMissingOnDiskAndKeepsTheRest) {
  openGames();
  addInstalled("fine");
  addInstalled("nofolder");
  addInstalled("noprogram", "playing");
  addInstalled("witharg");
  addGame("incomplete", "ready", {{"launch_command", "/x"}, {"install_directory", "/"}});
  addGame("loading", "downloading");
  addGame("gone", "removed");
  fs::remove_all(userFolder("nofolder") + "/game");
  fs::remove(userFolder("noprogram") + "/game/run.exe");
  set("witharg", "launch_command", userFolder("witharg") + "/game/run.exe -windowed");

  LogCapture log;
  library().scanForInstalledTovGames();
  EXPECT_EQ(column("fine", "game_status"), "ready");
  EXPECT_EQ(column("nofolder", "game_status"), "removed");
  EXPECT_EQ(column("noprogram", "game_status"), "removed");
  EXPECT_EQ(column("witharg", "game_status"), "ready");  // its program is there
  EXPECT_EQ(column("incomplete", "game_status"), "removed");
  EXPECT_EQ(column("loading", "game_status"), "downloading");
  EXPECT_FALSE(fs::exists(userFolder("noprogram")));
  EXPECT_TRUE(fs::exists(userFolder("fine") + "/game/run.exe"));

  EXPECT_EQ(log.count("main", "] Starting installed game scan"), 1u);
  EXPECT_EQ(log.count("main", "] 5 installed game/s found in the database"), 1u);
  EXPECT_EQ(log.count("main", "] Game 0 Game Id: fine"), 1u);
  EXPECT_EQ(log.count("main", "] Game 0 Launch Command exists."), 1u);
  EXPECT_EQ(log.count("main", "] Game 1 Install Directory does not exist. Removing game ..."), 1u);
  EXPECT_EQ(log.count("main", "] Game 2 Install Directory exists."), 1u);
  EXPECT_EQ(log.count("main", "] Game 2 Launch Command does not exist. Removing game ..."), 1u);
  EXPECT_EQ(log.count("main", "] Game 3 Launch Command exists."), 1u);
  EXPECT_EQ(log.count("main", "] Game 4 the game data is in a bad state. Removing game ..."), 1u);
  EXPECT_EQ(log.count("main", "] Finished installed game scan"), 1u);

  // A second pass finds only what is left.
  LogCapture again;
  library().scanForInstalledTovGames();
  EXPECT_EQ(again.count("main", "] 2 installed game/s found in the database"), 1u);
}

TEST_F(GameScanTest, OnlyAGameThatIsNotFoundIsRemoved) {
  openGames();
  // Folders that cannot be looked at are not gone: a loop of links stands in for any such error.
  addInstalled("loopedfolder");
  addInstalled("loopedprogram");
  fs::remove_all(userFolder("loopedfolder") + "/game");
  fs::create_directory_symlink(userFolder("loopedfolder") + "/game", userFolder("loopedfolder") + "/game");
  fs::remove(userFolder("loopedprogram") + "/game/run.exe");
  fs::create_symlink(userFolder("loopedprogram") + "/game/run.exe", userFolder("loopedprogram") + "/game/run.exe");
  // Something of the other kind is as good as nothing.
  addInstalled("fileasfolder");
  fs::remove_all(userFolder("fileasfolder") + "/game");
  writeFile(userFolder("fileasfolder") + "/game", "x");

  LogCapture log;
  library().scanForInstalledTovGames();
  EXPECT_EQ(column("loopedfolder", "game_status"), "ready");
  EXPECT_EQ(column("loopedprogram", "game_status"), "ready");
  EXPECT_EQ(column("fileasfolder", "game_status"), "removed");
  EXPECT_EQ(log.count("main", "] Game 0 Install Directory could not be checked. Keeping the game."), 1u);
  EXPECT_EQ(log.count("main", "] Game 1 Launch Command exists."), 1u);
}

TEST_F(GameScanTest, ARowChangedSinceTheCheckReadItIsLeftAlone) {
  openGames();
  addInstalled("moved");
  // The check found /nowhere missing; meanwhile the row was installed afresh elsewhere.
  Ludor::GameRow checked = read("moved");
  checked.installDirectory = OString(u"/nowhere");
  EXPECT_FALSE(library().deleteCheckedGame(checked));
  EXPECT_EQ(column("moved", "game_status"), "ready");
  EXPECT_TRUE(fs::exists(userFolder("moved") + "/game/run.exe"));
  // Read, then downloading again.
  checked = read("moved");
  set("moved", "game_status", "downloading");
  EXPECT_FALSE(library().deleteCheckedGame(checked));
  EXPECT_EQ(column("moved", "game_status"), "downloading");
  set("moved", "game_status", "playing");
  checked = read("moved");
  EXPECT_TRUE(library().deleteCheckedGame(checked));
  EXPECT_EQ(column("moved", "game_status"), "removed");
  EXPECT_FALSE(fs::exists(userFolder("moved")));
}

// The check deletes only the folder it looked at: a row naming a folder that
// is not the game's own (one character changed, a data root since moved, a
// step leading out) leaves the game's intact files and the row alone, and a
// broken row that names a folder elsewhere takes no folder with it.
TEST_F(GameScanTest, OnlyTheCheckedFolderOfTheGamesOwnIsDeleted) {
  openGames();
  struct Case {
    const char* game;
    std::string rowFolder;  // what the row says, relative to the game's own folder when it starts with '/'
    const char* status;     // after the check; no folder is deleted either way
    bool ownFolder;         // the row names the game's own install folder afterwards
  };
  const Case notTheCurrentFolder[] = {
      {"typo", "/gamf", "removed", false},
      // The game's own folder under an earlier data root: read under the current one.
      {"movedroot", "/tmp/old-root/var/lib/Kelo Tovlink/users/movedroot/game", "ready", true},
      {"stepout", "/game/../../stepout-other/game", "removed", false},
      {"stepback", "/game/../../stepback/game", "removed", false},
      {"other", "/tmp/old-root/var/lib/Kelo Tovlink/users/typo/game", "removed", false},
  };
  for (const Case& c : notTheCurrentFolder) {
    addInstalled(c.game);
    std::string folder = c.rowFolder.rfind("/tmp/", 0) == 0 ? c.rowFolder : userFolder(c.game) + c.rowFolder;
    set(c.game, "install_directory", folder);
  }
  std::string outside = fs::path(userFolder("x")).parent_path().parent_path().string() + "/outside";
  fs::create_directories(outside);
  writeFile(outside + "/keep.txt", "x");
  // A broken row (no install time) whose folder lies outside the users folder.
  fs::create_directories(userFolder("broken") + "/game");
  writeFile(userFolder("broken") + "/game/run.exe", "#!");
  addGame("broken", "ready", {{"launch_command", outside + "/run.exe"}, {"install_directory", outside}});

  LogCapture log;
  library().scanForInstalledTovGames();
  for (const Case& c : notTheCurrentFolder) {
    EXPECT_EQ(column(c.game, "game_status"), c.status) << c.game;
    EXPECT_TRUE(fs::exists(userFolder(c.game) + "/game/run.exe")) << c.game;
    if (c.ownFolder) EXPECT_EQ(column(c.game, "install_directory"), userFolder(c.game) + "/game") << c.game;
  }
  EXPECT_EQ(log.count("main", "is not under the current data root"), 5u);
  EXPECT_EQ(log.count("main", "is not its own folder; the game is removed and no folder deleted"), 4u);
  EXPECT_EQ(column("broken", "game_status"), "removed");
  EXPECT_TRUE(fs::exists(outside + "/keep.txt"));
  EXPECT_TRUE(fs::exists(userFolder("broken") + "/game/run.exe"));
  EXPECT_EQ(log.count("main", "] Game [broken] install folder [" + outside + "] is not its own folder; no folder deleted"),
            1u);
}

// A stop between "ready" and the removal of what the install used up leaves it in the download folder:
// the check removes what the kept record says was extracted or copied, and nothing else.
TEST_F(GameScanTest, WhatAReadyGameInstalledIsRemovedFromItsDownloadFolder) {
  openGames();
  addInstalled("kept");
  addInstalled("moved");
  addInstalled("older");
  std::string temp = userFolder("kept") + "/temp";
  fs::create_directories(temp + "/sub");
  fs::create_directories(temp + ".record");
  writeFile(temp + ".record/file-details.json", R"({"install": {"paths": [
      {"path": "data.zip", "actions": ["unzip"]}, {"path": "sub/readme.txt", "actions": ["COPY"]},
      {"path": "notes.bin", "actions": ["none"]}, {"path": "../outside.txt", "actions": ["copy"]}]}})");
  for (const char* name : {"/data.zip", "/sub/readme.txt", "/notes.bin"}) writeFile(temp + name, "x");
  writeFile(userFolder("kept") + "/outside.txt", "x");
  // A row naming another folder is left as it is, its download folder too.
  fs::create_directories(userFolder("moved") + "/temp");
  fs::copy_file(temp + ".record/file-details.json", userFolder("moved") + "/temp/file-details.json");
  writeFile(userFolder("moved") + "/temp/data.zip", "x");
  set("moved", "install_directory", userFolder("moved") + "/gamf");
  // A game an earlier version made ready has its record in the download folder itself.
  fs::create_directories(userFolder("older") + "/temp");
  fs::copy_file(temp + ".record/file-details.json", userFolder("older") + "/temp/file-details.json");
  writeFile(userFolder("older") + "/temp/data.zip", "x");

  library().scanForInstalledTovGames();
  EXPECT_FALSE(fs::exists(temp + "/data.zip"));
  EXPECT_FALSE(fs::exists(temp + "/sub/readme.txt"));
  EXPECT_TRUE(fs::exists(temp + "/notes.bin"));
  EXPECT_TRUE(fs::exists(temp + ".record/file-details.json"));
  EXPECT_TRUE(fs::exists(userFolder("kept") + "/outside.txt"));
  EXPECT_TRUE(fs::exists(userFolder("kept") + "/game/run.exe"));
  EXPECT_EQ(column("kept", "game_status"), "ready");
  EXPECT_TRUE(fs::exists(userFolder("moved") + "/temp/data.zip"));
  EXPECT_FALSE(fs::exists(userFolder("older") + "/temp/data.zip"));
  EXPECT_TRUE(fs::exists(userFolder("older") + "/temp/file-details.json"));
}

// A games.dat that is not a database is set aside and a new one made; the
// games installed under it keep their folders, each named in the log.
TEST_F(GameScanTest, DamagedGamesFileLeavesTheInstalledGamesOnDisk) {
  Tovhost::state().eventsDatabase.reset();
  writeFile(gamesFile_, std::string(4096, '\x7f'));
  for (const char* game : {"first", "second"}) {
    fs::create_directories(userFolder(game) + "/game");
    writeFile(userFolder(game) + "/game/run.exe", "#!");
  }
  LogCapture log;
  library_ = Ludor::GameLibrary::open();
  ASSERT_TRUE(library().start());
  ASSERT_TRUE(platformtest::waitUntil([&] { return log.count("main", "] Finished installed game scan") == 1; }));
  EXPECT_EQ(log.count("main", "Data file " + gamesFile_ + " is damaged"), 1u);
  for (const char* game : {"first", "second"}) {
    EXPECT_TRUE(fs::exists(userFolder(game) + "/game/run.exe")) << game;
    EXPECT_EQ(log.count("main", "] Game folder " + userFolder(game) + " has no row in games.dat; the folder is kept"), 1u)
        << game;
  }
  EXPECT_TRUE(library().store().rowsInStates({Ludor::GAME_STATE_READY, Ludor::GAME_STATE_REMOVED}).empty());
  // The damaged file is kept whole beside the new one.
  int asideCount = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(gamesFile_).parent_path())) {
    if (entry.path().filename().string().rfind("games.dat.damaged-", 0) != 0) continue;
    ++asideCount;
    EXPECT_EQ(readFile(entry.path().string()), std::string(4096, '\x7f'));
  }
  EXPECT_EQ(asideCount, 1);
}

TEST_F(GameScanTest, EmptyTableAndNoConnection) {
  openGames();
  {
    LogCapture log;
    library().scanForInstalledTovGames();
    auto lines = mainLines(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("] Starting installed game scan"), std::string::npos);
    EXPECT_NE(lines[1].find("] No installed games found in the database."), std::string::npos);
    EXPECT_NE(lines[2].find("] Finished installed game scan"), std::string::npos);
  }
  openNoGames();
  LogCapture log;
  library().scanForInstalledTovGames();
  EXPECT_EQ(log.count("main", "] The mDatabase object is NULL."), 1u);
  EXPECT_EQ(log.count("main", "] Could not query the database."), 1u);
}

TEST_F(GameScanTest, FirstPassRunsAtTheLibrarysStart) {
  openGames();
  addInstalled("deleted");
  addInstalled("kept");
  addGame("left", "playing", {{"launch_command", "/nowhere"}});
  fs::remove_all(userFolder("deleted") + "/game");

  LogCapture log;
  ASSERT_TRUE(library().start());
  ASSERT_TRUE(platformtest::waitUntil([&] { return log.count("main", "] Finished installed game scan") == 1; }));
  EXPECT_EQ(column("deleted", "game_status"), "removed");
  EXPECT_EQ(column("kept", "game_status"), "ready");
  // The start set the playing row back to ready before the pass saw it; it lacks its install values.
  EXPECT_EQ(column("left", "is_playable"), "1");
  EXPECT_EQ(column("left", "game_status"), "removed");
  library().stop();
}

}  // namespace

#include "tovexe/src/library/ludoruninstall.h"

#include <string>

#include "corelib/ologger.h"
#include "platformlib/ofilemanager.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ogamemanifestuninstall.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

constexpr OString kMarkRemoved{
    u"UPDATE games SET game_status = ? WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kMarkCheckedRemoved{
    u"UPDATE games SET game_status = ? WHERE ID = ? AND game_id = ? AND game_user_id = ? AND channel_id = ? AND "
    u"(game_status = ? OR game_status = ?) AND install_directory IS ? AND launch_command IS ?"};
constexpr OString kCountRows{u"SELECT ID FROM games WHERE game_id = ?"};
constexpr OString kCountNotRemoved{
    u"SELECT ID FROM games WHERE game_id = ? AND game_user_id = ? AND channel_id = ? AND game_status <> ?"};

// Rows are only made for ids that may name a folder; anything else has no
// folder to delete. That folder is always one step below the users folder.
void removeGameFolder(const OString* game) {
  if (auto folder = getGameFolder(game)) {
    ManifestDownloaderLib::OGameManifestUninstall uninstall(*folder);
    uninstall.start();
    uninstall.join();
  }
}

}  // namespace

bool isGamesOwnFolder(const OString* game, const OString* path) {
  static constexpr char kInstallStep[] = "/game";
  auto own = getGameFolder(game);
  if (!own || path == nullptr) return false;
  std::string folder = own->narrow(), text = path->narrow();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text == folder || text == folder + kInstallStep;
}

bool deleteGame(const OString* game, const OString* user, const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || !gameExists(game, user, channel)) return false;
  db->execute(&kMarkRemoved, {&GAME_STATUS_REMOVED, game, user, channel});
  if (db->executeCountResults(&kCountNotRemoved, {game, user, channel, &GAME_STATUS_REMOVED}) != 0) {
    OLOG(&LOG_MAIN, "Failed to remove game [%s] from the database.", game);
    return false;
  }
  removeGameFolder(game);
  return true;
}

bool deleteCheckedGame(int64_t rowId, const OString* game, const OString* user, const OString* channel,
                       const OString* installFolder, const OString* launchCommand) {
  Database* db = gamesDatabase();
  if (db == nullptr || isMissing(game) || isMissing(user) || isMissing(channel)) return false;
  int64_t changed = db->executeChanges(&kMarkCheckedRemoved, {&GAME_STATUS_REMOVED, rowId, game, user, channel,
                                                             &GAME_STATUS_READY, &GAME_STATUS_PLAYING, installFolder,
                                                             launchCommand});
  if (changed <= 0) {
    OLOG(&LOG_MAIN, "Game [%s] changed since it was checked; leaving it as it is", game);
    return false;
  }
  // Only the folder the check looked at goes: a row that names no folder, or
  // one elsewhere, says nothing about the game's own folder.
  if (isGamesOwnFolder(game, installFolder)) {
    removeGameFolder(game);
  } else {
    OLOG(&LOG_MAIN, "Game [%s] install folder [%s] is not its own folder; no folder deleted", game, installFolder);
  }
  return true;
}

void keepFoldersWithoutRows() {
  Database* db = gamesDatabase();
  auto users = getFolderPath(FOLDER_USERS);
  if (db == nullptr || !users) return;
  auto names = OFileManager::listFiles(users.get(), nullptr);
  if (!names) return;
  for (const auto& name : *names) {
    if (!name || !isSafeGameId(name.get())) continue;
    auto folder = getGameFolder(name.get());
    if (!folder || !OFileManager::doesFolderExist(folder.get())) continue;
    if (db->executeCountResults(&kCountRows, {name.get()}) == 0) {
      OLOG(&LOG_MAIN, "Game folder %s has no row in games.dat; the folder is kept as it is", folder);
    }
  }
}

void failGame(const OString* game, const OString* user, const OString* channel) {
  setGameText(game, &COLUMN_GAME_STATUS, &GAME_STATUS_UNAVAILABLE, user, channel);
  deleteGame(game, user, channel);
}

}  // namespace Ludor

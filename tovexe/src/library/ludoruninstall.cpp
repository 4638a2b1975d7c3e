#include "tovexe/src/library/ludoruninstall.h"

#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "platformlib/ofilemanager.h"
#include "tovexe/src/library/gamedownloadthread.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ogamemanifestuninstall.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

// Rows changed by others between the read and the change: a few tries suffice.
constexpr int kUninstallAttempts = 8;
// The install folder the download makes in the game's own folder.
constexpr char kInstallStep[] = "/game";

// A folder's path as text, without a trailing '/'.
std::string folderText(const OString& path) {
  std::string text = path.narrow();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

namespace {

void removeFolder(const OString& folder) {
  OOwnedThread<ManifestDownloaderLib::OGameManifestUninstall> uninstall(folder);
  // Without a thread to give it, the removal runs here.
  if (uninstall.start()) {
    uninstall.join();
  } else {
    uninstall.runHere();
  }
}

// The longest name a folder can have.
constexpr uint32_t kFolderNameMax = 255;

}  // namespace

void removeGameFolder(const OString* game) {
  // Rows are only made for ids that may name a folder; anything else has no folder to delete.
  if (auto folder = getGameFolder(game)) removeFolder(*folder);
}

void GameLibrary::removeRowsOverBounds() {
  int64_t rows = 0, folders = 0;
  auto users = getFolderPath(FOLDER_USERS);
  for (const GameRow& row : store_.rowsOverBounds()) {
    // The folder first: a row left by a stop in between is found again at the next start.
    // Only an id of the game set's characters, short enough for a name, can have had a folder.
    if (users && isGameIdText(&row.game) && row.game.length() <= kFolderNameMax) {
      OString folder(*users);
      folder.appendChar(u'/');
      folder.append(&row.game);
      if (OFileManager::doesFolderExist(&folder)) {
        removeFolder(folder);
        ++folders;
      }
    }
    if (store_.deleteOverBounds(row)) ++rows;
  }
  int64_t events = removeEventsOverBounds();
  if (rows == 0 && events == 0 && folders == 0) return;
  OLOG(&LOG_MAIN,
       "Removed %l games, %l game folders and %l events whose game id or channel code is out of bounds "
       "(empty, over %d characters or other characters), as an earlier version left them",
       rows, folders, events, static_cast<int>(ID_MAX_CHARS));
}

bool GameLibrary::finishUninstall(GameRow& row) {
  removeGameFolder(&row.game);
  return store_.markRemoved(row);
}

bool isGamesOwnFolder(const OString* game, const OString* path) {
  auto own = getGameFolder(game);
  if (!own || path == nullptr) return false;
  std::string folder = own->narrow(), text = folderText(*path);
  return text == folder || text == folder + kInstallStep;
}

std::unique_ptr<OString> ownFolderUnderCurrentRoot(const OString* game, const OString* path) {
  auto own = getGameFolder(game);
  if (!own || path == nullptr) return nullptr;
  std::string text = folderText(*path);
  // Steps back up could make any tail name anything.
  if (text.find("/./") != std::string::npos || text.find("/../") != std::string::npos) return nullptr;
  // Any root ends in .../users/<game id>, the game's own folder: the same tail as the current one.
  std::string tail = "/users/" + game->narrow();
  for (std::string step : {std::string(), std::string(kInstallStep)}) {
    std::string ending = tail + step;
    if (text.size() > ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0) {
      auto moved = std::make_unique<OString>(*own);
      moved->append(OString(std::string_view(step)));
      return moved;
    }
  }
  return nullptr;
}

bool GameLibrary::placeUnderCurrentRoot(GameRow& row) {
  if (!row.installDirectory || isGamesOwnFolder(&row.game, &*row.installDirectory)) return true;
  // A copy: the row's own is replaced by the move, and the log names both.
  const OString oldFolder = *row.installDirectory;
  auto folder = ownFolderUnderCurrentRoot(&row.game, &oldFolder);
  std::optional<OString> command;
  if (folder && row.launchCommand) {
    // The launch command names a program inside the old install folder; the same one inside the new.
    std::string old = folderText(oldFolder), text = row.launchCommand->narrow();
    if (text.compare(0, old.size() + 1, old + "/") == 0) {
      command = *folder;
      command->append(OString(std::string_view(text.substr(old.size()))));
    } else if (text.compare(0, folder->length() + 1, folder->narrow() + "/") == 0) {
      command = *row.launchCommand;  // already under the current root
    }
  }
  if (folder && command) {
    if (!store_.moveFolders(row, &*folder, &*command)) {
      OLOG(&LOG_MAIN, "Game [%s] changed while its folder was moved to the current data root", &row.game);
      return false;
    }
    OLOG(&LOG_MAIN, "Game [%s] install folder [%s] is its own folder under an earlier data root; it is read as [%s]",
         &row.game, &oldFolder, &*folder);
    return true;
  }
  // Another game's folder, or one elsewhere: the row cannot vouch for any of it, so nothing is deleted.
  if (store_.markCheckedRemoved(row)) {
    OLOG_FAILURE(&LOG_MAIN, "Game [%s] install folder [%s] is not its own folder; the game is removed and no folder deleted",
                 &row.game, &oldFolder);
  }
  return false;
}

bool GameLibrary::deleteGame(const OString* game, const OString* user, const OString* channel) {
  if (!store_.isOpen() || isMissing(game) || isMissing(user) || isMissing(channel)) return false;
  std::unique_ptr<GameDownloadThread> thread;
  std::optional<GameRow> row;
  bool marked = false;
  {
    // The game's download stops and the row says "uninstalling" with no
    // play's start in between; a play from now on finds it uninstalling.
    std::lock_guard<std::mutex> decide(requestLock_);
    {
      std::lock_guard<std::mutex> guard(downloadsLock_);
      thread = takeDownloadThread(user, game, channel);
    }
    for (int attempt = 0; attempt < kUninstallAttempts && !marked; ++attempt) {
      row = store_.find(game, user, channel);
      if (!row) break;
      marked = store_.markUninstalling(*row);
    }
  }
  if (thread) {
    // Its writes fail from here on; the pause ends it and its files are let go before the folder goes.
    thread->setDone();
    thread->pauseDownload();
    OThread::stopAndDelete(thread);
  }
  if (!row) return false;
  if (!marked) {
    OLOG_FAILURE(&LOG_MAIN, "Failed to remove game [%s] from the database.", game);
    return false;
  }
  finishUninstall(*row);
  return true;
}

bool GameLibrary::deleteCheckedGame(GameRow& row) {
  // Only the folder the check looked at goes: a row that names no folder, or
  // one elsewhere, says nothing about the game's own folder.
  bool ownFolder = row.installDirectory && isGamesOwnFolder(&row.game, &*row.installDirectory);
  if (!(ownFolder ? store_.markCheckedUninstalling(row) : store_.markCheckedRemoved(row))) {
    OLOG(&LOG_MAIN, "Game [%s] changed since it was checked; leaving it as it is", &row.game);
    return false;
  }
  if (ownFolder) {
    finishUninstall(row);
  } else {
    OLOG_FAILURE(&LOG_MAIN, "Game [%s] install folder [%s] is not its own folder; no folder deleted", &row.game,
                 row.installDirectory ? &*row.installDirectory : nullptr);
  }
  return true;
}

void GameLibrary::keepFoldersWithoutRows() {
  auto users = getFolderPath(FOLDER_USERS);
  if (!store_.isOpen() || !users) return;
  auto names = OFileManager::listFiles(users.get(), nullptr);
  if (!names) return;
  std::vector<std::unique_ptr<OString>> orphans;
  for (const auto& name : *names) {
    if (!name || !isSafeGameId(name.get())) continue;
    auto folder = getGameFolder(name.get());
    if (!folder || !OFileManager::doesFolderExist(folder.get())) continue;
    if (!store_.hasGameId(name.get())) orphans.push_back(std::move(folder));
  }
  if (orphans.empty()) return;
  // Folders without rows mean games.dat was emptied, replaced or lost: said once, with its path, then each folder.
  OString file;
  if (auto config = getFolderPath(FOLDER_CONFIG)) file = *config;
  file.append(&GAMES_FILE_NAME);
  OLOG_FAILURE(&LOG_MAIN, "The games file %s names none of %d game folders: it was emptied, replaced or lost since they were installed",
               &file, static_cast<int>(orphans.size()));
  for (const auto& folder : orphans) {
    OLOG(&LOG_MAIN, "Game folder %s has no row in games.dat; the folder is kept as it is", folder);
  }
}

bool GameLibrary::failGame(GameRow& row) {
  // A change that could not be written (a full disk, a locked file) leaves
  // the row as it was: false, and the caller tries again from where it
  // stopped. A row changed since its writer read it is someone else's.
  auto settled = [&] { return store_.check(row) == RowCheck::kChanged; };
  if (GamesStore::isUnfinished(row.state) && !store_.markUnavailable(row)) return settled();
  if (row.status == GAME_STATUS_UNAVAILABLE && !store_.markUninstalling(row)) return settled();
  if (row.state == GAME_STATE_UNINSTALLING && !finishUninstall(row)) return settled();
  return true;
}

void GameLibrary::finishUninstalls() {
  // An uninstall the last run did not finish.
  for (GameRow& row : store_.rowsInStates({GAME_STATE_UNINSTALLING})) {
    if (!settleLeftover(Leftover::kUninstall, row)) keepLeftover(Leftover::kUninstall, row);
  }
}

bool GameLibrary::settleLeftover(Leftover kind, GameRow& row) {
  bool changed = kind == Leftover::kUninstall ? finishUninstall(row) : store_.resetPlaying(row);
  // A row changed since it was read is someone else's now.
  return changed || store_.check(row) == RowCheck::kChanged;
}

void GameLibrary::keepLeftover(Leftover kind, const GameRow& row) {
  // Once per row: the retries that follow would fill the log while the database refuses.
  OLOG_FAILURE(&LOG_MAIN, "The state of game [%s] left by the last run could not be recorded; it stays %s and is tried again",
               &row.game, &row.status);
  std::lock_guard<std::mutex> guard(leftoversLock_);
  leftovers_.emplace_back(kind, row);
}

void GameLibrary::retryLeftoverChanges() {
  std::vector<std::pair<Leftover, GameRow>> due;
  {
    std::lock_guard<std::mutex> guard(leftoversLock_);
    due.swap(leftovers_);
  }
  if (due.empty()) return;
  std::vector<std::pair<Leftover, GameRow>> still;
  for (auto& [kind, row] : due) {
    // As a request would: a play or an uninstall of the game decides before or after, never in between.
    std::lock_guard<std::mutex> decide(requestLock_);
    if (settleLeftover(kind, row)) {
      OLOG(&LOG_MAIN, "The state of game [%s] left by the last run is recorded now", &row.game);
    } else {
      still.emplace_back(kind, std::move(row));
    }
  }
  std::lock_guard<std::mutex> guard(leftoversLock_);
  leftovers_.insert(leftovers_.begin(), std::make_move_iterator(still.begin()), std::make_move_iterator(still.end()));
}

}  // namespace Ludor

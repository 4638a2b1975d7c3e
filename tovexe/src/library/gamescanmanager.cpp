#include "tovexe/src/library/gamescanmanager.h"

#include "corelib/ologger.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/library/ludoruninstall.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

constexpr OString kSelectForScan{u"SELECT * FROM games WHERE game_status = ? OR game_status = ?"};
constexpr int64_t kStartPollMs = 250;

// The launch command is gone when neither it, taken whole as a path, nor the
// program it names inside the install folder is found. A program that cannot
// be looked at (no permission, a loop of links) is not gone.
bool launchTargetIsNotFound(const OString* launchCommand, const OString* installFolder) {
  if (launchCommand == nullptr) return true;
  if (!OFileManager::isNotFound(launchCommand, false)) return false;
  auto program = getLaunchProgram(launchCommand, installFolder, nullptr);
  return !program || OFileManager::isNotFound(program.get(), false);
}

// A text column of the scan's row under the cursor; null when it is NULL.
std::unique_ptr<OString> columnOrNull(OJSon* row, const OString* column) {
  return row->hasKey(column) ? row->getString(column) : nullptr;
}

}  // namespace

GameScanManager::GameScanManager() : OThread(OString(u"Ludor::GameScanManager")) {}

GameScanManager::~GameScanManager() {
  requestStop();
  join();
  stopTimer();
}

void GameScanManager::signalStart() {
  startEvent_.store(true);
  wake();
}

void GameScanManager::stopTimer() {
  // The timer is made on the manager's thread: touch it only once that has ended.
  requestStop();
  join();
  if (timer_) {
    timer_->requestStop();
    timer_->join();
  }
}

int32_t GameScanManager::run() { return doRun(); }

int32_t GameScanManager::doRun() {
  while (!startEvent_.load()) {
    if (isStopRequested()) return 0;
    waitFor(kStartPollMs);
  }
  timer_ = std::make_unique<OPeriodicTimer>(OString(u"Ludor::GameScan"), 0, periodMs(),
                                            &GameScanManager::runDailyCheck);
  timer_->start();
  return 0;
}

int64_t GameScanManager::periodMs() {
  auto settings = OPlatformSettings::load();
  int64_t seconds = settings->count(kPeriodSetting, kDefaultPeriodSeconds);
  // A period of nothing would run the check without pause.
  if (seconds < 1) seconds = kDefaultPeriodSeconds;
  return seconds * 1000;
}

void GameScanManager::runDailyCheck() { scanForInstalledTovGames(); }

std::unique_ptr<DatabaseQueryJson> getTovGameListForScan() {
  Database* db = gamesDatabase();
  if (db == nullptr) {
    OLOG(&LOG_MAIN, "The mDatabase object is NULL.");
    return nullptr;
  }
  return db->executeForJson(&kSelectForScan, {&GAME_STATUS_READY, &GAME_STATUS_PLAYING}, &ROOT_GAMES);
}

void scanForInstalledTovGames() {
  OLOG(&LOG_MAIN, "Starting installed game scan");
  auto list = getTovGameListForScan();
  if (!list) {
    OLOG(&LOG_MAIN, "Could not query the database.");
  } else if (!list->selectKey(&ROOT_GAMES)) {
    OLOG(&LOG_MAIN, "The query to the database returned data in an unexpected format.");
  } else if (list->size() == 0) {
    OLOG(&LOG_MAIN, "No installed games found in the database.");
  } else {
    int count = static_cast<int>(list->size());
    OLOG(&LOG_MAIN, "%d installed game/s found in the database", count);
    for (int i = 0; i < count; ++i) {
      if (!list->selectIndex(i)) continue;
      int64_t rowId = list->getInt64(&COLUMN_ID);
      auto game = list->getString(&COLUMN_GAME_ID);
      auto user = list->getString(&COLUMN_GAME_USER_ID);
      auto channel = list->getString(&COLUMN_CHANNEL_ID);
      auto installType = list->getString(&COLUMN_INSTALL_TYPE);
      auto installedAt = list->getString(&COLUMN_INSTALLED_AT);
      auto status = list->getString(&COLUMN_GAME_STATUS);
      auto launch = columnOrNull(list.get(), &COLUMN_LAUNCH_COMMAND);
      auto sku = list->getString(&COLUMN_SKU_ID);
      auto folder = columnOrNull(list.get(), &COLUMN_INSTALL_DIRECTORY);
      list->selectParent();
      if (game->isEmpty() || user->isEmpty() || channel->isEmpty() || installType->isEmpty() ||
          installedAt->isEmpty() || status->isEmpty() || isMissing(launch.get()) || sku->isEmpty() ||
          isMissing(folder.get())) {
        OLOG(&LOG_MAIN, "Game %d the game data is in a bad state. Removing game ...", i);
        deleteCheckedGame(rowId, game.get(), user.get(), channel.get(), folder.get(), launch.get());
        continue;
      }
      OLOG(&LOG_MAIN, "Game %d Game Id: %s", i, game);
      OLOG(&LOG_MAIN, "Game %d Game User Id: %s", i, user);
      OLOG(&LOG_MAIN, "Game %d Channel Id: %s", i, channel);
      OLOG(&LOG_MAIN, "Game %d SKU id: %s", i, sku);
      OLOG(&LOG_MAIN, "Game %d Install Directory: %s", i, folder);
      OLOG(&LOG_MAIN, "Game %d Launch Command: %s", i, launch);
      OLOG(&LOG_MAIN, "Game %d validating the state of the game on the file system ...", i);
      validateGameFiles(folder.get(), i, launch.get(), game.get(), user.get(), channel.get(), rowId);
    }
  }
  OLOG(&LOG_MAIN, "Finished installed game scan");
}

bool validateGameFiles(const OString* installFolder, int index, const OString* launchCommand, const OString* game,
                       const OString* user, const OString* channel, int64_t rowId) {
  // A row naming another folder (a moved data root, a changed path) was not
  // installed where the check could vouch for it: nothing is deleted on its word.
  if (!isGamesOwnFolder(game, installFolder)) {
    auto own = getGameFolder(game);
    OLOG(&LOG_MAIN, "Game %d Install Directory %s is not the game's own folder %s. Leaving the game as it is.", index,
         installFolder, own);
    return true;
  }
  if (OFileManager::isNotFound(installFolder, true)) {
    OLOG(&LOG_MAIN, "Game %d Install Directory does not exist. Removing game ...", index);
    deleteCheckedGame(rowId, game, user, channel, installFolder, launchCommand);
    return false;
  }
  if (!OFileManager::doesFolderExist(installFolder)) {
    OLOG(&LOG_MAIN, "Game %d Install Directory could not be checked. Keeping the game.", index);
    return true;
  }
  OLOG(&LOG_MAIN, "Game %d Install Directory exists.", index);
  if (launchTargetIsNotFound(launchCommand, installFolder)) {
    OLOG(&LOG_MAIN, "Game %d Launch Command does not exist. Removing game ...", index);
    deleteCheckedGame(rowId, game, user, channel, installFolder, launchCommand);
    return false;
  }
  OLOG(&LOG_MAIN, "Game %d Launch Command exists.", index);
  return true;
}

}  // namespace Ludor

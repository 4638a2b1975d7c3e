#include "tovexe/src/library/gamescanmanager.h"

#include "corelib/ologger.h"
#include "manifestdownloaderlib/ogamemanifestdownload.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludoruninstall.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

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

bool isEmpty(const std::optional<OString>& text) { return !text || text->isEmpty(); }

}  // namespace

GameScanManager::GameScanManager(GameLibrary& library)
    : OThread(OString(u"Ludor::GameScanManager")), library_(library) {}

GameScanManager::~GameScanManager() {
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
  timer_ = OThread::make<OPeriodicTimer>(OString(u"Ludor::GameScan"), 0, periodMs(), [this] { runDailyCheck(); });
  (void)timer_->start();  // logged when it fails; the check then runs at the next start
  return 0;
}

int64_t GameScanManager::periodMs() {
  auto settings = OPlatformSettings::load();
  int64_t seconds = settings->count(kPeriodSetting, kDefaultPeriodSeconds);
  // A period of nothing would run the check without pause.
  if (seconds < 1) seconds = kDefaultPeriodSeconds;
  return seconds * 1000;
}

void GameScanManager::runDailyCheck() { library_.scanForInstalledTovGames(); }

void GameLibrary::scanForInstalledTovGames() {
  OLOG(&LOG_MAIN, "Starting installed game scan");
  if (!store_.isOpen()) {
    OLOG_FAILURE(&LOG_MAIN, "The mDatabase object is NULL.");
    OLOG_FAILURE(&LOG_MAIN, "Could not query the database.");
    OLOG(&LOG_MAIN, "Finished installed game scan");
    return;
  }
  auto rows = store_.rowsInStates({GAME_STATE_READY, GAME_STATE_PLAYING});
  if (rows.empty()) {
    OLOG(&LOG_MAIN, "No installed games found in the database.");
  } else {
    int count = static_cast<int>(rows.size());
    OLOG(&LOG_MAIN, "%d installed game/s found in the database", count);
    for (int i = 0; i < count; ++i) {
      GameRow& row = rows[static_cast<size_t>(i)];
      if (row.game.isEmpty() || row.user.isEmpty() || row.channel.isEmpty() || isEmpty(row.installType) ||
          isEmpty(row.installedAt) || row.status.isEmpty() || isEmpty(row.launchCommand) || isEmpty(row.skuId) ||
          isEmpty(row.installDirectory)) {
        OLOG_FAILURE(&LOG_MAIN, "Game %d the game data is in a bad state. Removing game ...", i);
        deleteCheckedGame(row);
        continue;
      }
      OLOG(&LOG_MAIN, "Game %d Game Id: %s", i, &row.game);
      OLOG(&LOG_MAIN, "Game %d Game User Id: %s", i, &row.user);
      OLOG(&LOG_MAIN, "Game %d Channel Id: %s", i, &row.channel);
      OLOG(&LOG_MAIN, "Game %d SKU id: %s", i, &*row.skuId);
      OLOG(&LOG_MAIN, "Game %d Install Directory: %s", i, &*row.installDirectory);
      OLOG(&LOG_MAIN, "Game %d Launch Command: %s", i, &*row.launchCommand);
      OLOG(&LOG_MAIN, "Game %d validating the state of the game on the file system ...", i);
      validateGameFiles(row, i);
    }
  }
  OLOG(&LOG_MAIN, "Finished installed game scan");
}

bool GameLibrary::validateGameFiles(GameRow& row, int index) {
  const OString* installFolder = row.installDirectory ? &*row.installDirectory : nullptr;
  const OString* launchCommand = row.launchCommand ? &*row.launchCommand : nullptr;
  // The game's own folder under an earlier data root is read under the
  // current one; a row naming another folder is removed, nothing deleted on its word.
  if (installFolder != nullptr && !isGamesOwnFolder(&row.game, installFolder)) {
    OLOG_FAILURE(&LOG_MAIN, "Game %d Install Directory %s is not under the current data root.", index, installFolder);
    if (!placeUnderCurrentRoot(row)) return false;
    installFolder = &*row.installDirectory;
    launchCommand = &*row.launchCommand;
  }
  if (installFolder == nullptr || OFileManager::isNotFound(installFolder, true)) {
    OLOG_FAILURE(&LOG_MAIN, "Game %d Install Directory does not exist. Removing game ...", index);
    deleteCheckedGame(row);
    return false;
  }
  if (!OFileManager::doesFolderExist(installFolder)) {
    OLOG_FAILURE(&LOG_MAIN, "Game %d Install Directory could not be checked. Keeping the game.", index);
    return true;
  }
  OLOG(&LOG_MAIN, "Game %d Install Directory exists.", index);
  if (launchTargetIsNotFound(launchCommand, installFolder)) {
    OLOG_FAILURE(&LOG_MAIN, "Game %d Launch Command does not exist. Removing game ...", index);
    deleteCheckedGame(row);
    return false;
  }
  OLOG(&LOG_MAIN, "Game %d Launch Command exists.", index);
  removeKeptSources(row);
  return true;
}

void GameLibrary::removeKeptSources(const GameRow& row) {
  // A stop between "ready" and the removal of what was installed left the archives and copies behind.
  auto downloads = getDownloadFolder(&row.game);
  if (!downloads || !OFileManager::doesFolderExist(downloads.get())) return;
  auto sources = ManifestDownloaderLib::OGameManifestDownload::keptSources(downloads.get());
  if (sources.empty()) return;
  // Decided as a play or an uninstall is: a game that left "ready" since the check read it is not touched.
  std::lock_guard<std::mutex> decide(requestLock_);
  auto now = store_.find(&row.game, &row.user, &row.channel);
  if (!now || (now->state != GAME_STATE_READY && now->state != GAME_STATE_PLAYING)) return;
  int32_t removed = 0;
  for (const OString& source : sources) removed += OFileManager::deleteFile(&source) ? 1 : 0;
  OLOG(&LOG_MAIN, "Removed %d installed files that the download folder [%s] of game [%s] still held", removed,
       downloads.get(), &row.game);
}

}  // namespace Ludor

/*
 * Runs the game library's lifecycle: opening the games store, starting up, and stopping. start()
 * first repairs what an earlier run left in the store (out-of-bound rows, history, unfinished
 * uninstalls, moved data roots, games still playing) and only then starts the scan manager, the
 * download-thread manager, the modules and resumed downloads, so those threads see settled rows.
 * stop() takes both managers out under threadsLock_ and sets stopped_, so startDownloadManager()
 * cannot make a new manager afterwards.
 */
#include "tovexe/src/library/ludor.h"

#include <string_view>

#include "corelib/ologger.h"
#include "platformlib/oprocess.h"
#include "tovexe/src/library/gamedownloadthread.h"
#include "tovexe/src/library/gamedownloadthreadmanager.h"
#include "tovexe/src/library/gamescanmanager.h"
#include "tovexe/src/library/playinggamewatcher.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

std::unique_ptr<GameLibrary> GameLibrary::open() {
  return std::make_unique<GameLibrary>(openDataFile(FOLDER_CONFIG, GAMES_FILE_NAME));
}

GameLibrary::GameLibrary(std::unique_ptr<Database> connection) : store_(std::move(connection)) {}

GameLibrary::~GameLibrary() { stop(); }

bool GameLibrary::start() {
  // Its result is what start() returns, while the repairs below run only when a connection is
  // open.
  bool tableReady = store_.createTables();
  if (store_.isOpen()) {
    removeRowsOverBounds();
    pruneHistory(nullptr);
    finishUninstalls();
    // A data root restored or moved elsewhere: kept games launch from where they are now.
    for (GameRow& row : store_.rowsInStates({GAME_STATE_READY, GAME_STATE_PLAYING})) placeUnderCurrentRoot(row);
    rewatchPlayingGames();
    keepFoldersWithoutRows();
  }
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    stopped_ = false;
    // stopped_ is cleared and the manager is created under the same lock, so a concurrent stop()
    // either sees neither or takes this manager.
    scanManager_ = OThread::make<GameScanManager>(*this);
    (void)scanManager_->start();
    scanManager_->signalStart();
  }
  startDownloadManager();
  modules_.start();
  resumeUnfinishedDownloads();
  return tableReady;
}

void GameLibrary::stop() {
  std::unique_ptr<GameScanManager> scanManager;
  std::unique_ptr<GameDownloadThreadManager> downloadManager;
  {
    std::lock_guard<std::mutex> guard(threadsLock_);
    stopped_ = true;
    // The managers are stopped after the lock is released, so their threads can still take
    // threadsLock_, as startDownloadManager() does, while stop() waits for them.
    scanManager = std::move(scanManager_);
    downloadManager = std::move(downloadManager_);
  }
  if (scanManager) scanManager->stopTimer();
  OThread::stopAndDelete(scanManager);
  OThread::stopAndDelete(downloadManager);
  stopDownloadThreads();
  stopPlayingGame();
  modules_.stop();
}

void GameLibrary::pruneHistory(const OString* channel) {
  // A play re-using a "removed" row decides under this lock: the row stays until it has.
  std::lock_guard<std::mutex> decide(requestLock_);
  store_.pruneRemoved(channel, HISTORY_KEPT_REMOVED_ROWS);
  pruneEvents(channel, HISTORY_KEPT_EVENTS);
}

bool GameLibrary::startDownloadManager() {
  std::lock_guard<std::mutex> guard(threadsLock_);
  if (stopped_) return false;
  // Download requests call this each time, so an existing manager is kept.
  if (downloadManager_) return true;
  auto manager = OThread::make<GameDownloadThreadManager>(*this);
  if (OStatus started = manager->start(); !started) {
    OLOG_FAILURE(&LOG_MAIN,
                 "The download-thread manager could not be started (%s); it is tried again with the next download",
                 OString(std::string_view(started.message())));
    return false;
  }
  // A manager is stored only once it has started, so after a failure the member stays null and the
  // next download retries.
  downloadManager_ = std::move(manager);
  return true;
}

bool GameLibrary::isBusy() { return isGamePlaying() || downloadThreadCount() > 0; }

}  // namespace Ludor

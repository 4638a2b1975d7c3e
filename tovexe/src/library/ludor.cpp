#include "tovexe/src/library/ludor.h"

#include <memory>
#include <mutex>

#include "corelib/ologger.h"
#include "tovexe/src/library/gamedownloadthreadmanager.h"
#include "tovexe/src/library/gamescanmanager.h"
#include "tovexe/src/library/ludordownloads.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludoruninstall.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

constexpr OString kResetPlaying{u"UPDATE games SET is_playable = ?, game_status = ? WHERE game_status = ?"};

struct LibraryThreads {
  std::mutex lock;
  std::unique_ptr<GameScanManager> scanManager;
  std::unique_ptr<GameDownloadThreadManager> downloadManager;
};

// Never freed: the library's threads end with the process.
LibraryThreads& threads() {
  static auto* state = new LibraryThreads;
  return *state;
}

}  // namespace

bool initialiseGameLibrary() {
  setGamesDatabase(openDataFile(FOLDER_CONFIG, GAMES_FILE_NAME));
  Database* db = gamesDatabase();
  bool tableReady = false;
  if (db != nullptr) {
    if (db->tableExists(&TABLE_GAMES)) {
      // A game that was playing when the last run ended is playing no more.
      db->execute(&kResetPlaying, {1, &GAME_STATUS_READY, &GAME_STATUS_PLAYING});
      tableReady = true;
    } else {
      tableReady = db->execute(&SQL_CREATE_GAMES);
    }
    keepFoldersWithoutRows();
  }

  LibraryThreads& library = threads();
  {
    std::lock_guard<std::mutex> guard(library.lock);
    library.scanManager = std::make_unique<GameScanManager>();
    library.scanManager->start();
    library.scanManager->signalStart();
    library.downloadManager = std::make_unique<GameDownloadThreadManager>();
    library.downloadManager->start();
  }
  resumeUnfinishedDownloads();
  return tableReady;
}

void stopGameLibrary() {
  LibraryThreads& library = threads();
  std::unique_ptr<GameScanManager> scanManager;
  std::unique_ptr<GameDownloadThreadManager> downloadManager;
  {
    std::lock_guard<std::mutex> guard(library.lock);
    scanManager = std::move(library.scanManager);
    downloadManager = std::move(library.downloadManager);
  }
  if (scanManager) scanManager->stopTimer();
  OThread::stopAndDelete(scanManager);
  OThread::stopAndDelete(downloadManager);
  stopDownloadThreads();
  stopPlayingGame();
  setGamesDatabase(nullptr);
}

bool isBusy() { return isGamePlaying() || downloadThreadCount() > 0; }

}  // namespace Ludor

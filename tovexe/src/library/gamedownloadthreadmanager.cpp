/*
 * Until a stop is requested, waits kReapMs each round, then has the library reap finished download
 * threads and retry failed thread starts and leftover changes.
 */
#include "tovexe/src/library/gamedownloadthreadmanager.h"

#include "tovexe/src/library/ludor.h"

namespace Ludor {

GameDownloadThreadManager::GameDownloadThreadManager(GameLibrary& library)
    : OThread(OString(u"Ludor:GameDownloadThreadManager")), library_(library) {}

GameDownloadThreadManager::~GameDownloadThreadManager() = default;

int32_t GameDownloadThreadManager::run() {
  while (!isStopRequested()) {
    waitFor(kReapMs);
    // A stop that comes during the wait skips that round's library calls.
    if (isStopRequested()) break;
    library_.reapFinishedThreads();
    library_.retryThreadStarts();
    library_.retryLeftoverChanges();
  }
  return 0;
}

}  // namespace Ludor

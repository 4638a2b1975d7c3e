#include "tovexe/src/library/gamedownloadthreadmanager.h"

#include <memory>
#include <vector>

#include "tovexe/src/library/gamedownloadthread.h"
#include "tovexe/src/library/ludordownloads.h"

namespace Ludor {

GameDownloadThreadManager::GameDownloadThreadManager() : OThread(OString(u"Ludor:GameDownloadThreadManager")) {}

GameDownloadThreadManager::~GameDownloadThreadManager() {
  requestStop();
  join();
}

void GameDownloadThreadManager::reapFinishedThreads() {
  DownloadThreadList& list = downloadThreads();
  std::vector<std::unique_ptr<GameDownloadThread>> finished;
  {
    std::lock_guard<std::mutex> guard(list.lock);
    for (auto it = list.threads.begin(); it != list.threads.end();) {
      if ((*it)->isFinished() && (*it)->isDone()) {
        finished.push_back(std::move(*it));
        it = list.threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Deleting waits for the manifest download and the installer: never under the lock.
  finished.clear();
}

int32_t GameDownloadThreadManager::run() {
  while (!isStopRequested()) {
    waitFor(kReapMs);
    if (isStopRequested()) break;
    reapFinishedThreads();
  }
  return 0;
}

}  // namespace Ludor

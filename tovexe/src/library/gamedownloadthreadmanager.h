// GameDownloadThreadManager: once a second, takes the download threads that
// have finished their work out of the list and deletes them.
#ifndef TOV_TOVEXE_GAMEDOWNLOADTHREADMANAGER_H
#define TOV_TOVEXE_GAMEDOWNLOADTHREADMANAGER_H

#include <cstdint>

#include "platformlib/othread.h"

namespace Ludor {

class GameDownloadThreadManager : public OThread {
 public:
  static constexpr int64_t kReapMs = 1000;

  GameDownloadThreadManager();
  ~GameDownloadThreadManager() override;
  // One pass: the finished threads with their done flag set leave the list and are deleted.
  static void reapFinishedThreads();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_GAMEDOWNLOADTHREADMANAGER_H

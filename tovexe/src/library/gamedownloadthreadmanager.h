// GameDownloadThreadManager: once a second, takes the download threads that
// have finished their work out of the list and deletes them, and tries again
// what could not be done before (threads that could not start, changes the
// database refused at the start).
#ifndef TOV_TOVEXE_GAMEDOWNLOADTHREADMANAGER_H
#define TOV_TOVEXE_GAMEDOWNLOADTHREADMANAGER_H

#include <cstdint>

#include "platformlib/othread.h"

namespace Ludor {

class GameLibrary;

class GameDownloadThreadManager : public OThread {
 public:
  static constexpr int64_t kReapMs = 1000;

  explicit GameDownloadThreadManager(GameLibrary& library);
  ~GameDownloadThreadManager() override;

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  GameLibrary& library_;
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_GAMEDOWNLOADTHREADMANAGER_H

// PlayingGameWatcher: watches the launched game's process. Brings its window
// to the front once when the launch asked for it; when the process has ended,
// closes the play event, adds the play time and sets the game back to "ready".
// It is started before its game's process, so a play that could not be watched
// never begins; until watch() hands it the play it waits and touches nothing.
#ifndef TOV_TOVEXE_PLAYINGGAMEWATCHER_H
#define TOV_TOVEXE_PLAYINGGAMEWATCHER_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "corelib/ostring.h"
#include "platformlib/othread.h"
#include "platformlib/owindow.h"
#include "tovexe/src/library/gamesstore.h"

namespace Ludor {

class GameLibrary;

class PlayingGameWatcher : public OThread {
 public:
  static constexpr int64_t kTickMs = 250;

  PlayingGameWatcher(GameLibrary& library, const GameRow& row, uint32_t flags);
  ~PlayingGameWatcher() override;

  // The play to watch: record's on the row; launch is the number of the launch
  // whose process it watches; playedMs what the play had run before (a play
  // begun by an earlier run counts from its process's start). Once only.
  void watch(const PlayRecord& record, uint64_t launch, int64_t playedMs);

  void bringToFront();

 protected:
  int32_t run() override;
  // A watcher that crashed ends its play as a watcher that saw the end would:
  // a play nobody watches would hold the one play slot for good.
  void internallyHandleCrash() override;

 private:
  // Waits for watch(); false when stopped first.
  bool awaitPlay();
  void endPlay();

  GameLibrary& library_;
  GameRow row_;
  uint64_t playTime_ = 0;
  std::chrono::steady_clock::time_point startTime_;
  int64_t playEventId_ = 0;
  std::unique_ptr<OWindow> window_;
  uint32_t flags_;
  uint64_t launch_ = 0;
  std::mutex lock_;
  bool watching_ = false;  // under lock_: the fields of the play are set
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_PLAYINGGAMEWATCHER_H

// PlayingGameWatcher: watches the launched game's process. Brings its window
// to the front once when the launch asked for it; when the process has ended,
// closes the play event, adds the play time and sets the game back to "ready".
#ifndef TOV_TOVEXE_PLAYINGGAMEWATCHER_H
#define TOV_TOVEXE_PLAYINGGAMEWATCHER_H

#include <chrono>
#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "platformlib/othread.h"
#include "platformlib/owindow.h"
#include "tovexe/src/library/gamesstore.h"

namespace Ludor {

class GameLibrary;

class PlayingGameWatcher : public OThread {
 public:
  static constexpr int64_t kTickMs = 250;

  // Watches the play of record on row; launch is the number of the launch
  // whose process it watches; playedMs what the play had run before (a play
  // begun by an earlier run counts from its process's start).
  PlayingGameWatcher(GameLibrary& library, const GameRow& row, const PlayRecord& record, uint32_t flags,
                     uint64_t launch, int64_t playedMs);
  ~PlayingGameWatcher() override;

  void bringToFront();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  GameLibrary& library_;
  GameRow row_;
  uint64_t playTime_;
  std::chrono::steady_clock::time_point startTime_;
  int64_t playEventId_;
  std::unique_ptr<OWindow> window_;
  uint32_t flags_;
  uint64_t launch_;
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_PLAYINGGAMEWATCHER_H

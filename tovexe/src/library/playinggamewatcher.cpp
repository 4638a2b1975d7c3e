#include "tovexe/src/library/playinggamewatcher.h"

#include <chrono>

#include "corelib/ologger.h"
#include "platformlib/osystem.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

PlayingGameWatcher::PlayingGameWatcher(GameLibrary& library, const GameRow& row, uint32_t flags)
    : OThread(OString(u"Ludor:PlayingGameWatcher")), library_(library), row_(row), flags_(flags) {}

PlayingGameWatcher::~PlayingGameWatcher() = default;

void PlayingGameWatcher::watch(const PlayRecord& record, uint64_t launch, int64_t playedMs) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (watching_) return;
    playTime_ = static_cast<uint64_t>(record.timePlayed);
    startTime_ = std::chrono::steady_clock::now() - std::chrono::milliseconds(playedMs > 0 ? playedMs : 0);
    playEventId_ = record.playEventId;
    launch_ = launch;
    watching_ = true;
  }
  wake();
}

bool PlayingGameWatcher::awaitPlay() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (watching_) return true;
    }
    if (isStopRequested()) return false;
    waitFor(kTickMs);
  }
}

int32_t PlayingGameWatcher::run() {
  // A launch that failed after this thread started stops it before any play is its own.
  if (!awaitPlay()) return 0;
  if (library_.isPlayingProcessRunning(launch_)) {
    for (;;) {
      waitFor(kTickMs);
      if (isStopRequested()) break;
      bringToFront();
      if (!library_.isPlayingProcessRunning(launch_)) break;
    }
  }
  endPlay();
  return 0;
}

void PlayingGameWatcher::internallyHandleCrash() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!watching_) return;
  }
  OLOG_FAILURE(&LOG_MAIN, "The watcher of game [%s] crashed; its play ends here", &row_.game);
  endPlay();
}

void PlayingGameWatcher::endPlay() {
  // A monotonic clock: a change of the wall clock while playing is no play time.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_);
  int64_t measured = seconds.count() > 0 ? seconds.count() : 0;
  if (playEventId_ > 0) endGameEvent(playEventId_, measured);
  uint64_t played = playTime_ + static_cast<uint64_t>(measured);
  // The record goes first: once the row says ready, the next play finds nothing running.
  library_.releasePlayingProcess(launch_);
  library_.store().endPlay(row_, static_cast<int64_t>(played));
}

void PlayingGameWatcher::bringToFront() {
  if (flags_ == 0 || window_) return;
  // The game's window may belong to any process of its tree: a launcher's game has its own.
  auto pids = library_.playingProcesses(launch_);
  if (pids.empty()) return;
  window_ = OWindow::findForProcesses(pids);
  if (!window_) return;
  if (flags_ & LAUNCH_SET_FOREGROUND) {
    OLOG(nullptr, "Found what is assumed to be the game window, setting foreground now");
    window_->setForeground();
  }
  if (flags_ & LAUNCH_RESTORE_IF_MINIMIZED) {
    OLOG(nullptr, "Window is minimized, attempting to 'restore' it from iconic mode");
    if (window_->isIconic()) window_->restore();
  }
}

}  // namespace Ludor

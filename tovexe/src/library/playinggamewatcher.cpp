#include "tovexe/src/library/playinggamewatcher.h"

#include <chrono>

#include "corelib/ologger.h"
#include "platformlib/osystem.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorlaunch.h"

namespace Ludor {

namespace {

// Seconds the play has run already when its watcher begins.
std::chrono::seconds playedSoFar(const PlayRecord& record) {
  int64_t now = static_cast<int64_t>(OSystem::getLocalFileTime());
  return std::chrono::seconds(now > record.startedAt ? now - record.startedAt : 0);
}

}  // namespace

PlayingGameWatcher::PlayingGameWatcher(GameLibrary& library, const GameRow& row, const PlayRecord& record,
                                       uint32_t flags, uint64_t launch)
    : OThread(OString(u"Ludor:PlayingGameWatcher")),
      library_(library),
      row_(row),
      playTime_(static_cast<uint64_t>(record.timePlayed)),
      startTime_(std::chrono::steady_clock::now() - playedSoFar(record)),
      playEventId_(record.playEventId),
      flags_(flags),
      launch_(launch) {}

PlayingGameWatcher::~PlayingGameWatcher() = default;

int32_t PlayingGameWatcher::run() {
  if (library_.isPlayingProcessRunning(launch_)) {
    for (;;) {
      waitFor(kTickMs);
      if (isStopRequested()) break;
      bringToFront();
      if (!library_.isPlayingProcessRunning(launch_)) break;
    }
  }
  if (playEventId_ > 0) endGameEvent(playEventId_);
  // A monotonic clock: a change of the wall clock while playing is no play time.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_);
  uint64_t played = playTime_ + static_cast<uint64_t>(seconds.count());
  // The record goes first: once the row says ready, the next play finds nothing running.
  library_.releasePlayingProcess(launch_);
  library_.store().endPlay(row_, static_cast<int64_t>(played));
  return 0;
}

void PlayingGameWatcher::bringToFront() {
  if (flags_ == 0 || window_) return;
  pid_t pid = library_.playingProcessId(launch_);
  if (pid <= 0) return;
  window_ = OWindow::findForProcess(pid);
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

#include "tovexe/src/library/playinggamewatcher.h"

#include <chrono>

#include "corelib/ologger.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludorlaunch.h"

namespace Ludor {

namespace {

constexpr OString kOk{u"Ok"};
// A game uninstalled while it ran stays "removed": only a playing row becomes ready again.
constexpr OString kEndPlay{
    u"UPDATE games SET time_played = ?, game_status = CASE WHEN game_status = ? THEN ? ELSE game_status END "
    u"WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};

}  // namespace

PlayingGameWatcher::PlayingGameWatcher(const OString* game, const OString* user, const OString* channel,
                                       uint64_t playTime, uint32_t flags, uint64_t launch)
    : OThread(OString(u"Ludor:PlayingGameWatcher")),
      game_(game),
      user_(user),
      channel_(channel),
      playTime_(playTime),
      startTime_(std::chrono::steady_clock::now()),
      playEventId_(addGameEvent(EVENT_PLAY, PLAY_EVENT_OK, &FAILURE_CODE_NONE, &kOk, game, user, channel)),
      flags_(flags),
      launch_(launch) {}

PlayingGameWatcher::~PlayingGameWatcher() {
  requestStop();
  join();
}

int32_t PlayingGameWatcher::run() {
  if (isPlayingProcessRunning(launch_)) {
    for (;;) {
      waitFor(kTickMs);
      if (isStopRequested()) break;
      bringToFront();
      if (!isPlayingProcessRunning(launch_)) break;
    }
  }
  endGameEvent(playEventId_);
  // A monotonic clock: a change of the wall clock while playing is no play time.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - startTime_);
  uint64_t played = playTime_ + static_cast<uint64_t>(seconds.count());
  if (Database* db = gamesDatabase()) {
    db->execute(&kEndPlay, {static_cast<int64_t>(played), &GAME_STATUS_PLAYING, &GAME_STATUS_READY, &game_, &user_,
                            &channel_});
  }
  releasePlayingProcess(launch_);
  return 0;
}

void PlayingGameWatcher::bringToFront() {
  if (flags_ == 0 || window_) return;
  pid_t pid = playingProcessId(launch_);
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

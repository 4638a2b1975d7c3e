// Download requests of the game library: starting, resuming and cancelling a
// game's download, and the library's list of download threads.
#include <algorithm>
#include <chrono>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "tovexe/src/library/gamedownloadthread.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

constexpr OString kStarted{u"started"};
constexpr OString kInvalidRequest{u"Invalid Request"};
constexpr OString kNotAdded{u"Game failed to be added to the DB"};
constexpr OString kInitialised{u"Download Thread initialised"};
constexpr OString kAlreadyInstalled{u"Already Installed"};
constexpr OString kAlreadyDownloading{u"Already Downloading"};
constexpr OString kAlreadyInstalling{u"Already Installing"};
constexpr OString kInvalidInDatabase{u"Game is invalid in the database"};
constexpr OString kThreadsNotStarted{u"Download failed because threads could not be started: %s"};
constexpr OString kEventCode{u"event_code"};
constexpr OString kFailed{u"failed"};

void downloadEvent(int32_t code, const OString* message, const OString* game, const OString* user,
                   const OString* channel) {
  addGameEvent(EVENT_DOWNLOAD, code, &FAILURE_CODE_NONE, message, game, user, channel);
}

}  // namespace

// Lists and starts a download thread, unless the game has one already: two
// threads would write the same folders.
bool GameLibrary::startThread(std::unique_ptr<OJSon> request, const OString* user, const OString* game,
                              const OString* channel, const OString* sku) {
  // Without its manager nothing reaps ended downloads or retries their starts: tried again here, and meanwhile
  // this request reaps.
  if (!startDownloadManager()) reapFinishedThreads();
  auto url = request ? request->getString(&REQUEST_URL) : nullptr;
  auto thread = OThread::make<GameDownloadThread>(*this, std::move(request), user, game, channel, sku);
  OStatus started;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    if (findDownloadThread(user, game, channel) != nullptr) return false;
    started = thread->start();
    if (started) {
      downloads_.push_back(std::move(thread));
      return true;
    }
  }
  // It never ran, so it is not listed: a play or the retry starts the game again.
  threadsNotStarted(user, game, channel, url.get(), started.message());
  return false;
}

void GameLibrary::threadsNotStarted(const OString* user, const OString* game, const OString* channel,
                                    const OString* url, const std::string& cause) {
  bool known = false;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    auto now = std::chrono::steady_clock::now();
    for (PendingStart& pending : pendingStarts_) {
      if (pending.user == *user && pending.game == *game && pending.channel == *channel) {
        // Tried again and still none: the next try waits longer (up to a minute), and says nothing new.
        known = true;
        pending.attempts = std::min(pending.attempts + 1, 6);
        pending.notBefore = now + std::chrono::seconds(1LL << pending.attempts);
        break;
      }
    }
    if (!known) {
      pendingStarts_.push_back({*user, *game, *channel, url != nullptr ? *url : OString(), 0,
                                now + std::chrono::seconds(1)});
    }
  }
  OString text(cause);
  OLOG_FAILURE(&LOG_MAIN, "The download of game [%s] could not start its threads (%s); it is tried again", game, &text);
  if (known) return;
  auto message = OString::format(&kThreadsNotStarted, &text);
  downloadEvent(DOWNLOAD_EVENT_FAILED, message.get(), game, user, channel);
}

void GameLibrary::retryThreadStarts() {
  std::vector<PendingStart> due;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    auto now = std::chrono::steady_clock::now();
    for (const PendingStart& pending : pendingStarts_) {
      if (pending.notBefore <= now) due.push_back(pending);
    }
  }
  auto forget = [&](const PendingStart& start) {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    std::erase_if(pendingStarts_, [&](const PendingStart& p) {
      return p.user == start.user && p.game == start.game && p.channel == start.channel;
    });
  };
  for (PendingStart& start : due) {
    std::lock_guard<std::mutex> decide(requestLock_);
    auto row = store_.find(&start.game, &start.user, &start.channel);
    // Only a game still waiting for its download: one installed, removed or gone is left alone.
    if (!row || (row->state != GAME_STATE_DOWNLOADING && row->state != GAME_STATE_INSTALLING)) {
      forget(start);
      continue;
    }
    if (hasDownloadThread(&row->user, &row->game, &row->channel)) continue;  // a play started it
    OLOG(&LOG_MAIN, "Starting the download of game [%s] again", &start.game);
    resumeRow(*row, start.url.isEmpty() ? nullptr : &start.url);
  }
}

size_t GameLibrary::downloadThreadCount() {
  std::lock_guard<std::mutex> guard(downloadsLock_);
  return downloads_.size();
}

bool GameLibrary::hasDownloadThread(const OString* user, const OString* game, const OString* channel) {
  std::lock_guard<std::mutex> guard(downloadsLock_);
  return findDownloadThread(user, game, channel) != nullptr;
}

GameDownloadThread* GameLibrary::findDownloadThread(const OString* user, const OString* game,
                                                    const OString* channel) {
  if (isMissing(user) || isMissing(game) || isMissing(channel)) return nullptr;
  for (const auto& thread : downloads_) {
    // One that has ended only waits for the manager: it downloads nothing any more.
    if (thread->isFinished()) continue;
    if (thread->gameId() == *game && thread->userId() == *user && thread->channelId() == *channel) {
      return thread.get();
    }
  }
  return nullptr;
}

std::unique_ptr<GameDownloadThread> GameLibrary::takeDownloadThread(const OString* user, const OString* game,
                                                                    const OString* channel) {
  GameDownloadThread* found = findDownloadThread(user, game, channel);
  for (auto it = downloads_.begin(); found != nullptr && it != downloads_.end(); ++it) {
    if (it->get() == found) {
      auto thread = std::move(*it);
      downloads_.erase(it);
      return thread;
    }
  }
  return nullptr;
}

void GameLibrary::showWaits(OJSon* installing, const OString* user, const OString* channel) {
  if (installing == nullptr || isMissing(user) || isMissing(channel) || !installing->hasKey(&ROOT_INSTALLING)) return;
  std::vector<std::pair<OString, GameDownloadThread::Wait>> waits;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    for (const auto& thread : downloads_) {
      if (thread->isFinished() || thread->userId() != *user || thread->channelId() != *channel) continue;
      if (auto wait = thread->waiting()) waits.emplace_back(thread->gameId(), std::move(*wait));
    }
  }
  // The events cannot say it: they are written to the same database that refuses the state.
  for (const auto& [game, wait] : waits) {
    bool shown = false;
    installing->selectKey(&ROOT_INSTALLING);
    for (uint32_t i = 0, n = installing->size(); i < n && !shown; ++i) {
      if (!installing->selectIndex(static_cast<int>(i))) continue;
      auto code = installing->getString(&MEMBER_GAME_CODE);
      if (code && *code == game) {
        installing->setString(&MEMBER_MESSAGE, &wait.reason);
        installing->setInt64(&kEventCode, DOWNLOAD_EVENT_PROGRESS);
        shown = true;
      }
      installing->selectParent();
    }
    installing->selectParent();
    if (shown) continue;
    OJSon row;
    row.setString(&MEMBER_GAME_CODE, &game);
    // As the statuses read from the table show it.
    row.setString(&MEMBER_STATUS, wait.status.equalsIgnoreCase(&GAME_STATUS_REMOVED) ? &kFailed : &wait.status);
    row.setString(&MEMBER_MESSAGE, &wait.reason);
    row.setInt64(&kEventCode, DOWNLOAD_EVENT_PROGRESS);
    installing->putDocument(&ROOT_INSTALLING, &row);
  }
}

void GameLibrary::reapFinishedThreads() {
  std::vector<std::unique_ptr<GameDownloadThread>> finished;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    for (auto it = downloads_.begin(); it != downloads_.end();) {
      if ((*it)->isFinished() && (*it)->isDone()) {
        finished.push_back(std::move(*it));
        it = downloads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Deleting waits for the manifest download and the installer: never under the lock.
  finished.clear();
}

bool GameLibrary::resumeIfOrphaned(const OString* user, const OString* game, const OString* channel,
                                   const OJSon* request) {
  std::lock_guard<std::mutex> decide(requestLock_);
  auto row = store_.find(game, user, channel);
  return !row || resumeOrphanedRow(*row, request);
}

bool GameLibrary::resumeOrphanedRow(GameRow& row, const OJSon* request) {
  // A row left "downloading" or "installing" by a thread that is gone (it
  // ended without recording how, or the run ended): the play resumes it as
  // the next start would. Paused rows wait for their own resume.
  if (row.state != GAME_STATE_DOWNLOADING && row.state != GAME_STATE_INSTALLING) return true;
  if (hasDownloadThread(&row.user, &row.game, &row.channel)) return true;
  OLOG(&LOG_MAIN, "Game [%s] says %s with no download running; resuming it", &row.game, &row.status);
  auto url = request != nullptr ? request->getString(&REQUEST_URL) : nullptr;
  return resumeRow(row, url.get());
}

DownloadAnswer GameLibrary::startDownload(std::unique_ptr<OJSon>& request, const OString* user, const OString* game,
                                          const OString* channel) {
  downloadEvent(DOWNLOAD_EVENT_RECEIVED, &kStarted, game, user, channel);
  if (!store_.isOpen()) return DownloadAnswer::None;
  if (!request || isMissing(user) || isMissing(game) || isMissing(channel)) {
    downloadEvent(DOWNLOAD_EVENT_FAILED, &kInvalidRequest, game, user, channel);
    return DownloadAnswer::Failed;
  }
  // The id names the game's folder: nothing is written for one that cannot.
  if (!isSafeGameId(game)) {
    OLOG_FAILURE(&LOG_MAIN, "Refusing the download of game [%s]: its id cannot name a folder",
                 game ? OLogText::clip(*game) : OString());
    downloadEvent(DOWNLOAD_EVENT_FAILED, &kInvalidRequest, game, user, channel);
    return DownloadAnswer::Failed;
  }

  // The row says "downloading" already; the thread's own events follow this one.
  auto begin = [&] {
    auto sku = request->getString(&REQUEST_SKU_ID);
    downloadEvent(DOWNLOAD_EVENT_PROGRESS, &kInitialised, game, user, channel);
    startThread(std::move(request), user, game, channel, sku.get());
    return DownloadAnswer::Success;
  };
  std::lock_guard<std::mutex> decide(requestLock_);
  auto row = store_.find(game, user, channel);
  if (!row) {
    if (store_.insertDownloading(request.get(), game, user, channel) != InsertResult::Inserted) {
      downloadEvent(DOWNLOAD_EVENT_FAILED, &kNotAdded, game, user, channel);
      return DownloadAnswer::Failed;
    }
    return begin();
  }

  switch (row->state) {
    case GAME_STATE_READY:
    case GAME_STATE_PLAYING:
    case GAME_STATE_UNINSTALLING:
      downloadEvent(DOWNLOAD_EVENT_INSTALLED, &kAlreadyInstalled, game, user, channel);
      return DownloadAnswer::AlreadyInstalled;
    case GAME_STATE_DOWNLOADING:
    case GAME_STATE_DOWNLOAD_PAUSED_BY_SERVICE:
    case GAME_STATE_DOWNLOAD_PAUSED_BY_USER:
      resumeOrphanedRow(*row, request.get());
      downloadEvent(DOWNLOAD_EVENT_IN_PROGRESS, &kAlreadyDownloading, game, user, channel);
      return DownloadAnswer::AlreadyDownloading;
    case GAME_STATE_INSTALLING:
    case GAME_STATE_INSTALL_PAUSED_BY_SERVICE:
    case GAME_STATE_INSTALL_PAUSED_BY_USER:
      resumeOrphanedRow(*row, request.get());
      downloadEvent(DOWNLOAD_EVENT_IN_PROGRESS, &kAlreadyInstalling, game, user, channel);
      return DownloadAnswer::AlreadyInstalling;
    case GAME_STATE_REMOVED: {
      // The removed row's earlier download has not ended yet.
      if (hasDownloadThread(user, game, channel)) {
        downloadEvent(DOWNLOAD_EVENT_IN_PROGRESS, &kAlreadyDownloading, game, user, channel);
        return DownloadAnswer::AlreadyDownloading;
      }
      // The row says "downloading" from this answer on, not only once the thread has begun.
      if (!store_.startDownloading(*row, request.get())) {
        downloadEvent(DOWNLOAD_EVENT_FAILED, &kNotAdded, game, user, channel);
        return DownloadAnswer::Failed;
      }
      return begin();
    }
    default:
      downloadEvent(DOWNLOAD_EVENT_FAILED, &kInvalidInDatabase, game, user, channel);
      return DownloadAnswer::BadState;
  }
}

bool GameLibrary::resumeDownload(const OString* user, const OString* game, const OString* channel) {
  std::lock_guard<std::mutex> decide(requestLock_);
  auto row = store_.find(game, user, channel);
  return row && resumeRow(*row, nullptr);
}

bool GameLibrary::resumeRow(GameRow& row, const OString* requestUrl) {
  auto progress = row.downloadState ? OJSon::parse(&*row.downloadState) : nullptr;
  auto url = progress ? progress->getString(&REQUEST_URL) : nullptr;
  // A row that kept no URL takes the one the play brought.
  if (isMissing(url.get()) && !isMissing(requestUrl)) url = OString::clone(requestUrl);
  if (isMissing(url.get()) || !row.skuId || row.skuId->isEmpty()) {
    failGame(row);
    return false;
  }
  if (hasDownloadThread(&row.user, &row.game, &row.channel)) return true;  // resumed already
  // A row another writer moved is not resumed; one the database will not
  // change yet is: its thread records the move, waiting until it can.
  if (!store_.startDownloading(row) && (!GamesStore::isUnfinished(row.state) || store_.check(row) != RowCheck::kHolds)) {
    return false;
  }
  auto request = OJSon::createObject();
  request->setString(&REQUEST_URL, url.get());
  startThread(std::move(request), &row.user, &row.game, &row.channel, &*row.skuId);
  return true;
}

bool GameLibrary::cancelDownload(const OString* user, const OString* game, const OString* channel) {
  return deleteGame(game, user, channel);
}

void GameLibrary::resumeUnfinishedDownloads() {
  for (const GameRow& row : store_.rowsInStates({GAME_STATE_INSTALLING, GAME_STATE_DOWNLOADING})) {
    resumeDownload(&row.user, &row.game, &row.channel);
  }
}

void GameLibrary::stopDownloadThreads() {
  std::vector<std::unique_ptr<GameDownloadThread>> all;
  {
    std::lock_guard<std::mutex> guard(downloadsLock_);
    all.swap(downloads_);
  }
  for (auto& thread : all) thread->stopDownload();
  all.clear();
}

}  // namespace Ludor

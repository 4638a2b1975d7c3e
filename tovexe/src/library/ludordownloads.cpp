#include "tovexe/src/library/ludordownloads.h"

#include "corelib/ologger.h"
#include "tovexe/src/library/gamedownloadthread.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludoruninstall.h"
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
constexpr OString kUnfinished{
    u"SELECT game_id, game_user_id, channel_id FROM games WHERE game_status = ? OR game_status = ?"};
constexpr OString kData{u"data"};
constexpr OString kEmptyObject{u"{}"};

void downloadEvent(int32_t code, const OString* message, const OString* game, const OString* user,
                   const OString* channel) {
  addGameEvent(EVENT_DOWNLOAD, code, &FAILURE_CODE_NONE, message, game, user, channel);
}

std::unique_ptr<OJSon> answer(std::unique_ptr<OJSon> document, const OString* word) {
  document->setString(&MEMBER_STATUS, word);
  return document;
}

// Lists and starts a download thread, unless the game has one already: two
// threads would write the same folders.
bool startThread(std::unique_ptr<OJSon> request, const OString* user, const OString* game, const OString* channel,
                 const OString* sku) {
  auto thread = std::make_unique<GameDownloadThread>(std::move(request), user, game, channel, sku);
  DownloadThreadList& list = downloadThreads();
  std::lock_guard<std::mutex> guard(list.lock);
  if (findDownloadThread(user, game, channel) != nullptr) return false;
  list.threads.push_back(std::move(thread));
  list.threads.back()->start();
  return true;
}

bool isAnyOf(const OString* state, std::initializer_list<const OString*> names) {
  for (const OString* name : names) {
    if (state->equalsIgnoreCase(name)) return true;
  }
  return false;
}

}  // namespace

DownloadThreadList& downloadThreads() {
  static auto* list = new DownloadThreadList;
  return *list;
}

size_t downloadThreadCount() {
  DownloadThreadList& list = downloadThreads();
  std::lock_guard<std::mutex> guard(list.lock);
  return list.threads.size();
}

GameDownloadThread* findDownloadThread(const OString* user, const OString* game, const OString* channel) {
  if (isMissing(user) || isMissing(game) || isMissing(channel)) return nullptr;
  for (const auto& thread : downloadThreads().threads) {
    // One that has ended only waits for the manager: it downloads nothing any more.
    if (thread->isFinished()) continue;
    if (thread->gameId() == *game && thread->userId() == *user && thread->channelId() == *channel) {
      return thread.get();
    }
  }
  return nullptr;
}

std::unique_ptr<OJSon> startDownload(std::unique_ptr<OJSon> request, const OString* user, const OString* game,
                                     const OString* channel) {
  downloadEvent(DOWNLOAD_EVENT_RECEIVED, &kStarted, game, user, channel);
  auto document = OJSon::parse(&kEmptyObject);
  if (gamesDatabase() == nullptr) return document;
  if (!request || isMissing(user) || isMissing(game) || isMissing(channel)) {
    downloadEvent(DOWNLOAD_EVENT_FAILED, &kInvalidRequest, game, user, channel);
    return answer(std::move(document), &STATUS_WORD_FAILED);
  }
  // The id names the game's folder: nothing is written for one that cannot.
  if (!isSafeGameId(game)) {
    OLOG(&LOG_MAIN, "Refusing the download of game [%s]: its id cannot name a folder", game);
    downloadEvent(DOWNLOAD_EVENT_FAILED, &kInvalidRequest, game, user, channel);
    return answer(std::move(document), &STATUS_WORD_FAILED);
  }

  if (!gameExists(game, user, channel)) {
    if (!insertGame(request.get(), game, user, &GAME_STATUS_DOWNLOADING, channel)) {
      downloadEvent(DOWNLOAD_EVENT_FAILED, &kNotAdded, game, user, channel);
      return answer(std::move(document), &STATUS_WORD_FAILED);
    }
    auto sku = request->getString(&REQUEST_SKU_ID);
    // Written first: the thread's own events follow it.
    downloadEvent(DOWNLOAD_EVENT_PROGRESS, &kInitialised, game, user, channel);
    startThread(std::move(request), user, game, channel, sku.get());
    return answer(std::move(document), &STATUS_WORD_SUCCESS);
  }

  auto row = selectGameColumn(game, &COLUMN_GAME_STATUS, user, channel);
  auto state = firstRowText(row.get(), &ROOT_GAMES, &COLUMN_GAME_STATUS);
  if (!state) return document;
  if (isAnyOf(state.get(), {&GAME_STATUS_READY, &GAME_STATUS_PLAYING, &GAME_STATUS_UNINSTALLING})) {
    downloadEvent(DOWNLOAD_EVENT_INSTALLED, &kAlreadyInstalled, game, user, channel);
    return answer(std::move(document), &DOWNLOAD_ANSWER_ALREADY_INSTALLED);
  }
  if (isAnyOf(state.get(), {&GAME_STATUS_DOWNLOADING, &GAME_STATUS_DOWNLOAD_PAUSED_BY_SERVICE,
                            &GAME_STATUS_DOWNLOAD_PAUSED_BY_USER})) {
    downloadEvent(DOWNLOAD_EVENT_IN_PROGRESS, &kAlreadyDownloading, game, user, channel);
    return answer(std::move(document), &DOWNLOAD_ANSWER_ALREADY_DOWNLOADING);
  }
  if (isAnyOf(state.get(), {&GAME_STATUS_INSTALLING, &GAME_STATUS_INSTALL_PAUSED_BY_SERVICE,
                            &GAME_STATUS_INSTALL_PAUSED_BY_USER})) {
    downloadEvent(DOWNLOAD_EVENT_IN_PROGRESS, &kAlreadyInstalling, game, user, channel);
    return answer(std::move(document), &DOWNLOAD_ANSWER_ALREADY_INSTALLING);
  }
  if (state->equalsIgnoreCase(&GAME_STATUS_REMOVED)) {
    auto sku = request->getString(&REQUEST_SKU_ID);
    downloadEvent(DOWNLOAD_EVENT_PROGRESS, &kInitialised, game, user, channel);
    if (!startThread(std::move(request), user, game, channel, sku.get())) {
      // The removed row's earlier download has not ended yet.
      downloadEvent(DOWNLOAD_EVENT_IN_PROGRESS, &kAlreadyDownloading, game, user, channel);
      return answer(std::move(document), &DOWNLOAD_ANSWER_ALREADY_DOWNLOADING);
    }
    return answer(std::move(document), &STATUS_WORD_SUCCESS);
  }
  downloadEvent(DOWNLOAD_EVENT_FAILED, &kInvalidInDatabase, game, user, channel);
  return answer(std::move(document), &DOWNLOAD_ANSWER_BAD_STATE);
}

bool resumeDownload(const OString* user, const OString* game, const OString* channel) {
  if (gamesDatabase() == nullptr || isMissing(user) || isMissing(game) || isMissing(channel)) {
    failGame(game, user, channel);
    return false;
  }
  auto progress = getDownloadStateJson(user, game, channel);
  auto url = progress ? progress->getString(&REQUEST_URL) : nullptr;
  auto row = selectGameColumn(game, &COLUMN_SKU_ID, user, channel);
  auto sku = firstRowText(row.get(), &ROOT_GAMES, &COLUMN_SKU_ID);
  if (isMissing(url.get()) || isMissing(sku.get())) {
    failGame(game, user, channel);
    return false;
  }
  auto request = OJSon::createObject();
  request->setString(&REQUEST_URL, url.get());
  setGameText(game, &COLUMN_GAME_STATUS, &GAME_STATUS_DOWNLOADING, user, channel);
  // A game whose download still runs is resumed already.
  startThread(std::move(request), user, game, channel, sku.get());
  return true;
}

bool cancelDownload(const OString* user, const OString* game, const OString* channel) {
  std::unique_ptr<GameDownloadThread> thread;
  {
    DownloadThreadList& list = downloadThreads();
    std::lock_guard<std::mutex> guard(list.lock);
    if (GameDownloadThread* found = findDownloadThread(user, game, channel)) {
      for (auto it = list.threads.begin(); it != list.threads.end(); ++it) {
        if (it->get() == found) {
          thread = std::move(*it);
          list.threads.erase(it);
          break;
        }
      }
    }
  }
  if (thread) {
    thread->setDone();
    thread->pauseDownload();
    OThread::stopAndDelete(thread);
  }
  return deleteGame(game, user, channel);
}

void resumeUnfinishedDownloads() {
  Database* db = gamesDatabase();
  if (db == nullptr) return;
  auto rows = db->executeForJson(&kUnfinished, {&GAME_STATUS_INSTALLING, &GAME_STATUS_DOWNLOADING}, &kData);
  if (!rows->selectKey(&kData)) return;
  for (uint32_t i = 0, n = rows->size(); i < n; ++i) {
    if (!rows->selectIndex(static_cast<int>(i))) continue;
    auto game = rows->getString(&COLUMN_GAME_ID);
    auto user = rows->getString(&COLUMN_GAME_USER_ID);
    auto channel = rows->getString(&COLUMN_CHANNEL_ID);
    rows->selectParent();
    resumeDownload(user.get(), game.get(), channel.get());
  }
}

void stopDownloadThreads() {
  std::vector<std::unique_ptr<GameDownloadThread>> all;
  {
    DownloadThreadList& list = downloadThreads();
    std::lock_guard<std::mutex> guard(list.lock);
    all.swap(list.threads);
  }
  for (auto& thread : all) thread->stopDownload();
  all.clear();
}

}  // namespace Ludor

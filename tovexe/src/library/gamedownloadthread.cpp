#include "tovexe/src/library/gamedownloadthread.h"

#include <algorithm>
#include <cerrno>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "corelib/ostringoutputstream.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "platformlib/ofileinfo.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/ofilesync.h"
#include "platformlib/oprivatefile.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/library/ludorregistry.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

using ManifestDownloaderLib::OFileInstaller;
using ManifestDownloaderLib::OGameManifestDownload;

constexpr OString kThreadStarting{u"Download Thread starting"};
constexpr OString kPreparedInfo{u"Download Thread Prepeared Download Info"};
constexpr OString kStartingDownload{u"Download Thread Starting the download"};
constexpr OString kInstallStarted{u"Install Started"};
constexpr OString kInstallCompleted{u"Install Completed"};
constexpr OString kDownloadCompleted{u"Download Completed"};
constexpr OString kNoRow{u"Download failed because the game does not exist in the database"};
constexpr OString kNoDownloader{u"Download failed because the OGameManifestDownloader object could not be created"};
constexpr OString kDownloadFailed{u"Download failed with message [%s]"};
constexpr OString kFolderNotPrivate{
    u"Download failed because its folder [%s] could not be kept to this service's account"};
constexpr OString kExtractionFailed{u"Install Failed during extraction"};
constexpr OString kExtractionFailedWith{u"Install Failed during extraction [%s]"};
constexpr OString kFinalStepsFailed{u"Install Failed During final steps"};
constexpr OString kPaused{u"Download Paused"};
constexpr OString kWaitingToRecord{
    u"Waiting to record the state of the game: the database refused it; it is tried again"};
// Between two tries to record a failure the disk or the database refused.
constexpr int64_t kRecordRetryMs = 1000;
// Between two tries to record a state: growing, so a disk that stays full is
// not hammered, and bounded, so the game moves on soon after it has room.
constexpr int64_t kStateRetryFirstMs = 500;
constexpr int64_t kStateRetryMostMs = 8000;

constexpr OString kNoSubFolder{u""};
constexpr OString kGameFolder{u"/game"};
constexpr OString kSlash{u"/"};
// done of total as a whole percentage, cut toward zero; 0 while either is 0.
int64_t percentOf(uint64_t done, uint64_t total) {
  if (done == 0 || total == 0) return 0;
  return static_cast<int64_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

}  // namespace

GameDownloadThread::GameDownloadThread(GameLibrary& library, std::unique_ptr<OJSon> request, const OString* user, const OString* game,
                                       const OString* channel, const OString* sku)
    : OThread(OString(u"Ludor:GameDownloadThread")),
      library_(library),
      request_(std::move(request)),
      game_(game),
      user_(user),
      channel_(channel),
      sku_(sku) {}

GameDownloadThread::~GameDownloadThread() {
  // Deleting the manifest download stops it and its installer.
  download_.reset();
}

bool GameDownloadThread::event(int32_t code, const OString* message) {
  // Checked and written under one lock: a pause between the thread's last stop
  // check and its event would otherwise leave an event after "Download Paused".
  std::lock_guard<std::mutex> guard(eventLock_);
  if (eventsClosed_) return true;
  keptEvents_.push_back({code, message != nullptr ? std::optional<OString>(*message) : std::nullopt});
  return writeKeptEvents();
}

bool GameDownloadThread::writeKeptEvents() {
  if (eventsClosed_) return true;
  size_t written = 0;
  for (const KeptEvent& kept : keptEvents_) {
    if (addGameEvent(EVENT_DOWNLOAD, kept.code, &FAILURE_CODE_NONE, kept.message ? &*kept.message : nullptr, &game_,
                     &user_, &channel_) == 0) {
      break;
    }
    ++written;
  }
  keptEvents_.erase(keptEvents_.begin(), keptEvents_.begin() + static_cast<std::ptrdiff_t>(written));
  return keptEvents_.empty();
}

bool GameDownloadThread::changeWithEvents(const std::function<bool(const GamesStore::Alongside&)>& change,
                                          EventList events) {
  // The events' lock before the connection's, as event() and a pause take them.
  std::lock_guard<std::mutex> guard(eventLock_);
  bool changed = change([&](Database* db) {
    if (eventsClosed_) return true;
    for (const KeptEvent& kept : keptEvents_) {
      if (addGameEventOn(db, EVENT_DOWNLOAD, kept.code, &FAILURE_CODE_NONE, kept.message ? &*kept.message : nullptr,
                         &game_, &user_, &channel_) == 0) {
        return false;
      }
    }
    for (const auto& [code, message] : events) {
      if (addGameEventOn(db, EVENT_DOWNLOAD, code, &FAILURE_CODE_NONE, message, &game_, &user_, &channel_) == 0) {
        return false;
      }
    }
    return true;
  });
  if (changed) keptEvents_.clear();
  return changed;
}

void GameDownloadThread::fail(const OString* message) {
  // The installer works while the files download: it ends before the game's folders go.
  if (download_) download_->installer()->stop();
  // What was installed goes before the failure is recorded: on a disk it filled, that room lets the record be written.
  if (installFolderMade_ && OFileManager::doesFolderExist(&installFolder_)) OFileManager::deleteFolder(&installFolder_);
  {
    // Kept behind any event refused before it; written with them in the tries below.
    std::lock_guard<std::mutex> guard(eventLock_);
    if (message != nullptr && !eventsClosed_) keptEvents_.push_back({DOWNLOAD_EVENT_FAILED, *message});
  }
  // The row first, then the events; each is tried again until written, so a
  // full disk or a locked database cannot leave the game "downloading" with
  // no thread. A stop ends the tries: the row is then resumed at the next start.
  bool rowFailed = false, eventsWritten = false;
  for (bool first = true;; first = false) {
    // Only the row as this thread left it is failed; one changed since is someone else's.
    if (!rowFailed) rowFailed = library_.failGame(row_);
    if (!eventsWritten) {
      std::lock_guard<std::mutex> guard(eventLock_);
      eventsWritten = writeKeptEvents();
    }
    if (rowFailed && eventsWritten) break;
    if (first) OLOG_FAILURE(&LOG_MAIN, "The failure of game [%s] could not be recorded; trying again", &game_);
    waitFor(kRecordRetryMs);
    if (isStopRequested()) return;
  }
  // A removed game more: the channel's history keeps only its newest.
  library_.pruneHistory(&channel_);
  setDone();
}

bool GameDownloadThread::readRow() {
  auto row = library_.store().find(&game_, &user_, &channel_);
  if (!row) return false;
  row_ = std::move(*row);
  return true;
}

bool GameDownloadThread::rowHolds() {
  if (rowLost_) return false;
  // A row the thread can no longer move (another writer finished or removed
  // it first, or it is gone) is someone else's; an unreadable table is not a
  // change, only a database that does not answer yet.
  bool movable = GamesStore::isUnfinished(row_.state) || row_.state == GAME_STATE_REMOVED;
  if (movable && library_.store().check(row_) != RowCheck::kChanged) return true;
  rowLost_ = true;
  OLOG(&LOG_MAIN, "Download of game [%s] ends: its row changed while it ran", &game_);
  return false;
}

bool GameDownloadThread::written(bool changed) {
  if (changed || !rowHolds()) return changed;
  if (!progressUnrecorded_) {
    progressUnrecorded_ = true;
    OLOG_FAILURE(&LOG_MAIN, "The progress of game [%s] could not be recorded", &game_);
  }
  return false;
}

bool GameDownloadThread::recorded(const std::function<bool()>& change) {
  if (change()) return true;
  if (!rowHolds()) return false;
  // The files stay as they are: the next try, or the next start from the row's last state, goes on from them.
  OLOG_FAILURE(&LOG_MAIN, "The state of game [%s] could not be recorded; it stays %s and the change is tried again", &game_,
               &row_.status);
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    waiting_ = Wait{row_.status, kWaitingToRecord};
  }
  bool done = false;
  int tries = 1;
  for (int64_t waitMs = kStateRetryFirstMs;; waitMs = std::min(waitMs * 2, kStateRetryMostMs)) {
    waitFor(waitMs);
    // A stop or an uninstall ends the wait at once; the row keeps its last state.
    if (isStopRequested()) break;
    ++tries;
    if ((done = change()) || !rowHolds()) break;
  }
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    waiting_.reset();
  }
  if (done) OLOG(&LOG_MAIN, "The state of game [%s] was recorded at try %d", &game_, tries);
  return done;
}

std::optional<GameDownloadThread::Wait> GameDownloadThread::waiting() const {
  std::lock_guard<std::mutex> guard(waitLock_);
  return waiting_;
}

bool GameDownloadThread::leaveIfLost() {
  if (!rowLost_) return false;
  stopDownload();
  setDone();
  return true;
}

int32_t GameDownloadThread::run() {
  // A pause may come at any point: after it the thread writes nothing more.
  if (isStopRequested()) return 0;
  bool hasRow = readRow();
  event(DOWNLOAD_EVENT_PROGRESS, &kThreadStarting);
  if (!prepareDownloadInfo()) {
    fail(nullptr);
    return 0;
  }
  if (isStopRequested()) return 0;
  event(DOWNLOAD_EVENT_PROGRESS, &kPreparedInfo);
  if (!hasRow) {
    fail(&kNoRow);
    return 0;
  }
  if (!createDownloader()) {
    fail(&kNoDownloader);
    return 0;
  }
  if (isStopRequested()) return 0;
  event(DOWNLOAD_EVENT_IN_PROGRESS, &kStartingDownload);
  // The row is the thread's before any folder is made: an uninstall that came first wins.
  if (!recorded([&] { return startDownloading(); }) ||
      !recorded([&] { return recordResumeUrl(); })) {
    leaveIfLost();
    return 0;
  }
  OString notPrivate;
  if (!makeDownloadFolderPrivate(&notPrivate)) {
    // Stopped while it waited for a descriptor: the row stays, resumed later.
    if (isStopRequested()) return 0;
    // The record would hold the manifest's URL, token and all, where others may read it.
    auto message = OString::format(&kFolderNotPrivate, &notPrivate);
    fail(message.get());
    return 0;
  }
  download_->prepareFolders(&kNoSubFolder);
  // What an interrupted install left would make this one's moves fail.
  if (OFileManager::doesFolderExist(&installFolder_)) OFileManager::deleteFolder(&installFolder_);
  OFileManager::createFolders(&installFolder_);
  installFolderMade_ = true;
  OFileInstaller* installer = download_->installer();
  installer->setInstallFolder(&installFolder_);
  // The download starts it and hands it each file as it comes in.
  installer->feedFromDownload();
  installer->wakeOnEnd(this);
  {
    std::lock_guard<std::mutex> guard(downloadLock_);
    if (pausing_) return 0;
    // Its end wakes the poll below: the install starts at once.
    download_->wakeOnEnd(this);
    if (OStatus started = download_->start(); !started) {
      // Nothing was fetched: the row stays, and the start is tried again.
      library_.threadsNotStarted(&user_, &game_, &channel_, &manifestUrl_, started.message());
      setDone();
      return 0;
    }
  }

  for (;;) {
    waitFor(kPollMs);
    if (isStopRequested()) return 0;
    OFileDownloadState state;
    bool installFailed = false;
    {
      // A state read before a pause stops the download is the download's own, not the stop's.
      std::lock_guard<std::mutex> guard(downloadLock_);
      if (pausing_) return 0;
      state = download_->getState();
      // An entry that cannot be installed (its cause known: not a feed the download ended) fails the game at
      // once: the rest need not be fetched. The download is stopped here, as a pause would: nobody else stops it
      // from now on.
      OFileInstaller* installer = download_->installer();
      installFailed = state != FILE_DOWNLOAD_COMPLETE && state != FILE_DOWNLOAD_FAILED &&
                      installer->getResult() == OFileInstaller::RESULT_FAILED && !installer->getErrorMessage().isEmpty();
      if (installFailed) pausing_ = true;
    }
    if (installFailed) {
      download_->stop();
      failInstall();
      return 0;
    }
    if (state == FILE_DOWNLOAD_COMPLETE) {
      installDownload();
      return 0;
    }
    if (state == FILE_DOWNLOAD_FAILED) {
      auto reason = download_->getErrorMessage();
      auto message = OString::format(&kDownloadFailed, reason);
      fail(message.get());
      return 0;
    }
    // While it runs only: the download's end (woken at once) goes straight to the install.
    updateDownloadProgress();
    if (leaveIfLost()) return 0;
  }
}

bool GameDownloadThread::makeDownloadFolderPrivate(OString* failed) {
  // The record and the kept manifest hold the manifest's URL, token and all:
  // the folder, and every file and folder made in it, are this account's alone.
  using namespace ManifestDownloaderLib;
  auto gameFolder = getGameFolder(&game_);
  if (gameFolder) OFileManager::createFolders(gameFolder.get());
  // The records first: they lie beside the download folder, out of reach of the game's files.
  OString records = OGameManifestDownload::recordFolderOf(&downloadFolder_);
  records = records.substringInto(0, records.length() - 1);  // no trailing '/': a link in its place is not followed
  for (const OString& folder : {records, downloadFolder_}) {
    OStatus kept = ODescriptorWait::retry([&] { return OPrivateFile::prepareTree(&folder); },
                                          [this](int64_t ms) { return pauseUnlessStopped(ms); }, folder);
    if (kept) continue;
    OLOG_FAILURE(&LOG_MAIN, "The download folder %s of game [%s] could not be kept to this account: %s", &folder,
                 &game_, OString(std::string_view(kept.message())));
    // A folder that could not be made at all (a full disk, a parent missing)
    // holds nothing: the download fails with its own cause when it makes its files.
    if (kept.outOfSpace() || kept.err == ENOENT) continue;
    *failed = folder;
    return false;
  }
  // What an older version left readable (its records lay in the download folder).
  for (const OString* name : {&DETAILS_FILE_NAME, &MANIFEST_FILE_NAME}) {
    OString file(downloadFolder_);
    file.appendChar(u'/');
    file.append(name);
    OPrivateFile::restrict(&file);
  }
  return true;
}

bool GameDownloadThread::prepareDownloadInfo() {
  if (!request_) return false;
  auto url = request_->getString(&REQUEST_URL);
  if (url->isEmpty()) return false;
  manifestUrl_ = *url;
  // Only an id that is one safe folder name gets folders.
  auto folder = getGameFolder(&game_);
  if (!folder) {
    OLOG_FAILURE(&LOG_MAIN, "Refusing to download game [%s]: its id cannot name a folder", OLogText::clip(game_));
    return false;
  }
  downloadFolder_ = *getDownloadFolder(&game_);
  installFolder_ = *folder;
  installFolder_.append(&kGameFolder);
  return true;
}

bool GameDownloadThread::createDownloader() {
  auto installer = OThread::make<OFileInstaller>();
  auto download = OGameManifestDownload::create(&manifestUrl_, &downloadFolder_, &installFolder_, kRangeCount,
                                                std::move(installer), nullptr);
  std::lock_guard<std::mutex> guard(downloadLock_);
  download_ = std::move(download);
  return download_ != nullptr;
}

bool GameDownloadThread::recordResumeUrl() {
  // Before anything is downloaded: a stop at any moment leaves the row resumable.
  auto record = OJSon::createObject();
  record->setString(&REQUEST_URL, &manifestUrl_);
  OStringOutputStream text;
  record->write(&text);
  return library_.store().setDownloadState(row_, text.text.get());
}

void GameDownloadThread::updateDownloadProgress() {
  int64_t percent = percentOf(download_->getDownloadedBytes(), download_->getTotalSize());
  if (!written(library_.store().setDownloadProgress(row_, percent))) return;
  auto streams = download_->getStreamsJson();
  if (!streams) return;
  // The log shows the URL without its query; the row keeps it whole.
  OString shownUrl = OLogText::url(manifestUrl_);
  streams->setString(&REQUEST_URL, &shownUrl);
  OStringOutputStream shown;
  streams->write(&shown);
  OLOG_AT(&LOG_SERVICE, "Ludor::GameDownloadThread::updateDownloadProgress", "%s", shown.text);
  // The URL is what a resumed download starts again from.
  streams->setString(&REQUEST_URL, &manifestUrl_);
  OStringOutputStream text;
  streams->write(&text);
  written(library_.store().setDownloadState(row_, text.text.get()));
}

bool GameDownloadThread::installDownload() {
  // Every write after the last byte is a synced one that the page waits behind: the move to "installing" sets
  // the download's 100 % itself, and the move to "ready" the install's.
  if (!recorded([&] { return markInstalling(); })) {
    leaveIfLost();
    return false;
  }
  // Started by the download, it may be done already: looked at before any wait. Its end wakes the wait.
  OFileInstaller* installer = download_->installer();
  int64_t shown = 0;
  for (bool first = true;; first = false) {
    if (!first) waitFor(kPollMs);
    if (isStopRequested()) return false;
    int32_t result = installer->getResult();
    if (result == OFileInstaller::RESULT_SUCCESS) break;
    if (result == OFileInstaller::RESULT_FAILED) {
      // An installer stopped by a pause fails; the pause, not the install, decides what becomes of the game.
      if (isStopRequested()) return false;
      failInstall();
      return false;
    }
    // Written when it moved only.
    int64_t percent = percentOf(installer->getDone(), installer->getTotal());
    if (percent != shown && written(library_.store().setInstallProgress(row_, percent))) shown = percent;
    if (leaveIfLost()) return false;
  }
  if (!completeInstall()) {
    // A lost row or a stop while "ready" waited to be recorded is no failure of the install.
    if (!leaveIfLost() && !isStopRequested()) fail(&kFinalStepsFailed);
    return false;
  }
  setDone();
  return true;
}

bool GameDownloadThread::startDownloading() {
  return changeWithEvents([&](const GamesStore::Alongside& alongside) {
    return library_.store().startDownloading(row_, nullptr, alongside);
  }, {});
}

bool GameDownloadThread::markInstalling() {
  return changeWithEvents([&](const GamesStore::Alongside& alongside) {
    return library_.store().markInstalling(row_, alongside);
  }, {{DOWNLOAD_EVENT_PROGRESS, &kInstallStarted}});
}

bool GameDownloadThread::markReady(const OString* installedAt, const OString* launchCommand) {
  // The row is ready with everything a launch needs and its two closing events, or none of them.
  return changeWithEvents(
      [&](const GamesStore::Alongside& alongside) {
        return library_.store().markReady(row_, installedAt, launchCommand, &installFolder_, alongside);
      },
      {{DOWNLOAD_EVENT_INSTALLED, &kInstallCompleted}, {DOWNLOAD_EVENT_PROGRESS, &kDownloadCompleted}});
}

void GameDownloadThread::failInstall() {
  // With the cause when the installer knows it: a full disk says so.
  OString cause = download_->installer()->getErrorMessage();
  auto message = cause.isEmpty() ? nullptr : OString::format(&kExtractionFailedWith, &cause);
  fail(message ? message.get() : &kExtractionFailed);
}

bool GameDownloadThread::completeInstall() {
  using namespace ManifestDownloaderLib;
  // The download's own document (file-details.json, read within its size
  // bound): reading the file again would parse it without one.
  OJSon* manifest = download_->document();
  if (manifest == nullptr) {
    return false;
  }
  OString here(manifest->path());
  if (manifest->selectKey(&MANIFEST_INSTALL) && manifest->selectKey(&MANIFEST_REGISTRY)) {
    applyManifestRegistry(manifest);
  }
  returnCursorTo(manifest, here);
  bool hasAttributes = manifest->selectKey(&MANIFEST_ATTRIBUTES);
  auto launch = hasAttributes ? manifest->getString(&MANIFEST_LAUNCH) : nullptr;
  returnCursorTo(manifest, here);
  if (!hasAttributes) {
    return false;
  }
  OString launchCommand(installFolder_);
  launchCommand.append(&kSlash);
  if (launch && launch->isNotEmpty()) {
    // The program must stay inside the install folder.
    auto relative = normaliseLaunchText(launch.get());
    if (!relative) {
      OLOG_FAILURE(&LOG_MAIN, "Refusing the launch command [%s] of game [%s]: it leaves the install folder",
                   OLogText::clip(*launch), &game_);
      return false;
    }
    launchCommand.append(relative.get());
    // Files come as data (0644), whatever made them: the program is made one.
    OString arguments;
    auto program = getLaunchProgram(&launchCommand, &installFolder_, &arguments);
    if (!program || !OFileInfo::makeExecutable(program.get())) {
      return failFinalSteps(OString::format("Install failed: the launch program [%s] of game [%s] is not a file in [%s]",
                                            OLogText::clip(*launch), &game_, &installFolder_));
    }
  }
  // Never "ready" with a file of the manifest missing.
  OFileInstaller* installer = download_->installer();
  auto files = static_cast<uint64_t>(download_->fileEntries()->size());
  if (files == 0 || installer->getInstalled() != files) {
    return failFinalSteps(OString::format("Install failed: %l of the %l files of game [%s] were installed",
                                          installer->getInstalled(), files, &game_));
  }
  // "ready" only once what was installed is on the disk: one flush of the game's file system.
  if (!OFileSync::syncFileSystem(&installFolder_)) {
    return failFinalSteps(OString::format("Install failed: the files of game [%s] could not be written to the disk",
                                          &game_));
  }

  auto installedAt = OFileManager::getFileCreationTimeText(&installFolder_);
  // One statement with its events: the row is ready with everything a launch needs, or untouched.
  if (!recorded([&] { return markReady(installedAt.get(), &launchCommand); })) return false;
  // Until now a stopped install started again from the downloaded files; they are no longer needed.
  installer->removeInstalledSources();
  return true;
}

bool GameDownloadThread::failFinalSteps(std::unique_ptr<OString> reason) {
  OLOG_FAILURE(&LOG_MAIN, "%s", reason);
  event(DOWNLOAD_EVENT_FAILED, reason.get());
  return false;
}

void GameDownloadThread::applyManifestRegistry(OJSon* registry) { Ludor::applyManifestRegistry(registry, &sku_); }

void GameDownloadThread::pauseDownload() {
  {
    std::lock_guard<std::mutex> guard(eventLock_);
    // The last of the thread's events, behind any it kept.
    if (!eventsClosed_) {
      keptEvents_.push_back({DOWNLOAD_EVENT_PAUSED, kPaused});
      writeKeptEvents();
    }
    eventsClosed_ = true;
    keptEvents_.clear();
  }
  stopDownload();
}

void GameDownloadThread::stopDownload() {
  OGameManifestDownload* download;
  {
    std::lock_guard<std::mutex> guard(downloadLock_);
    // The thread (its row taken from it) and a canceller may both stop it: the
    // download is stopped once, and its thread is joined by one of them only.
    download = pausing_ ? nullptr : download_.get();
    pausing_ = true;
  }
  requestStop();
  // The download object lives until this thread object is deleted. Its installer is asked
  // first: it stops between two blocks it writes, so nothing more reaches the game's folder.
  if (download != nullptr) {
    download->installer()->requestStop();
    download->stop();
  }
}

}  // namespace Ludor

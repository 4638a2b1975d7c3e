#include "tovexe/src/library/gamedownloadthread.h"

#include "corelib/ologger.h"
#include "corelib/ostringoutputstream.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "platformlib/ofileinfo.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/library/ludorregistry.h"
#include "tovexe/src/library/ludoruninstall.h"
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
constexpr OString kInstallNotRecorded{
    u"Install failed because the database could not be updated while completing the download"};
constexpr OString kExtractionFailed{u"Install Failed during extraction"};
constexpr OString kFinalStepsFailed{u"Install Failed During final steps"};
constexpr OString kPaused{u"Download Paused"};

constexpr OString kTempFolder{u"/temp"};
constexpr OString kGameFolder{u"/game"};
constexpr OString kSlash{u"/"};
constexpr OString kSelectRow{
    u"SELECT ID, game_status FROM games WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
// Every write of the thread names the row it started on and the state it left
// there, so an uninstall (or anything else) that changed the row wins.
constexpr OString kOwnRow{
    u" WHERE ID = ? AND game_id = ? AND game_user_id = ? AND channel_id = ? AND game_status = ?"};
constexpr OString kSetStatus{u"UPDATE games SET game_status = ?"};
constexpr OString kSetDownloadProgress{u"UPDATE games SET game_download_progress = ?"};
constexpr OString kSetDownloadState{u"UPDATE games SET op_game_download_state_data = ?"};
constexpr OString kMarkInstalling{u"UPDATE games SET game_status = ?, game_download_progress = ?"};
constexpr OString kInstallProgress{u"UPDATE games SET install_progress = ?"};
constexpr OString kMarkReady{
    u"UPDATE games SET installed_at = ?, launch_command = ?, install_directory = ?, install_progress = ?, "
    u"is_playable = ?, game_status = ?"};

// done of total as a whole percentage, cut toward zero; 0 while either is 0.
int64_t percentOf(uint64_t done, uint64_t total) {
  if (done == 0 || total == 0) return 0;
  return static_cast<int64_t>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
}

}  // namespace

GameDownloadThread::GameDownloadThread(std::unique_ptr<OJSon> request, const OString* user, const OString* game,
                                       const OString* channel, const OString* sku)
    : OThread(OString(u"Ludor:GameDownloadThread")),
      request_(std::move(request)),
      game_(game),
      user_(user),
      channel_(channel),
      sku_(sku) {}

GameDownloadThread::~GameDownloadThread() {
  requestStop();
  join();
  // Deleting the manifest download stops it and its installer.
  download_.reset();
}

void GameDownloadThread::event(int32_t code, const OString* message) {
  // Checked and written under one lock: a pause between the thread's last stop
  // check and its event would otherwise leave an event after "Download Paused".
  std::lock_guard<std::mutex> guard(eventLock_);
  if (eventsClosed_) return;
  addGameEvent(EVENT_DOWNLOAD, code, &FAILURE_CODE_NONE, message, &game_, &user_, &channel_);
}

void GameDownloadThread::fail() {
  // Only the row as this thread left it is failed; one changed since is someone else's.
  if (updateRow(&kSetStatus, {&GAME_STATUS_UNAVAILABLE}, nullptr)) deleteGame(&game_, &user_, &channel_);
  setDone();
}

void GameDownloadThread::readRow() {
  Database* db = gamesDatabase();
  if (db == nullptr) return;
  auto rows = db->executeForJson(&kSelectRow, {&game_, &user_, &channel_}, &ROOT_GAMES);
  if (!rows->selectKey(&ROOT_GAMES) || !rows->selectIndex(0)) return;
  rowId_ = rows->getInt64(&COLUMN_ID);
  rowState_ = *rows->getString(&COLUMN_GAME_STATUS);
}

bool GameDownloadThread::updateRow(const OString* change, const Database::Values& values, const OString* state) {
  Database* db = gamesDatabase();
  if (db == nullptr) return false;
  OString statement(change);
  statement.append(&kOwnRow);
  Database::Values all = values;
  all.insert(all.end(), {rowId_, &game_, &user_, &channel_, &rowState_});
  int64_t changed = db->executeChanges(&statement, all);
  if (changed > 0) {
    if (state != nullptr) rowState_ = *state;
    return true;
  }
  if (changed == 0 && !rowLost_) {
    rowLost_ = true;
    OLOG(&LOG_MAIN, "Download of game [%s] ends: its row changed while it ran", &game_);
  }
  return false;
}

bool GameDownloadThread::leaveIfRowLost() {
  if (!rowLost_) return false;
  stopDownload();
  setDone();
  return true;
}

int32_t GameDownloadThread::run() {
  // A pause may come at any point: after it the thread writes nothing more.
  if (isStopRequested()) return 0;
  readRow();
  event(DOWNLOAD_EVENT_PROGRESS, &kThreadStarting);
  if (!prepareDownloadInfo()) {
    fail();
    return 0;
  }
  if (isStopRequested()) return 0;
  event(DOWNLOAD_EVENT_PROGRESS, &kPreparedInfo);
  recordResumeUrl();
  if (!gameExists(&game_, &user_, &channel_)) {
    event(DOWNLOAD_EVENT_FAILED, &kNoRow);
    fail();
    return 0;
  }
  if (!createDownloader()) {
    event(DOWNLOAD_EVENT_FAILED, &kNoDownloader);
    fail();
    return 0;
  }
  if (isStopRequested()) return 0;
  event(DOWNLOAD_EVENT_IN_PROGRESS, &kStartingDownload);
  static constexpr OString kNoSubFolder{u""};
  download_->prepareFolders(&kNoSubFolder);
  {
    std::lock_guard<std::mutex> guard(downloadLock_);
    if (pausing_) return 0;
    // Its end wakes the poll below: the install starts at once.
    download_->wakeOnEnd(this);
    download_->start();
  }
  updateRow(&kSetStatus, {&GAME_STATUS_DOWNLOADING}, &GAME_STATUS_DOWNLOADING);
  if (leaveIfRowLost()) return 0;

  for (;;) {
    waitFor(kPollMs);
    if (isStopRequested()) return 0;
    updateDownloadProgress();
    if (leaveIfRowLost()) return 0;
    OFileDownloadState state;
    {
      // A state read before a pause stops the download is the download's own, not the stop's.
      std::lock_guard<std::mutex> guard(downloadLock_);
      if (pausing_) return 0;
      state = download_->getState();
    }
    if (state == FILE_DOWNLOAD_COMPLETE) {
      if (installDownload()) event(DOWNLOAD_EVENT_PROGRESS, &kDownloadCompleted);
      return 0;
    }
    if (state == FILE_DOWNLOAD_FAILED) {
      auto reason = download_->getErrorMessage();
      auto message = OString::format(&kDownloadFailed, reason);
      fail();
      event(DOWNLOAD_EVENT_FAILED, message.get());
      return 0;
    }
  }
}

bool GameDownloadThread::prepareDownloadInfo() {
  if (!request_) return false;
  auto url = request_->getString(&REQUEST_URL);
  if (url->isEmpty()) return false;
  manifestUrl_ = *url;
  // Only an id that is one safe folder name gets folders.
  auto folder = getGameFolder(&game_);
  if (!folder) {
    OLOG(&LOG_MAIN, "Refusing to download game [%s]: its id cannot name a folder", &game_);
    return false;
  }
  downloadFolder_ = *folder;
  downloadFolder_.append(&kTempFolder);
  installFolder_ = *folder;
  installFolder_.append(&kGameFolder);
  return true;
}

bool GameDownloadThread::createDownloader() {
  auto installer = std::make_unique<OFileInstaller>();
  auto download = OGameManifestDownload::create(&manifestUrl_, &downloadFolder_, &installFolder_, kRangeCount,
                                                std::move(installer), nullptr);
  std::lock_guard<std::mutex> guard(downloadLock_);
  download_ = std::move(download);
  return download_ != nullptr;
}

void GameDownloadThread::recordResumeUrl() {
  // Before anything is downloaded: a stop at any moment leaves the row resumable.
  auto record = OJSon::createObject();
  record->setString(&REQUEST_URL, &manifestUrl_);
  OStringOutputStream text;
  record->write(&text);
  setGameText(&game_, &COLUMN_DOWNLOAD_STATE_DATA, text.text.get(), &user_, &channel_);
}

void GameDownloadThread::updateDownloadProgress() {
  int64_t percent = percentOf(download_->getDownloadedBytes(), download_->getTotalSize());
  if (!updateRow(&kSetDownloadProgress, {percent}, nullptr)) return;
  auto streams = download_->getStreamsJson();
  if (!streams) return;
  // The URL is what a resumed download starts again from.
  streams->setString(&REQUEST_URL, &manifestUrl_);
  OStringOutputStream text;
  streams->write(&text);
  OLOG_AT(&LOG_SERVICE, "Ludor::GameDownloadThread::updateDownloadProgress", "%s", text.text);
  updateRow(&kSetDownloadState, {text.text.get()}, nullptr);
}

bool GameDownloadThread::installDownload() {
  updateDownloadProgress();
  if (leaveIfRowLost()) return false;
  event(DOWNLOAD_EVENT_PROGRESS, &kInstallStarted);
  if (!updateRow(&kMarkInstalling, {&GAME_STATUS_INSTALLING, 100}, &GAME_STATUS_INSTALLING)) {
    if (leaveIfRowLost()) return false;
    event(DOWNLOAD_EVENT_FAILED, &kInstallNotRecorded);
    fail();
    return false;
  }
  // What an interrupted install left would make this one's moves fail.
  if (OFileManager::doesFolderExist(&installFolder_)) OFileManager::deleteFolder(&installFolder_);
  OFileManager::createFolders(&installFolder_);
  OFileInstaller* installer = download_->installer();
  installer->setInstallFolder(&installFolder_);
  installer->setFileEntries(download_->fileEntries());
  installer->wakeOnEnd(this);
  installer->start();
  for (;;) {
    waitFor(kPollMs);
    if (isStopRequested()) return false;
    updateRow(&kInstallProgress, {percentOf(installer->getDone(), installer->getTotal())}, nullptr);
    if (leaveIfRowLost()) return false;
    int32_t result = installer->getResult();
    if (result == OFileInstaller::RESULT_SUCCESS) break;
    if (result == OFileInstaller::RESULT_FAILED) {
      // An installer stopped by a pause fails; the pause, not the install, decides what becomes of the game.
      if (isStopRequested()) return false;
      event(DOWNLOAD_EVENT_FAILED, &kExtractionFailed);
      fail();
      return false;
    }
  }
  if (!completeInstall()) {
    if (leaveIfRowLost()) return false;
    event(DOWNLOAD_EVENT_FAILED, &kFinalStepsFailed);
    fail();
    return false;
  }
  event(DOWNLOAD_EVENT_INSTALLED, &kInstallCompleted);
  setDone();
  return true;
}

bool GameDownloadThread::completeInstall() {
  using namespace ManifestDownloaderLib;
  if (OJSon* manifest = download_->document()) {
    OString here(manifest->path());
    if (manifest->selectKey(&MANIFEST_INSTALL) && manifest->selectKey(&MANIFEST_REGISTRY)) {
      applyManifestRegistry(manifest);
    }
    returnCursorTo(manifest, here);
  }

  OString detailsPath(downloadFolder_);
  detailsPath.append(&kSlash);
  detailsPath.append(&DETAILS_FILE_NAME);
  auto stream = OFileInputStream::open(&detailsPath);
  auto details = stream ? OJSon::parseStream(stream.get()) : nullptr;
  if (!details || !details->selectKey(&MANIFEST_ATTRIBUTES)) {
    fail();
    return false;
  }
  auto launch = details->getString(&MANIFEST_LAUNCH);
  OString launchCommand(installFolder_);
  launchCommand.append(&kSlash);
  if (launch->isNotEmpty()) {
    // The program must stay inside the install folder.
    auto relative = normaliseLaunchText(launch.get());
    if (!relative) {
      OLOG(&LOG_MAIN, "Refusing the launch command [%s] of game [%s]: it leaves the install folder", launch, &game_);
      fail();
      return false;
    }
    launchCommand.append(relative.get());
    // Files come as data (0644), whatever made them: the program is made one.
    OString arguments;
    auto program = getLaunchProgram(&launchCommand, &installFolder_, &arguments);
    if (!program || !OFileInfo::makeExecutable(program.get())) {
      OLOG(&LOG_MAIN, "The launch program of game [%s] is not a file in [%s]", &game_, &installFolder_);
    }
  }

  auto installedAt = OFileManager::getFileCreationTimeText(&installFolder_);
  // One statement: the row is ready with everything a launch needs, or untouched.
  if (!updateRow(&kMarkReady, {installedAt, &launchCommand, &installFolder_, 100, 1, &GAME_STATUS_READY},
                 &GAME_STATUS_READY)) {
    if (!rowLost_) fail();
    return false;
  }
  return true;
}

void GameDownloadThread::applyManifestRegistry(OJSon* registry) { Ludor::applyManifestRegistry(registry, &sku_); }

void GameDownloadThread::pauseDownload() {
  {
    std::lock_guard<std::mutex> guard(eventLock_);
    if (!eventsClosed_) addGameEvent(EVENT_DOWNLOAD, DOWNLOAD_EVENT_PAUSED, &FAILURE_CODE_NONE, &kPaused, &game_, &user_, &channel_);
    eventsClosed_ = true;
  }
  stopDownload();
}

void GameDownloadThread::stopDownload() {
  OGameManifestDownload* download;
  {
    std::lock_guard<std::mutex> guard(downloadLock_);
    pausing_ = true;
    download = download_.get();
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

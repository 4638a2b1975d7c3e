#include "manifestdownloaderlib/ogamemanifestdownload.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "formatlib/ojson.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "manifestdownloaderlib/oinstallercache.h"
#include "manifestdownloaderlib/omanifestfetch.h"
#include "platformlib/ofilemanager.h"

namespace ManifestDownloaderLib {

namespace {

constexpr int64_t kPollMs = 250;
constexpr int kManifestAttempts = 3;
constexpr int64_t kSaveMs = 1000;

}  // namespace

std::unique_ptr<OGameManifestDownload> OGameManifestDownload::create(
    const OString* manifestUrl, const OString* downloadFolder, const OString* installFolder,
    uint32_t defaultRangeCount, std::unique_ptr<OFileInstaller> installer, void* statistics, OInstallerCache* cache) {
  if (manifestUrl == nullptr || manifestUrl->isEmpty() || downloadFolder == nullptr || downloadFolder->isEmpty() ||
      installFolder == nullptr || installFolder->isEmpty() || defaultRangeCount == 0 || !installer) {
    return nullptr;
  }
  return std::unique_ptr<OGameManifestDownload>(
      new OOwnedThread<OGameManifestDownload>(manifestUrl, downloadFolder, installFolder, defaultRangeCount, std::move(installer),
                                statistics, cache != nullptr ? cache : OInstallerCache::shared()));
}

OGameManifestDownload::OGameManifestDownload(const OString* manifestUrl, const OString* downloadFolder,
                                             const OString* installFolder, uint32_t defaultRangeCount,
                                             std::unique_ptr<OFileInstaller> installer, void* statistics,
                                             OInstallerCache* cache)
    : OFileDownload(manifestUrl, downloadFolder, statistics, defaultRangeCount),
      transfers_(&record_, defaultRangeCount, [this](int64_t ms) { return pauseUnlessStopped(ms); }),
      feed_(std::move(installer), cache),
      installFolder_(*installFolder) {
  OString folder(*downloadFolder);
  if (!folder.endsWithChar(u'/')) folder.appendChar(u'/');
  record_.setFolder(folder);
  // Until prepareFolders has followed the redirect, the URL is the manifest's location.
  record_.setLocation(manifestUrl);
}

OGameManifestDownload::~OGameManifestDownload() = default;

std::unique_ptr<OString> OGameManifestDownload::prepareFolders(const OString* subFolder) {
  OString folder(getDestination());
  while (folder.length() > 1 && folder.endsWithChar(u'/')) folder = folder.substringInto(0, folder.length() - 1);
  folder.appendChar(u'/');
  auto name = OFileManager::removeInvalidFileNameCharacters(subFolder);
  static constexpr OString kDot{u"."}, kDotDot{u".."};
  if (name && name->isNotEmpty() && !name->equals(&kDot) && !name->equals(&kDotDot)) {
    folder.append(name.get());
    folder.appendChar(u'/');
  }
  if (!OFileManager::doesFolderExist(&folder)) OFileManager::createFolders(&folder);
  record_.setFolder(folder);
  OString records = OManifestRecord::recordFolderOf(folder);
  if (!OFileManager::doesFolderExist(&records)) OFileManager::createFolders(&records);

  // Where the manifest is found after its redirects is learnt when it is fetched.
  record_.setLocation(&getUrl());
  return folder.substring(0, static_cast<int>(folder.length()) - 1);
}

bool OGameManifestDownload::takeManifest(std::string text) {
  return record_.takeManifest(std::move(text));
}

OString OGameManifestDownload::recordFolderOf(const OString* downloadFolder) {
  return OManifestRecord::recordFolderOf(*downloadFolder);
}

std::vector<OString> OGameManifestDownload::keptSources(const OString* downloadFolder) {
  return OManifestRecord::keptSources(downloadFolder);
}

void OGameManifestDownload::stop() {
  requestStop();
  join();
}

uint64_t OGameManifestDownload::getDownloadedBytes() const {
  std::lock_guard<std::mutex> guard(record_.lock());
  uint64_t sum = 0;
  for (const auto& entry : *record_.entries()) sum += entry->downloaded.load();
  return sum + feed_.installerBytes(record_.commands());
}

std::unique_ptr<OJSon> OGameManifestDownload::getStreamsJson() const { return transfers_.streamsJson(); }

void OGameManifestDownload::failWith(std::unique_ptr<OString> reason) {
  if (reason) setErrorMessage(std::move(reason));
  setState(FILE_DOWNLOAD_FAILED);
}

int32_t OGameManifestDownload::run() {
  // The server is asked for the manifest once, conditionally when an earlier run kept it; a record (or a kept
  // manifest) too large to read stays so: fetching the manifest again would not mend it.
  bool kept = record_.loadKept();
  if (record_.refused() || !fetchManifest(kept) || !record_.takeRecord()) {
    if (auto reason = record_.takeError()) setErrorMessage(std::move(reason));
    if (!isStopRequested()) setState(FILE_DOWNLOAD_FAILED);
    return 0;
  }
  if (isStopRequested()) return 0;
  auto stopped = [this] { return isStopRequested(); };
  if (!record_.checkFiles(stopped, [this](int64_t ms) { return pauseUnlessStopped(ms); })) return 0;
  saveRecord();

  setState(FILE_DOWNLOAD_PREALLOCATING);
  bool allocated = transfers_.reserve(stopped);
  if (isStopRequested()) return 0;
  if (!allocated) {
    failWith(transfers_.takeError());
    return 0;
  }
  // After the game's files have their room: a game that does not fit fetches nothing.
  feed_.queueInstallers(record_.commands(), &installFolder_, waker());

  setState(FILE_DOWNLOAD_DOWNLOADING);
  if (OStatus started = feed_.begin(record_.sharedEntries()); !started) {
    setErrorMessage(std::make_unique<OString>("threads could not be started for the install: " + started.message()));
    setState(FILE_DOWNLOAD_FAILED);
    return 0;
  }
  bool downloaded = downloadFiles();
  transfers_.close();
  // Failed first: the owner then sees the download's failure, not the install that lacks a file.
  if (!downloaded) failWith(transfers_.takeError());
  feed_.end();
  std::unique_ptr<OString> reason;
  bool installersFine =
      isStopRequested() ||
      feed_.waitForInstallers(record_.commands(), stopped, [this](int64_t ms) { waitFor(ms); }, &reason);
  feed_.stopInstallers(record_.commands());
  if (isStopRequested() || getState() == FILE_DOWNLOAD_FAILED) return 0;
  if (!installersFine) {
    failWith(std::move(reason));
    return 0;
  }
  setState(FILE_DOWNLOAD_COMPLETE);
  return 0;
}

bool OGameManifestDownload::fetchManifest(bool kept) {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::downloadManifest";
  OManifestValidators validators = kept ? record_.keptValidators() : OManifestValidators();
  std::unique_ptr<OString> reason;
  // A kept manifest is asked for once: a server that cannot answer now leaves the game as it was published.
  int attempts = kept ? 1 : kManifestAttempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // A server back within a few seconds costs nothing: 1 s, then 2 s before the next attempts.
    if (attempt > 0) waitFor(1000LL << (attempt - 1));
    if (isStopRequested()) return false;
    OManifestFetch fetch(&getUrl(), record_.maxBytes(), validators, [this] { return isStopRequested(); });
    OManifestFetch::Outcome outcome = fetch.run();
    if (isStopRequested()) return false;
    if (outcome != OManifestFetch::FAILED) record_.setLocation(&fetch.location());
    if (outcome == OManifestFetch::TOO_LARGE) {
      // Too large stays too large: no second attempt.
      reason = OString::format("The manifest is refused: %s", fetch.takeReason());
      break;
    }
    if (outcome == OManifestFetch::FAILED) {
      reason = fetch.takeReason();
      OLOG_FAILURE_AT(nullptr, kOperation, "Manifest download failed: %s", reason);
    }
    if (kept && outcome != OManifestFetch::FETCHED) {
      if (outcome == OManifestFetch::FAILED) {
        OLOG_AT(nullptr, kOperation, "The manifest kept in [%s] is used as it stands", &record_.folder());
      }
      if (record_.takeKept()) return true;
      if (record_.refused()) {
        reason = record_.takeError();
        break;
      }
      // The kept copy is unusable: the manifest is asked for whole, as on a first run.
      kept = false;
      validators = OManifestValidators();
      attempts = kManifestAttempts;
      attempt = -1;
      continue;
    }
    if (outcome == OManifestFetch::FAILED) continue;
    if (record_.takeFetched(fetch.takeBody(), fetch.validators())) return true;
    reason = record_.takeError();
    if (record_.refused()) break;
  }
  // An unusable manifest left by an earlier run would only be read and refused again.
  if (!kept) {
    auto path = record_.manifestPath();
    if (OFileManager::doesFileExist(path.get())) OFileManager::deleteFile(path.get());
  }
  if (reason) setErrorMessage(std::move(reason));
  return false;
}

bool OGameManifestDownload::saveRecord(bool last) {
  // Files that became complete are on the disk before the record says so. Until that succeeds the record on
  // disk keeps its older progress.
  if (last && OManifestRecord::recordsBoot()) {
    syncs_.forget();
  } else if (!syncs_.flush(record_.folder())) {
    return false;
  }
  return record_.save();
}

bool OGameManifestDownload::downloadFiles() {
  using Clock = std::chrono::steady_clock;
  if (!transfers_.open(waker())) return false;
  auto lastSave = Clock::now();
  bool unsaved = false;
  std::vector<ManifestFileEntry*> completed;
  for (;;) {
    if (isStopRequested()) {
      bool paused = !transfers_.idle();
      transfers_.stopAll();
      feed_.stopInstallers(record_.commands());
      if (paused) setState(FILE_DOWNLOAD_PAUSED);
      saveRecord();
      return true;
    }
    auto now = Clock::now();
    completed.clear();
    bool fine = transfers_.collect(&completed, &unsaved);
    for (ManifestFileEntry* entry : completed) {
      syncs_.add(entry);
      feed_.markReady(entry);
    }
    if (!fine) {
      transfers_.stopAll();
      saveRecord();
      return false;
    }
    // Start what may start, in manifest order.
    bool waiting = false;
    auto wake = now + std::chrono::milliseconds(kPollMs);
    transfers_.startDue(now, &wake, &waiting);
    // The record may lag the disk by a second, never lead it: it is saved after the bytes were written.
    // Saved at every poll it would hold up the small files (the whole record, written through).
    bool idle = transfers_.idle();
    bool done = idle && !waiting;
    if (unsaved && (Clock::now() - lastSave >= std::chrono::milliseconds(kSaveMs) || idle)) {
      saveRecord(done);
      lastSave = Clock::now();
      unsaved = false;
    }
    if (done) {
      OLOG_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::downloadFiles",
              "ODownload Complete for the %d files of [%s]", static_cast<int32_t>(record_.entries()->size()),
              OLogText::url(record_.redirectedUri()));
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    waitFor(std::max<int64_t>(left, 1));
  }
}

}  // namespace ManifestDownloaderLib

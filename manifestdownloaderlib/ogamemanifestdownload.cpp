#include "manifestdownloaderlib/ogamemanifestdownload.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "corelib/opathrules.h"
#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "formatlib/ounzip.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "manifestdownloaderlib/oinstallercache.h"
#include "networklib/odownloadlanes.h"
#include "networklib/onetworktools.h"
#include "platformlib/oatomicfile.h"
#include "platformlib/ofilesync.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofileoutputstream.h"
#include "platformlib/odiskspace.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oprivatefile.h"

namespace ManifestDownloaderLib {

namespace {

constexpr int64_t kPollMs = 250;
constexpr int kManifestAttempts = 3;
constexpr int32_t kFileAttempts = 3;
// Small files cost a round trip each: several at once hide that (fewer when the server struggles).
constexpr size_t kParallelFiles = 8;
constexpr int64_t kSaveMs = 1000;
// Up to this many completed files are flushed one by one; more take one flush of the whole file system.
constexpr size_t kSyncEachUpTo = 16;
// A manifest or download record larger than this is refused (settings.json can say otherwise).
constexpr const char* kMaxDocumentKey = "manifest_max_bytes";
constexpr int64_t kDefaultMaxDocumentBytes = 16 * 1024 * 1024;

uint64_t maxDocumentBytes() {
  int64_t bytes = OPlatformSettings::load()->count(kMaxDocumentKey, kDefaultMaxDocumentBytes);
  return static_cast<uint64_t>(bytes > 0 ? bytes : kDefaultMaxDocumentBytes);
}

void toRoot(OJSon* document) {
  while (document->selectParent()) {
  }
}

// Sizes and counts are unsigned; a negative number in a manifest counts as 0.
uint64_t unsignedOf(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

bool hasEnded(OFileDownloadState state) { return state == FILE_DOWNLOAD_COMPLETE || state == FILE_DOWNLOAD_FAILED; }

// The element's "path" as a relative path inside the download folder, or null
// (logged) when it could leave it. The cursor is on the element.
std::unique_ptr<OString> elementPath(const OJSon* document, const char* operation) {
  auto path = document->getString(&MANIFEST_PATH);
  auto relative = OPathRules::normaliseRelativePath(path.get());
  if (!relative) OLOG_AT(nullptr, operation, "Manifest path refused [%s]", path ? OLogText::clip(*path) : OString());
  return relative;
}

// A document of the download folder read within max bytes; null when missing or unreadable. One over the
// bound is refused: *refusal says why and *size gives its length.
std::unique_ptr<OJSon> readBounded(const OString* path, uint64_t max, std::unique_ptr<OString>* refusal,
                                   uint64_t* size) {
  if (!OFileManager::doesFileExist(path)) return nullptr;
  auto stream = OFileInputStream::open(path);
  if (!stream) return nullptr;
  *size = stream->size();
  return OJSon::parseStream(stream.get(), max, refusal);
}

// The element's "actions"; the cursor stays on the element.
OStringArray actionsOf(OJSon* document) {
  OStringArray actions;
  if (!document->selectKey(&MANIFEST_ACTIONS)) return actions;
  for (uint32_t a = 0; a < document->size(); ++a) {
    if (auto action = document->getStringAt(a)) actions.push_back(std::move(action));
  }
  document->selectParent();
  return actions;
}

// The first "path" of the manifest that could leave the download folder; null when none does.
std::unique_ptr<OString> refusedPath(OJSon* document) {
  auto refused = std::unique_ptr<OString>();
  toRoot(document);
  if (document->selectKey(&MANIFEST_INSTALL) && document->selectKey(&MANIFEST_PATHS)) {
    for (uint32_t i = 0, n = document->size(); i < n && !refused; ++i) {
      if (!document->selectIndex(static_cast<int>(i))) continue;
      auto path = document->getString(&MANIFEST_PATH);
      if (!OPathRules::normaliseRelativePath(path.get())) refused = std::move(path);
      document->selectParent();
    }
  }
  toRoot(document);
  return refused;
}

// The written text of a document: members are kept in order, so equal documents write equal text.
std::string textOf(const OJSon* document) {
  OStringOutputStream text;
  document->write(&text);
  return text.text ? text.text->narrow() : std::string();
}

std::unique_ptr<OJSon> copyOf(const OJSon* document) {
  OString text{std::string_view(textOf(document))};
  return OJSon::parse(&text);
}

}  // namespace

struct OGameManifestDownload::ResumeInfo {
  struct Range {
    uint64_t start = 0;
    uint64_t current = 0;
    uint64_t size = 0;
  };
  uint64_t downloaded = 0;
  uint32_t rangeCount = 1;
  std::vector<Range> ranges;
};

std::unique_ptr<OGameManifestDownload> OGameManifestDownload::create(
    const OString* manifestUrl, const OString* downloadFolder, const OString* installFolder,
    uint32_t defaultRangeCount, std::unique_ptr<OFileInstaller> installer, void* statistics, OInstallerCache* cache) {
  if (manifestUrl == nullptr || manifestUrl->isEmpty() || downloadFolder == nullptr || downloadFolder->isEmpty() ||
      installFolder == nullptr || installFolder->isEmpty() || defaultRangeCount == 0 || !installer) {
    return nullptr;
  }
  return std::unique_ptr<OGameManifestDownload>(
      new OGameManifestDownload(manifestUrl, downloadFolder, installFolder, defaultRangeCount, std::move(installer),
                                statistics, cache != nullptr ? cache : OInstallerCache::shared()));
}

OGameManifestDownload::OGameManifestDownload(const OString* manifestUrl, const OString* downloadFolder,
                                             const OString* installFolder, uint32_t defaultRangeCount,
                                             std::unique_ptr<OFileInstaller> installer, void* statistics,
                                             OInstallerCache* cache)
    : OFileDownload(manifestUrl, downloadFolder, statistics, defaultRangeCount),
      defaultRangeCount_(defaultRangeCount),
      installer_(std::move(installer)),
      downloadFolder_(*downloadFolder),
      installFolder_(*installFolder),
      cache_(cache),
      maxDocumentBytes_(maxDocumentBytes()) {
  if (!downloadFolder_.endsWithChar(u'/')) downloadFolder_.appendChar(u'/');
  // Until prepareFolders has followed the redirect, the URL is the manifest's location.
  setManifestLocation(manifestUrl);
}

OGameManifestDownload::~OGameManifestDownload() {
  stop();
  document_.reset();
  // The installer reads the file entries: it ends before they go.
  OThread::stopAndDelete(installer_);
  active_.clear();
  entries_.clear();
  commands_.clear();
}

void OGameManifestDownload::setManifestLocation(const OString* location) {
  int at = location->indexOf(&MANIFEST_FILE_NAME);
  baseUrl_ = at >= 0 ? location->substringInto(0, at) : *location;
  if (!redirectedManifestUri_.equalsIgnoreCase(location)) redirectedManifestUri_ = *location;
}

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
  downloadFolder_ = folder;

  // A stop must not wait for a server that sends nothing.
  auto redirected = ONetworkTools::getRedirectLocation(&getUrl(), [this] { return isStopRequested(); });
  setManifestLocation(redirected ? redirected.get() : &getUrl());
  return downloadFolder_.substring(0, static_cast<int>(downloadFolder_.length()) - 1);
}

void OGameManifestDownload::stop() {
  requestStop();
  join();
}

uint64_t OGameManifestDownload::getDownloadedBytes() const {
  std::lock_guard<std::mutex> guard(listLock_);
  uint64_t sum = 0;
  for (const auto& entry : entries_) sum += entry->downloaded.load();
  for (const auto& command : commands_) sum += cache_->getDownloadedBytes(&command->path);
  return sum;
}

std::unique_ptr<OJSon> OGameManifestDownload::getStreamsJson() const {
  std::lock_guard<std::mutex> guard(listLock_);
  for (const Active& file : active_) {
    if (file.download->getState() != FILE_DOWNLOAD_DOWNLOADING) continue;
    auto text = file.download->OFileDownload::getStreamsJson();
    return text ? OJSon::parse(text.get()) : nullptr;
  }
  return nullptr;
}

std::unique_ptr<OString> OGameManifestDownload::detailsPath() const {
  auto path = std::make_unique<OString>(downloadFolder_);
  path->append(&DETAILS_FILE_NAME);
  return path;
}

std::vector<OString> OGameManifestDownload::keptSources(const OString* downloadFolder) {
  std::vector<OString> kept;
  OString folder(*downloadFolder);
  if (!folder.endsWithChar(u'/')) folder.appendChar(u'/');
  OString path(folder);
  path.append(&DETAILS_FILE_NAME);
  std::unique_ptr<OString> refusal;
  uint64_t size = 0;
  auto record = readBounded(&path, maxDocumentBytes(), &refusal, &size);
  if (!record || !record->selectKey(&MANIFEST_INSTALL) || !record->selectKey(&MANIFEST_PATHS)) return kept;
  for (uint32_t i = 0, n = record->size(); i < n; ++i) {
    if (!record->selectIndex(static_cast<int>(i))) continue;
    auto relative = elementPath(record.get(), "ManifestDownloaderLib::OGameManifestDownload::keptSources");
    bool consumed = OFileInstaller::consumesSource(actionsOf(record.get()));
    record->selectParent();
    if (!relative || !consumed) continue;
    OString source(folder);
    source.append(relative.get());
    if (OFileManager::doesFileExist(&source)) kept.push_back(std::move(source));
  }
  return kept;
}

bool OGameManifestDownload::selectElement(OJSon* document, uint32_t index) const {
  toRoot(document);
  return document->selectKey(&MANIFEST_INSTALL) && document->selectKey(&MANIFEST_PATHS) &&
         document->selectIndex(static_cast<int>(index));
}

int32_t OGameManifestDownload::run() {
  // The manifest kept from the first run is fetched again only when it is gone or unusable; a record (or
  // manifest) too large to read stays so: fetching the manifest again would not mend it.
  if ((!readManifest() && (recordRefused_ || !downloadManifest())) || !takeRecord()) {
    if (!isStopRequested()) setState(FILE_DOWNLOAD_FAILED);
    return 0;
  }
  parseInstallCommands();
  if (isStopRequested()) return 0;
  toRoot(document_.get());
  document_->setString(&DETAILS_REDIRECTED_URI, &redirectedManifestUri_);
  if (!parseFileEntries()) {
    auto refused = refusedPath(document_.get());
    setErrorMessage(OString::format("The download record of [%s] names a path outside its folder: [%s]",
                                    &redirectedManifestUri_, refused ? refused.get() : &getUrl()));
    setState(FILE_DOWNLOAD_FAILED);
    return 0;
  }
  if (!checkFiles()) return 0;
  saveDocument();

  setState(FILE_DOWNLOAD_PREALLOCATING);
  bool allocated = preallocateFiles();
  if (isStopRequested()) return 0;
  if (!allocated) {
    setState(FILE_DOWNLOAD_FAILED);
    return 0;
  }
  // After the game's files have their room: a game that does not fit fetches nothing.
  for (const auto& command : commands_) cache_->add(&command->path, &command->crc, &installFolder_);

  setState(FILE_DOWNLOAD_DOWNLOADING);
  if (installer_->isFedFromDownload()) {
    // Each file is installed as soon as it is in, while the others download.
    installer_->setFileEntries(&entries_);
    for (const auto& entry : entries_) {
      if (entry->complete) installer_->markReady(entry->element, entry->crcChecked);
    }
    installer_->start();
  }
  lanes_ = std::make_unique<ODownloadLanes>(kParallelFiles, waker());
  bool downloaded = downloadFiles();
  lanes_.reset();
  // Failed first: the owner then sees the download's failure, not the install that lacks a file.
  if (!downloaded) setState(FILE_DOWNLOAD_FAILED);
  installer_->endFeed();
  bool installersFine = isStopRequested() || waitForInstallers();
  stopCacheDownloads();
  if (isStopRequested() || getState() == FILE_DOWNLOAD_FAILED) return 0;
  setState(installersFine ? FILE_DOWNLOAD_COMPLETE : FILE_DOWNLOAD_FAILED);
  return 0;
}

std::unique_ptr<OJSon> OGameManifestDownload::readDocument(const OString* path, const char* what) {
  std::unique_ptr<OString> refusal;
  uint64_t size = 0;
  auto document = readBounded(path, maxDocumentBytes_, &refusal, &size);
  if (refusal) {
    recordRefused_ = true;
    setErrorMessage(OString::format("The %s [%s] of %l bytes is refused: %s", what, path, size, refusal));
  }
  return document;
}

bool OGameManifestDownload::readManifest() {
  auto path = manifestPath();
  auto document = readDocument(path.get(), "manifest");
  if (!document || !validateManifest(document.get())) {
    if (OFileManager::doesFileExist(path.get()) && !recordRefused_) {
      OLOG_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::readManifest",
              "The manifest kept in [%s] is not usable; it is fetched again", path);
    }
    return false;
  }
  manifest_ = std::move(document);
  return true;
}

bool OGameManifestDownload::takeRecord() {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::takeRecord";
  auto path = detailsPath();
  // A kill during a save leaves its temporary file; nothing else writes the record now.
  OAtomicFile::removeLeftovers(path.get());
  auto record = readDocument(path.get(), "download record");
  if (recordRefused_) return false;
  if (record && recordMatches(record.get())) {
    document_ = std::move(record);
    rebuild_ = false;
    return true;
  }
  // Not this manifest's record, or one whose progress cannot be: the files on disk say what is there.
  if (OFileManager::doesFileExist(path.get())) {
    OLOG_AT(nullptr, kOperation, "The download record [%s] does not match the manifest of [%s]; rebuilt from the files on disk",
            path, &redirectedManifestUri_);
  }
  document_ = copyOf(manifest_.get());
  rebuild_ = true;
  return document_ != nullptr;
}

bool OGameManifestDownload::recordMatches(OJSon* record) const {
  // The manifest with the record's progress put in must write the same text as the record.
  auto expected = copyOf(manifest_.get());
  if (!expected) return false;
  toRoot(record);
  if (record->hasKey(&DETAILS_REDIRECTED_URI)) {
    expected->setString(&DETAILS_REDIRECTED_URI, record->getString(&DETAILS_REDIRECTED_URI).get());
  }
  uint32_t count = 0;
  if (record->selectKey(&MANIFEST_INSTALL) && record->selectKey(&MANIFEST_PATHS)) count = record->size();
  toRoot(record);
  if (selectElement(expected.get(), count) || (count > 0 && !selectElement(expected.get(), count - 1))) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!selectElement(record, i) || !selectElement(expected.get(), i)) return false;
    int64_t size = record->getInt64(&MANIFEST_SIZE);
    if (record->hasKey(&DETAILS_DOWNLOADED)) {
      int64_t downloaded = record->getInt64(&DETAILS_DOWNLOADED);
      if (downloaded < 0 || downloaded > size) return false;
      expected->setUInt64(&DETAILS_DOWNLOADED, static_cast<uint64_t>(downloaded));
    }
    if (record->hasKey(&DETAILS_THREADS) && record->selectKey(&DETAILS_THREADS)) {
      // Every saved range lies inside the file and has not run past its end.
      for (uint32_t r = 0, n = record->size(); r < n; ++r) {
        if (!record->selectIndex(static_cast<int>(r))) return false;
        int64_t start = record->getInt64(&DETAILS_START_OFFSET), current = record->getInt64(&DETAILS_CURRENT_OFFSET),
                length = record->getInt64(&DETAILS_RANGE_SIZE);
        if (start < 0 || current < start || length < 0 || current > start + length || start + length > size) {
          return false;
        }
        record->selectParent();
      }
      expected->putNode(&DETAILS_THREADS, record);
    }
  }
  toRoot(record);
  toRoot(expected.get());
  return textOf(expected.get()) == textOf(record);
}

std::unique_ptr<OString> OGameManifestDownload::manifestPath() const {
  auto path = std::make_unique<OString>(downloadFolder_);
  path->append(&MANIFEST_FILE_NAME);
  return path;
}

bool OGameManifestDownload::downloadManifest() {
  auto path = manifestPath();
  std::unique_ptr<OString> reason;
  for (int attempt = 0; attempt < kManifestAttempts; ++attempt) {
    // A server back within a few seconds costs nothing: 1 s, then 2 s before the next attempts.
    if (attempt > 0) waitFor(1000LL << (attempt - 1));
    if (isStopRequested()) return false;
    if (OFileManager::doesFileExist(path.get())) OFileManager::deleteFile(path.get());
    auto download = OFileDownload::create(&redirectedManifestUri_, path.get(), nullptr, 1, 0);
    if (!download) continue;
    download->setMaxSize(maxDocumentBytes_);
    download->wakeOnEnd(this);
    download->start();
    OFileDownloadState state;
    while (!hasEnded(state = download->getState())) {
      if (isStopRequested()) {
        OThread::stopAndDelete(download);
        return false;
      }
      waitFor(kPollMs);
    }
    if (state == FILE_DOWNLOAD_FAILED) {
      OLOG_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::downloadManifest", "Manifest download failed");
      reason = download->getErrorMessage();
      if (download->getErrorCode() == OErrorCodes::ERROR_FILE_TOO_LARGE) {
        // Too large stays too large: no second attempt.
        reason = OString::format("The manifest is refused: %s", reason);
        break;
      }
      continue;
    }
    download.reset();
    auto stream = OFileInputStream::open(path.get());
    std::unique_ptr<OString> refusal;
    auto document =
        stream && stream->size() > 1 ? OJSon::parseStream(stream.get(), maxDocumentBytes_, &refusal) : nullptr;
    if (refusal) {
      reason = OString::format("The manifest from [%s] of %l bytes is refused: %s",
                               OLogText::url(redirectedManifestUri_), stream->size(), refusal);
      break;
    }
    stream.reset();
    if (document && validateManifest(document.get())) {
      // Kept as fetched, on the disk before any record is made from it: later runs check their record against it.
      OFileSync::syncFile(path.get());
      manifest_ = std::move(document);
      return true;
    }
    auto refused = document ? refusedPath(document.get()) : nullptr;
    reason = refused ? OString::format("The manifest from [%s] names a path outside its folder: [%s]",
                                       &redirectedManifestUri_, refused)
                     : OString::format(document ? "The manifest from [%s] is not one this system can install"
                                                : "The manifest from [%s] is not a JSON document",
                                       &redirectedManifestUri_);
  }
  // A later run would take a refused manifest left here as its record, unchecked.
  if (OFileManager::doesFileExist(path.get())) OFileManager::deleteFile(path.get());
  if (reason) setErrorMessage(std::move(reason));
  return false;
}

bool OGameManifestDownload::takeManifest(std::unique_ptr<OJSon> document) {
  if (!document || !validateManifest(document.get())) return false;
  manifest_ = copyOf(document.get());
  document_ = std::move(document);
  parseInstallCommands();
  return parseFileEntries();
}

bool OGameManifestDownload::validateManifest(OJSon* document) const {
  toRoot(document);
  if (!document->selectKey(&MANIFEST_INSTALL) || !document->selectKey(&MANIFEST_PATHS)) return false;
  uint32_t count = document->size();
  if (count == 0) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!selectElement(document, i) ||
        !elementPath(document, "ManifestDownloaderLib::OGameManifestDownload::validateManifest")) {
      return false;
    }
    if (i == 0) {
      if (document->getString(&MANIFEST_CRC)->isEmpty() || document->getInt64(&MANIFEST_SIZE) == 0) return false;
      if (!document->selectKey(&MANIFEST_ACTIONS) || document->size() == 0) return false;
    }
  }
  toRoot(document);
  return true;
}

void OGameManifestDownload::parseInstallCommands() {
  OJSon* document = document_.get();
  toRoot(document);
  if (!document->selectKey(&MANIFEST_INSTALL) || !document->selectKey(&MANIFEST_EXECUTE)) return;
  requiresAdmin_ = document->getString(&MANIFEST_RIGHTS)->equalsIgnoreCase(&MANIFEST_RIGHTS_ADMIN);
  if (!document->selectKey(&MANIFEST_COMMANDS)) return;
  uint32_t count = document->size();
  for (uint32_t i = 0; i < count; ++i) {
    if (!document->selectIndex(static_cast<int>(i))) continue;
    auto command = std::make_unique<ManifestInstallCommand>();
    command->path = std::move(*document->getString(&MANIFEST_PATH));
    auto size = document->getString(&MANIFEST_SIZE);
    command->crc = std::move(*document->getString(&MANIFEST_CRC));
    command->command = std::move(*document->getString(&MANIFEST_COMMAND));
    document->selectParent();
    if (command->path.isEmpty() || size->isEmpty() || command->crc.isEmpty() || command->command.isEmpty()) continue;
    command->size = size->toInt64();
    totalSize_.fetch_add(unsignedOf(command->size));
    std::lock_guard<std::mutex> guard(listLock_);
    commands_.push_back(std::move(command));
  }
}

bool OGameManifestDownload::parseFileEntries() {
  OJSon* document = document_.get();
  toRoot(document);
  auto redirected = document->getString(&DETAILS_REDIRECTED_URI);
  if (redirected->isNotEmpty()) redirectedManifestUri_ = *redirected;
  if (!document->selectKey(&MANIFEST_INSTALL) || !document->selectKey(&MANIFEST_PATHS)) return true;
  uint32_t count = document->size();
  for (uint32_t i = 0; i < count; ++i) {
    // Also a record left by an earlier run must not place a file outside the folder.
    std::unique_ptr<OString> relative;
    if (!selectElement(document, i) ||
        !(relative = elementPath(document, "ManifestDownloaderLib::OGameManifestDownload::parseFileEntries"))) {
      return false;
    }
    auto entry = std::make_unique<ManifestFileEntry>();
    entry->url = baseUrl_;
    entry->url.append(document->getString(&MANIFEST_PATH).get());
    entry->destination = downloadFolder_;
    entry->destination.append(relative.get());
    entry->size = unsignedOf(document->getInt64(&MANIFEST_SIZE));
    entry->downloaded.store(unsignedOf(document->getInt64(&DETAILS_DOWNLOADED)));
    entry->crc = std::move(*document->getString(&MANIFEST_CRC));
    entry->element = i;
    if (entry->downloaded.load() > 0 && !OFileManager::doesFileExist(&entry->destination)) {
      // Extracted, moved or deleted since it was recorded: fetched again, never a placeholder.
      entry->downloaded.store(0);
      recordProgress(entry.get(), nullptr);
      selectElement(document, i);
    }
    entry->complete = entry->downloaded.load() >= entry->size;
    entry->actions = actionsOf(document);
    totalSize_.fetch_add(entry->size);
    std::lock_guard<std::mutex> guard(listLock_);
    entries_.push_back(std::move(entry));
  }
  toRoot(document);
  return true;
}

bool OGameManifestDownload::saveDocument() {
  // Files that became complete are on the disk before the record says so: each flushed alone, or many at once
  // with one flush of the file system. Until that succeeds the record on disk keeps its older progress.
  if (!unsynced_.empty()) {
    bool synced = true;
    if (unsynced_.size() > kSyncEachUpTo) {
      synced = OFileSync::syncFileSystem(&downloadFolder_);
    } else {
      for (const ManifestFileEntry* entry : unsynced_) synced = OFileSync::syncFile(&entry->destination) && synced;
    }
    if (!synced) return false;
    unsynced_.clear();
  }
  OStringOutputStream text;
  document_->write(&text);
  auto path = detailsPath();
  // It holds the manifest's URL, token and all: this account's alone.
  return OAtomicFile::write(path.get(), text.text.get(), OPrivateFile::kMode);
}

bool OGameManifestDownload::preallocateFiles() {
  // Weighed before anything is allocated: a game that does not fit takes no room at all.
  uint64_t needed = 0;
  for (const auto& entry : entries_) {
    if (!OFileManager::doesFileExist(&entry->destination)) needed += entry->size;
  }
  uint64_t available = 0;
  if (needed > 0 && ODiskSpace::available(&downloadFolder_, &available) && needed > available) {
    OLOG_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::preallocateFiles",
            "The files of [%s] need %l bytes; %l are available", OLogText::url(redirectedManifestUri_), needed,
            available);
    setErrorMessage(std::make_unique<OString>(FILE_DOWNLOAD_STORAGE_MESSAGE));
    return false;
  }
  // A file with bytes gets its room as its download starts (allocateFile): a thousand allocations
  // made here would hold up the first byte.
  for (const auto& entry : entries_) {
    if (isStopRequested()) return true;
    if (entry->size > 0 || OFileManager::doesFileExist(&entry->destination)) continue;
    // Nothing to download or allocate, but the installer still finds the (empty) file.
    auto parent = OFileManager::getParentFolder(&entry->destination);
    if (parent && !OFileManager::doesFolderExist(parent.get())) OFileManager::createFolders(parent.get());
    OFileOutputStream::create(&entry->destination, false);
  }
  return true;
}

bool OGameManifestDownload::allocateFile(const ManifestFileEntry* entry) {
  if (OFileManager::doesFileExist(&entry->destination)) return true;
  // A path with folders needs them before its file.
  auto parent = OFileManager::getParentFolder(&entry->destination);
  if (parent && !OFileManager::doesFolderExist(parent.get())) OFileManager::createFolders(parent.get());
  if (OFileManager::createEmptyFile(&entry->destination, entry->size)) return true;
  // The disk filled after the check (or the file cannot be made): nothing more is allocated.
  setErrorMessage(std::make_unique<OString>(FILE_DOWNLOAD_STORAGE_MESSAGE));
  return false;
}

bool OGameManifestDownload::fileMatches(const ManifestFileEntry* entry, bool* stopped) {
  auto stream = OFileInputStream::open(&entry->destination);
  if (!stream || stream->size() != entry->size) return false;
  // Without a CRC only a record that is the manifest's vouches for the bytes.
  if (!entry->crc.isHex()) return !rebuild_;
  std::vector<uint8_t> block(1 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    // A large game takes a while to read: a stop does not wait for it.
    if (isStopRequested()) {
      *stopped = true;
      return false;
    }
    int n = stream->read(block.data(), static_cast<int>(block.size()));
    if (n < 0) return false;
    if (n == 0) break;
    crc = crc32(crc, block.data(), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc) == static_cast<uint32_t>(entry->crc.hexToUInt64(2));
}

bool OGameManifestDownload::checkFiles() {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::checkFiles";
  for (const auto& owned : entries_) {
    ManifestFileEntry* entry = owned.get();
    if (entry->size == 0) continue;
    auto stream = OFileManager::doesFileExist(&entry->destination) ? OFileInputStream::open(&entry->destination)
                                                                   : nullptr;
    bool there = stream != nullptr;
    bool sized = there && stream->size() == entry->size;
    stream.reset();
    bool keep = false;
    if (entry->complete || (rebuild_ && sized)) {
      bool stopped = false;
      if (sized && fileMatches(entry, &stopped)) {
        entry->complete = true;
        entry->crcChecked = entry->crc.isHex();
        if (entry->downloaded.load() != entry->size) {
          entry->downloaded.store(entry->size);
          recordProgress(entry, nullptr);
        }
        continue;
      }
      if (stopped) return false;
      if (entry->complete) {
        OLOG_AT(nullptr, kOperation, "[%s] no longer matches its size or CRC; it is fetched again alone",
                &entry->destination);
      }
    } else {
      // Partly fetched (or not at all): it resumes only in a file of its own size; a rebuilt record trusts no part.
      keep = !rebuild_ && (sized || entry->downloaded.load() == 0);
    }
    if (!keep) {
      entry->complete = false;
      entry->crcChecked = false;
      entry->downloaded.store(0);
      recordProgress(entry, nullptr);
    }
    // The allocation makes it anew at its size.
    if (there && !sized) OFileManager::deleteFile(&entry->destination);
  }
  return true;
}

bool OGameManifestDownload::getResumeInfo(const ManifestFileEntry* entry, ResumeInfo* info) {
  OJSon* document = document_.get();
  if (!selectElement(document, entry->element) || !document->hasKey(&DETAILS_DOWNLOADED)) return false;
  info->downloaded = unsignedOf(document->getInt64(&DETAILS_DOWNLOADED));
  info->rangeCount = 1;
  if (document->hasKey(&DETAILS_THREADS) && document->selectKey(&DETAILS_THREADS)) {
    info->rangeCount = document->size();
    for (uint32_t i = 0; info->rangeCount > 1 && i < info->rangeCount; ++i) {
      ResumeInfo::Range range;
      if (document->selectIndex(static_cast<int>(i))) {
        range.start = unsignedOf(document->getInt64(&DETAILS_START_OFFSET));
        range.current = unsignedOf(document->getInt64(&DETAILS_CURRENT_OFFSET));
        range.size = unsignedOf(document->getInt64(&DETAILS_RANGE_SIZE));
        document->selectParent();
      }
      info->ranges.push_back(range);
    }
  }
  toRoot(document);
  return true;
}

std::shared_ptr<OFileDownload> OGameManifestDownload::createFileDownload(ManifestFileEntry* entry) {
  ResumeInfo resume;
  bool resumed = getResumeInfo(entry, &resume);
  uint32_t count = resumed ? resume.rangeCount : defaultRangeCount_;
  auto download = std::make_shared<OFileDownload>(&entry->url, &entry->destination, nullptr, count);
  // A durable log line per file would cost more than a small file: failures only, and one line per game.
  download->setQuiet(true);
  // With the pre-allocated file in place the download asks for no size of its own.
  download->setTotalSize(entry->size);
  if (resumed && count == 1) {
    download->setStreamRange(0, 0, resume.downloaded, entry->size);
  } else if (resumed && count > 1) {
    for (uint32_t i = 0; i < count; ++i) {
      const ResumeInfo::Range& r = resume.ranges[i];
      download->setStreamRange(i, r.start, r.current, r.size);
    }
  } else {
    // No saved ranges to trust (also an empty "threads"): the file is fetched whole.
    download->splitStreams();
  }
  return download;
}

bool OGameManifestDownload::recordProgress(const ManifestFileEntry* entry, const OFileDownload* download) {
  OJSon* document = document_.get();
  if (!selectElement(document, entry->element)) {
    toRoot(document);
    return false;
  }
  document->setUInt64(&DETAILS_DOWNLOADED, entry->downloaded.load());
  auto streams = download != nullptr && download->getStreamCount() > 1 ? download->getStreamsJson() : nullptr;
  auto parsed = streams ? OJSon::parse(streams.get()) : nullptr;
  if (parsed && parsed->selectKey(&STREAMS)) {
    document->createArray(&DETAILS_THREADS);
    for (uint32_t i = 0; i < parsed->size(); ++i) {
      if (!parsed->selectIndex(static_cast<int>(i))) continue;
      OJSon range;
      range.setUInt64(&DETAILS_START_OFFSET, unsignedOf(parsed->getInt64(&STREAM_START_OFFSET)));
      range.setUInt64(&DETAILS_CURRENT_OFFSET, unsignedOf(parsed->getInt64(&STREAM_CURRENT_OFFSET)));
      range.setUInt64(&DETAILS_RANGE_SIZE, unsignedOf(parsed->getInt64(&STREAM_SIZE)));
      document->putDocument(&DETAILS_THREADS, &range);
      parsed->selectParent();
    }
  } else if (download == nullptr && document->hasKey(&DETAILS_THREADS)) {
    // Progress thrown away: no saved range may resume it.
    document->createArray(&DETAILS_THREADS);
  }
  toRoot(document);
  return true;
}

bool OGameManifestDownload::startFile(ManifestFileEntry* entry) {
  if (!allocateFile(entry)) return false;
  auto download = createFileDownload(entry);
  {
    std::lock_guard<std::mutex> guard(listLock_);
    active_.push_back(Active{entry, download});
  }
  // A lane runs it; its end wakes this thread's wait, so the next file starts at once.
  lanes_->submit(std::move(download));
  return true;
}

void OGameManifestDownload::releaseFile(ManifestFileEntry* entry) {
  std::shared_ptr<OFileDownload> ended;
  {
    std::lock_guard<std::mutex> guard(listLock_);
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->entry != entry) continue;
      ended = std::move(it->download);
      active_.erase(it);
      break;
    }
  }
  // Freed here or by its lane, whichever lets go last; not under the lock the owner's polls take.
  ended.reset();
}

std::unique_ptr<OString> OGameManifestDownload::crcMismatch(const ManifestFileEntry* entry,
                                                           const OFileDownload* download) const {
  if (!entry->crc.isHex()) return nullptr;
  uint32_t actual = 0;
  if (!download->getWrittenCrc(&actual)) {
    auto stream = OFileInputStream::open(&entry->destination);
    if (!stream) return OString::format("Unable to read [%s] to check its CRC", &entry->destination);
    actual = OUnZip::computeCrc32(stream.get());
  }
  if (actual == static_cast<uint32_t>(entry->crc.hexToUInt64(2))) return nullptr;
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", actual);
  OString got{std::string_view(hex)};
  return OString::format("CRC mismatch for [%s]: the manifest gives %s, the downloaded file has %s",
                         OLogText::url(entry->url), OLogText::clip(entry->crc), &got);
}

bool OGameManifestDownload::endFile(ManifestFileEntry* entry, OFileDownload* download) {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::downloadFiles";
  std::unique_ptr<OString> reason;
  if (download->getState() == FILE_DOWNLOAD_COMPLETE) {
    // A file that is not the manifest's is a bad download, fetched again from its start.
    reason = crcMismatch(entry, download);
    if (!reason) {
      entry->complete = true;
      entry->crcChecked = entry->crc.isHex();
      unsynced_.push_back(entry);
      installer_->markReady(entry->element, entry->crcChecked);
      return true;
    }
    entry->downloaded.store(0);
    recordProgress(entry, nullptr);
  } else {
    reason = download->getErrorMessage();
    if (!reason || reason->isEmpty()) reason = OString::format("Downloading [%s] failed", OLogText::url(entry->url));
    lanes_->noteFailure(download->getErrorCode());
  }
  ++entry->failures;
  OLOG_AT(nullptr, kOperation, "Attempt %d of %d for [%s] failed: %s", entry->failures, kFileAttempts,
          OLogText::url(entry->url), reason);
  if (entry->failures >= kFileAttempts) {
    setErrorMessage(std::move(reason));
    return false;
  }
  // A server back within a few seconds costs nothing: 1 s, then 2 s, then 4 s.
  entry->notBefore = std::chrono::steady_clock::now() + std::chrono::seconds(1LL << std::min(entry->failures - 1, 6));
  return true;
}

bool OGameManifestDownload::downloadFiles() {
  using Clock = std::chrono::steady_clock;
  if (!lanes_->usable()) {
    setErrorMessage(OString::format("No connection could be set up to download [%s]",
                                    OLogText::url(redirectedManifestUri_)));
    return false;
  }
  auto lastSave = Clock::now();
  bool unsaved = false;
  for (;;) {
    if (isStopRequested()) {
      bool paused = !active_.empty();
      stopFiles();
      stopCacheDownloads();
      if (paused) setState(FILE_DOWNLOAD_PAUSED);
      saveDocument();
      return true;
    }
    auto now = Clock::now();
    // Take in what the running downloads did; the state first, so the bytes of an ended one are all counted.
    std::vector<std::pair<ManifestFileEntry*, OFileDownload*>> running;
    for (const Active& file : active_) running.emplace_back(file.entry, file.download.get());
    for (auto [entry, download] : running) {
      bool ended = hasEnded(download->getState());
      uint64_t bytes = download->getDownloadedBytes();
      if (bytes > entry->downloaded.load()) {
        entry->downloaded.store(bytes);
        unsaved = recordProgress(entry, download) || unsaved;
      }
      if (!ended) continue;
      bool fine = endFile(entry, download);
      releaseFile(entry);
      unsaved = true;
      if (!fine) {
        stopFiles();
        saveDocument();
        return false;
      }
    }
    // Start what may start, in manifest order.
    bool waiting = false;
    auto wake = now + std::chrono::milliseconds(kPollMs);
    for (const auto& entry : entries_) {
      if (active_.size() >= lanes_->width()) break;
      if (entry->complete || entry->failures >= kFileAttempts) continue;
      bool running = false;
      for (const Active& file : active_) running = running || file.entry == entry.get();
      if (running) continue;
      if (entry->notBefore > now) {
        waiting = true;
        wake = std::min(wake, entry->notBefore);
        continue;
      }
      if (!startFile(entry.get())) {
        stopFiles();
        saveDocument();
        return false;
      }
    }
    // The record may lag the disk by a second, never lead it: it is saved after the bytes were written.
    // Saved at every poll it would hold up the small files (the whole record, written through).
    if (unsaved && (Clock::now() - lastSave >= std::chrono::milliseconds(kSaveMs) || active_.empty())) {
      saveDocument();
      lastSave = Clock::now();
      unsaved = false;
    }
    if (active_.empty() && !waiting) {
      OLOG_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::downloadFiles",
              "ODownload Complete for the %d files of [%s]", static_cast<int32_t>(entries_.size()),
              OLogText::url(redirectedManifestUri_));
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count();
    waitFor(std::max<int64_t>(left, 1));
  }
}

void OGameManifestDownload::stopFiles() {
  std::vector<ManifestFileEntry*> stopped;
  // All asked at once: each takes up to a moment to notice.
  for (const Active& file : active_) file.download->stop();
  // Stopped first, so the record holds every byte that reached the file.
  lanes_->stopAll();
  for (const Active& file : active_) {
    uint64_t bytes = file.download->getDownloadedBytes();
    if (bytes > file.entry->downloaded.load()) file.entry->downloaded.store(bytes);
    recordProgress(file.entry, file.download.get());
    stopped.push_back(file.entry);
  }
  for (ManifestFileEntry* entry : stopped) releaseFile(entry);
}

bool OGameManifestDownload::waitForInstallers() {
  if (commands_.empty()) return true;
  for (;;) {
    bool all = true;
    for (const auto& command : commands_) {
      if (!cache_->isAvailable(command.get())) all = false;
      if (cache_->isFailed(command.get())) {
        auto reason = cache_->failureOf(&command->path);
        setErrorMessage(reason->isNotEmpty() ? std::move(reason)
                                             : OString::format("The installer [%s] failed", &command->path));
        return false;
      }
    }
    if (all || isStopRequested()) return true;
    waitFor(kPollMs);
  }
}

void OGameManifestDownload::stopCacheDownloads() {
  for (const auto& command : commands_) cache_->stopDownload(&command->path);
}

}  // namespace ManifestDownloaderLib

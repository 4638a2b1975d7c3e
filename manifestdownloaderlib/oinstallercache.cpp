/*
 * Keeps one installer file per name made from its URI in a cache folder, shared by the games whose
 * installers name it, and mirrors the entries in a JSON index that is read once at construction
 * and rewritten after each change. A game calls add to start or reuse a download and to be listed
 * under the entry, and watch to be woken when that download ends. Each state query runs update,
 * which takes in an ended download, checks its CRC and fetches again up to three times, so polling
 * moves an entry forward. release drops a game and deletes the file once no game names it. All
 * entry state is guarded by one recursive mutex, because update and add call each other while
 * holding it.
 */
#include "manifestdownloaderlib/oinstallercache.h"

#include <algorithm>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "formatlib/ounzip.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "networklib/ofiledownload.h"
#include "platformlib/oatomicfile.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"

namespace ManifestDownloaderLib {

namespace {

constexpr const char* kUpdate = "OInstallerCache::update";
// Fetches of an installer that keep failing its CRC before it counts as failed.
constexpr int32_t kCrcFetches = 3;
// Passed to the JSON parser as its byte limit; when the parser returns no document, the cache
// starts with no entries.
constexpr uint64_t kMaxIndexBytes = 16 * 1024 * 1024;

// Downloading and failed are written under their own names, but loadIndex trusts only the
// available text, so either one reloads as none and is fetched again on the next request.
const OString* stateText(OInstallerCacheState state) {
  switch (state) {
    case INSTALLER_CACHE_DOWNLOADING:
      return &CACHE_STATE_DOWNLOADING;
    case INSTALLER_CACHE_AVAILABLE:
      return &CACHE_STATE_AVAILABLE;
    case INSTALLER_CACHE_FAILED:
      return &CACHE_STATE_FAILED;
    default:
      return &CACHE_STATE_NONE;
  }
}

// The name becomes a file in the cache folder: it has no separator left, but
// "." and ".." would name the folder or its parent.
bool isUsableName(const OString* name) {
  static constexpr OString kDot{u"."}, kDotDot{u".."};
  if (name == nullptr || name->isEmpty() || name->equals(&kDot) || name->equals(&kDotDot)) return false;
  return name->indexOfChar(u'\0') < 0;
}

}  // namespace

InstallerCacheEntry::InstallerCacheEntry() = default;
InstallerCacheEntry::~InstallerCacheEntry() = default;

// Built once on the first call, from the folder and index path in the platform settings, and never
// deleted; C++ initializes a function-local static only once, even when several threads call this
// first.
OInstallerCache* OInstallerCache::shared() {
  static OInstallerCache* cache = [] {
    auto settings = OPlatformSettings::load();
    auto folder = settings->installerCacheFolder();
    auto index = settings->installerCacheIndex();
    return new OInstallerCache(folder.get(), index.get());
  }();
  return cache;
}

// Trailing slashes are trimmed so that fileOf's "%s/%s" gives a single separator: "/cache//"
// becomes "/cache", while a lone "/" is kept.
OInstallerCache::OInstallerCache(const OString* folder, const OString* indexPath)
    : folder_(folder != nullptr ? *folder : OString()), indexPath_(indexPath != nullptr ? *indexPath : OString()) {
  while (folder_.length() > 1 && folder_.endsWithChar(u'/')) folder_ = folder_.substringInto(0, folder_.length() - 1);
  loadIndex();
}

void OInstallerCache::loadIndex() {
  if (indexPath_.isEmpty() || !OFileManager::doesFileExist(&indexPath_)) return;
  auto stream = OFileInputStream::open(&indexPath_);
  std::unique_ptr<OString> refusal;
  auto index = stream ? OJSon::parseStream(stream.get(), kMaxIndexBytes, &refusal) : nullptr;
  if (!index || !index->selectKey(&CACHE_INDEX_CACHE)) return;
  for (uint32_t i = 0, n = index->size(); i < n; ++i) {
    if (!index->selectIndex(static_cast<int>(i))) continue;
    auto entry = std::make_unique<InstallerCacheEntry>();
    entry->uri = *index->getString(&CACHE_INDEX_URI);
    entry->name = *index->getString(&CACHE_INDEX_EXE);
    entry->crc = *index->getString(&CACHE_INDEX_CRC);
    entry->size = static_cast<uint64_t>(index->getInt64(&CACHE_INDEX_SIZE));
    // A missing or unreadable state counts as not available.
    bool available = index->getString(&CACHE_INDEX_STATE)->equals(&CACHE_STATE_AVAILABLE);
    // The games list is read inside the item and then left with selectParent, so the selectParent
    // after it returns to the array.
    if (index->selectKey(&CACHE_INDEX_GAMES)) {
      for (uint32_t g = 0; g < index->size(); ++g) {
        if (auto game = index->getStringAt(g); game && game->isNotEmpty()) entry->games.push_back(*game);
      }
      index->selectParent();
    }
    index->selectParent();
    // Only a name the URI gives may name a file here.
    auto name = getCacheName(&entry->uri);
    if (!isUsableName(name.get()) || !name->equals(&entry->name) || find(name.get()) != nullptr) continue;
    auto file = fileOf(entry.get());
    // Available also requires the file on disk: a file removed by hand reloads as none, so the
    // next add fetches it again.
    bool present = available && OFileManager::doesFileExist(file.get());
    entry->state = present ? INSTALLER_CACHE_AVAILABLE : INSTALLER_CACHE_NONE;
    entries_.push_back(std::move(entry));
  }
}

OInstallerCache::~OInstallerCache() = default;

std::unique_ptr<OString> OInstallerCache::getCacheName(const OString* uri) {
  if (uri == nullptr) return nullptr;
  static constexpr OString kSchemeEnd{u"//"};
  int at = uri->indexOf(&kSchemeEnd);
  auto name = std::make_unique<OString>(uri->substringInto(at >= 0 ? at + 2 : 1, -1));
  static constexpr OString kBackslash{u"\\"}, kSlash{u"/"}, kColon{u":"}, kUnderscore{u"_"};
  name->replaceAll(&kBackslash, &kUnderscore);
  name->replaceAll(&kSlash, &kUnderscore);
  name->replaceAll(&kColon, &kUnderscore);
  return name;
}

// Matching ignores case, so two URIs that differ only in case share one entry and one file.
InstallerCacheEntry* OInstallerCache::find(const OString* name) {
  if (name == nullptr) return nullptr;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& entry : entries_) {
    if (entry->name.equalsIgnoreCase(name)) return entry.get();
  }
  return nullptr;
}

InstallerCacheEntry* OInstallerCache::entryOf(const OString* uri) {
  auto name = getCacheName(uri);
  return name ? find(name.get()) : nullptr;
}

std::unique_ptr<OString> OInstallerCache::fileOf(const InstallerCacheEntry* entry) const {
  return OString::format("%s/%s", &folder_, &entry->name);
}

// Calls every registered wake while holding the waiters' lock, so watch and unwatch cannot change
// the list during the loop.
void InstallerWaiters::wakeAll() {
  std::lock_guard<std::mutex> guard(lock);
  for (const auto& [token, wake] : wakes) wake();
}

void OInstallerCache::startDownload(InstallerCacheEntry* entry) {
  auto file = fileOf(entry);
  // The cache file path is the download's destination.
  entry->download = OFileDownload::create(&entry->uri, file.get(), nullptr, 1, 0);
  if (entry->download) {
    // Its end wakes the games that wait for it: they take it in at once, with no poll.
    entry->download->callOnEnd([waiters = entry->waiters] { waiters->wakeAll(); });
    // A download that cannot start is dropped, and the entry becomes failed at once rather than
    // staying in downloading.
    if (!entry->download->start()) entry->download.reset();
  }
  entry->state = entry->download ? INSTALLER_CACHE_DOWNLOADING : INSTALLER_CACHE_FAILED;
}

// Tokens count up from 1 for each entry, so 0 is free to mean that nothing was registered: an
// unknown URI or an empty wake. unwatch ignores 0.
uint64_t OInstallerCache::watch(const OString* uri, std::function<void()> wake) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InstallerCacheEntry* entry = entryOf(uri);
  if (entry == nullptr || !wake) return 0;
  std::lock_guard<std::mutex> waitersGuard(entry->waiters->lock);
  uint64_t token = ++entry->waiters->next;
  entry->waiters->wakes.emplace_back(token, std::move(wake));
  return token;
}

void OInstallerCache::unwatch(const OString* uri, uint64_t token) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InstallerCacheEntry* entry = entryOf(uri);
  if (entry == nullptr || token == 0) return;
  std::lock_guard<std::mutex> waitersGuard(entry->waiters->lock);
  auto& wakes = entry->waiters->wakes;
  wakes.erase(std::remove_if(wakes.begin(), wakes.end(), [&](const auto& w) { return w.first == token; }),
              wakes.end());
}

// Returns false only for a URI whose name isUsableName refuses; every accepted call saves the
// index, even when nothing changed.
bool OInstallerCache::add(const OString* uri, const OString* crc, const OString* game) {
  auto name = getCacheName(uri);
  if (!isUsableName(name.get())) {
    OLOG_FAILURE_AT(nullptr, "OInstallerCache::add", "Installer URI refused [%s]", uri ? OLogText::url(*uri) : OString());
    return false;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InstallerCacheEntry* entry = find(name.get());
  if (entry == nullptr) {
    auto created = std::make_unique<InstallerCacheEntry>();
    created->name = *name;
    created->uri = *uri;
    if (crc != nullptr && crc->isNotEmpty()) created->crc = *crc;
    entry = created.get();
    entries_.push_back(std::move(created));
    startDownload(entry);
  } else if (entry->download) {
    // Running or ended: starting again changes nothing.
    (void)entry->download->start();
  } else {
    // Asked for anew, not fetched again after a failed check: the count starts over.
    if (entry->state != INSTALLER_CACHE_NONE) entry->crcFailures = 0;
    startDownload(entry);
  }
  // Each game is listed once, compared exactly; release later removes it by folder.
  if (game != nullptr && game->isNotEmpty() &&
      std::none_of(entry->games.begin(), entry->games.end(), [&](const OString& g) { return g.equals(game); })) {
    entry->games.push_back(*game);
  }
  saveIndex();
  return true;
}

// Removes each game that equals the folder or lies under it: for "/g/a", both "/g/a" and "/g/a/x"
// go, but "/g/ab" stays. An entry left with no game loses its download and its file, but stays in
// the list as none, so a later add reuses it.
void OInstallerCache::release(const OString* gameFolder) {
  if (gameFolder == nullptr || gameFolder->isEmpty()) return;
  OString inside(*gameFolder);
  if (!inside.endsWithChar(u'/')) inside.appendChar(u'/');
  auto named = [&](const OString& game) { return game.equals(gameFolder) || game.startsWith(&inside); };
  std::lock_guard<std::recursive_mutex> guard(lock_);
  bool changed = false;
  for (const auto& entry : entries_) {
    size_t before = entry->games.size();
    entry->games.erase(std::remove_if(entry->games.begin(), entry->games.end(), named), entry->games.end());
    if (entry->games.size() == before) continue;
    changed = true;
    if (!entry->games.empty()) continue;
    if (entry->download) OThread::stopAndDelete(entry->download);
    auto file = fileOf(entry.get());
    if (OFileManager::doesFileExist(file.get())) OFileManager::deleteFile(file.get());
    OLOG_AT(nullptr, "OInstallerCache::release", "Installer [%s] removed with the last game that named it", file);
    entry->state = INSTALLER_CACHE_NONE;
    entry->size = 0;
    entry->crcFailures = 0;
    entry->failure = OString();
  }
  if (changed) saveIndex();
}

// Only an entry in downloading with a download object is examined; a download still running
// returns early without saving the index.
void OInstallerCache::update(InstallerCacheEntry* entry) {
  if (entry == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Because currentState calls this, a query from any game that still waits restarts a download
  // left at none by stopDownload.
  if (entry->state == INSTALLER_CACHE_NONE && !entry->download) {
    // Its download was stopped for a game that no longer waits; another may.
    add(&entry->uri, nullptr);
    return;
  }
  if (entry->state != INSTALLER_CACHE_DOWNLOADING || !entry->download) return;
  auto file = fileOf(entry);
  OFileDownloadState state = entry->download->getState();
  if (state == FILE_DOWNLOAD_COMPLETE) {
    // The size is read before reset drops the download, because it is kept as the entry's size
    // once the file is available.
    uint64_t size = entry->download->getTotalSize();
    entry->download.reset();
    OLOG_AT(nullptr, kUpdate, "CRC Checking Installer Downloaded File [%s]", file);
    if (verifyCrc(entry)) {
      OLOG_AT(nullptr, kUpdate, "CRC Checking Installer Downloaded File [%s] Success", file);
      entry->size = size;
      entry->state = INSTALLER_CACHE_AVAILABLE;
    } else if (++entry->crcFailures < kCrcFetches) {
      OLOG_FAILURE_AT(nullptr, kUpdate, "CRC Checking Installer Downloaded File [%s] Failed CRC32 check, deleting and restarting",
                      file);
      OFileManager::deleteFile(file.get());
      entry->state = INSTALLER_CACHE_NONE;
      // The state is set to none first so that add keeps crcFailures and starts a new download.
      add(&entry->uri, nullptr);
    } else {
      // Fetching a file that never matches again would never end.
      entry->failure = *OString::format("The installer [%s] failed its CRC check %d times", OLogText::url(entry->uri),
                                        entry->crcFailures);
      OLOG_FAILURE_AT(nullptr, kUpdate, "%s", &entry->failure);
      OFileManager::deleteFile(file.get());
      entry->state = INSTALLER_CACHE_FAILED;
    }
  } else if (state == FILE_DOWNLOAD_FAILED) {
    auto message = entry->download->getErrorMessage();
    OLOG_FAILURE_AT(nullptr, kUpdate, "OInstallerCache Download File [%s] Failed due to [%s]", file, message);
    entry->failure =
        *OString::format("The installer [%s] could not be fetched: %s", OLogText::url(entry->uri), message);
    OFileManager::deleteFile(file.get());
    entry->state = INSTALLER_CACHE_FAILED;
  } else {
    return;
  }
  saveIndex();
}

// With no CRC given, every file passes. The hex text may start with "0x" in any case, and only the
// low 32 bits of the parsed value are compared with the file's CRC-32; a file that cannot be
// opened fails.
bool OInstallerCache::verifyCrc(const InstallerCacheEntry* entry) {
  if (entry == nullptr) return false;
  if (entry->crc.isEmpty()) return true;
  auto file = fileOf(entry);
  auto stream = OFileInputStream::open(file.get());
  if (!stream) return false;
  static constexpr OString kPrefix{u"0x"};
  uint32_t expected = static_cast<uint32_t>(entry->crc.hexToUInt64(entry->crc.startsWithIgnoreCase(&kPrefix) ? 2 : 0));
  return OUnZip::computeCrc32(stream.get()) == expected;
}

// Unknown commands report none without creating an entry; known ones are moved forward by update
// before their state is read.
OInstallerCacheState OInstallerCache::currentState(const ManifestInstallCommand* command) {
  if (command == nullptr) return INSTALLER_CACHE_NONE;
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InstallerCacheEntry* entry = entryOf(&command->path);
  if (entry == nullptr) return INSTALLER_CACHE_NONE;
  update(entry);
  return entry->state;
}

bool OInstallerCache::isAvailable(const ManifestInstallCommand* command) {
  return currentState(command) == INSTALLER_CACHE_AVAILABLE;
}

bool OInstallerCache::isFailed(const ManifestInstallCommand* command) {
  return currentState(command) == INSTALLER_CACHE_FAILED;
}

void OInstallerCache::stopDownload(const OString* uri) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InstallerCacheEntry* entry = entryOf(uri);
  if (entry == nullptr || !entry->download) return;
  // A download that has just finished is taken in first rather than thrown away.
  update(entry);
  if (!entry->download) return;
  // A stop affects every game that shares the entry; update restarts it when another game still
  // asks.
  bool unfinished = entry->state == INSTALLER_CACHE_DOWNLOADING;
  OThread::stopAndDelete(entry->download);
  if (unfinished) {
    // Nothing is fetching it now: the next game that asks starts it again.
    entry->state = INSTALLER_CACHE_NONE;
    saveIndex();
  }
}

// A running download reports its live bytes, an available file the size recorded when it passed
// its check; every other case reports 0.
uint64_t OInstallerCache::getDownloadedBytes(const OString* uri) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InstallerCacheEntry* entry = entryOf(uri);
  if (entry == nullptr) return 0;
  if (entry->state == INSTALLER_CACHE_DOWNLOADING && entry->download) return entry->download->getDownloadedBytes();
  if (entry->state == INSTALLER_CACHE_AVAILABLE) return entry->size;
  return 0;
}

// Empty when the URI has no entry or the entry has not failed.
std::unique_ptr<OString> OInstallerCache::failureOf(const OString* uri) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  InstallerCacheEntry* entry = entryOf(uri);
  return std::make_unique<OString>(entry != nullptr ? entry->failure : OString());
}

// Writes every entry, including those at none with no games, and creates the index's parent
// folders first. The index is replaced through OAtomicFile; the result is false when there is no
// index path or when that write fails.
bool OInstallerCache::saveIndex() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (indexPath_.isEmpty()) return false;
  OJSon index;
  index.createArray(&CACHE_INDEX_CACHE);
  for (const auto& entry : entries_) {
    OJSon item;
    item.setString(&CACHE_INDEX_EXE, &entry->name);
    item.setString(&CACHE_INDEX_URI, &entry->uri);
    item.setUInt64(&CACHE_INDEX_SIZE, entry->size);
    item.setString(&CACHE_INDEX_CRC, &entry->crc);
    item.setString(&CACHE_INDEX_STATE, stateText(entry->state));
    item.createArray(&CACHE_INDEX_GAMES);
    for (const OString& game : entry->games) item.appendString(&CACHE_INDEX_GAMES, &game);
    index.putDocument(&CACHE_INDEX_CACHE, &item);
  }
  OStringOutputStream text;
  index.write(&text);
  auto parent = OFileManager::getParentFolder(&indexPath_);
  if (parent && !OFileManager::doesFolderExist(parent.get())) OFileManager::createFolders(parent.get());
  return OAtomicFile::write(&indexPath_, text.text.get());
}

}  // namespace ManifestDownloaderLib

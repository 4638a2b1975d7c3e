#include "manifestdownloaderlib/omanifestrecord.h"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "corelib/opathrules.h"
#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "manifestdownloaderlib/ofileinstaller.h"
#include "networklib/ofiledownload.h"
#include "platformlib/oatomicfile.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofileoutputstream.h"
#include "platformlib/ofilesync.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oprivatefile.h"
#include "platformlib/oprocess.h"
#include "platformlib/osystem.h"

namespace ManifestDownloaderLib {

namespace {

// Opens path for reading into *stream (null when it cannot be opened), waiting while the process has no
// descriptor; false when a stop ended that wait.
bool openWaiting(const OString& path, const ODescriptorWait::Pause& pause, std::unique_ptr<OFileInputStream>* stream) {
  OStatus opened = ODescriptorWait::retry(
      [&] {
        OStatus why;
        *stream = OFileInputStream::open(&path, &why);
        return why;
      },
      pause, path);
  return *stream || !opened.outOfDescriptors();
}

// A manifest or download record larger than this is refused (settings.json can say otherwise).
constexpr const char* kMaxDocumentKey = "manifest_max_bytes";
constexpr int64_t kDefaultMaxDocumentBytes = 16 * 1024 * 1024;
// A manifest listing more files than this is refused: each costs memory whatever its text.
constexpr const char* kMaxEntriesKey = "manifest_max_entries";
constexpr int64_t kDefaultMaxEntries = 100000;
// The longest URL of a file (its manifest's base followed by its path).
constexpr size_t kMaxUrlBytes = 8 * 1024;

uint64_t maxEntries() {
  int64_t count = OPlatformSettings::load()->count(kMaxEntriesKey, kDefaultMaxEntries);
  return static_cast<uint64_t>(count > 0 ? count : kDefaultMaxEntries);
}

void toRoot(OJSon* document) {
  while (document->selectParent()) {
  }
}

// Member names of an element as this system reads and writes them.
constexpr std::string_view kPath{"path"}, kActions{"actions"}, kCrc{"crc"}, kSize{"size"};
constexpr std::string_view kDownloaded{"Downloaded"}, kThreads{"threads"}, kValidator{"validator"};
constexpr std::string_view kStartOffset{"startOffset"}, kCurrentOffset{"currentOffset"}, kRangeSize{"size"};
constexpr std::string_view kInstall{"install"}, kPaths{"paths"}, kExecute{"execute"}, kRights{"rights"};
constexpr std::string_view kCommands{"commands"}, kCommand{"command"};
constexpr uint8_t kPathBit = 1, kActionsBit = 2, kCrcBit = 4, kSizeBit = 8;

OString textOf(std::string_view bytes) { return OString(bytes); }

// The member of an object as "name":value.
void appendMember(std::string* out, std::string_view name, const OJSonNode& value) {
  if (!out->empty()) out->push_back(',');
  *out += OJSon::quote(name);
  out->push_back(':');
  *out += value.compactText();
}

// The "path" of a kept record's element, inside its folder; null when it is none.
std::unique_ptr<OString> relativeOf(const OJSonNode& element) {
  OString path = textOf(element.member(kPath).scalarText());
  return OPathRules::normaliseRelativePath(&path);
}

// The string elements of "actions" (each ended by a 0 byte), as the installer reads them.
OStringArray actionsOf(const OJSonNode& element) {
  OStringArray actions;
  OJSonNode list = element.member(kActions);
  for (uint32_t a = 0, n = list.isArray() ? list.size() : 0; a < n; ++a) {
    OJSonNode action = list.at(a);
    if (action.isString()) actions.push_back(std::make_unique<OString>(action.bytes()));
  }
  return actions;
}

// Sizes and counts are unsigned; a negative number in a manifest counts as 0.
uint64_t unsignedOf(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }


// A document of the download folder read within max bytes, its file list handed to visitor; null when
// missing or unreadable. One over the bound is refused: *refusal says why and *size gives its length.
std::unique_ptr<OJSon> readBounded(const OString* path, uint64_t max, const OJSonArrayVisitor& visitor,
                                   std::unique_ptr<OString>* refusal, uint64_t* size) {
  if (!OFileManager::doesFileExist(path)) return nullptr;
  auto stream = OFileInputStream::open(path);
  if (!stream) return nullptr;
  *size = stream->size();
  return OJSon::parseSplit(stream.get(), max, refusal, kInstall, kPaths, visitor);
}

// Writes bytes as the file at path; a failed flush to the disk is no failure: the record that would rely on
// the file is saved later, and a manifest lost to a crash is asked for again.
bool writeKept(const OString* path, const std::string& bytes) {
  auto stream = OFileOutputStream::create(path, false);
  if (!stream) return false;
  // Its URLs may hold a token: this account's alone, as the record is.
  OPrivateFile::restrictOpen(stream->descriptor());
  size_t at = 0;
  while (at < bytes.size()) {
    int chunk = static_cast<int>(std::min<size_t>(bytes.size() - at, 1 << 20));
    int n = stream->write(reinterpret_cast<const uint8_t*>(bytes.data() + at), chunk);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  stream.reset();
  OFileSync::syncFile(path);
  return true;
}


}  // namespace

OManifestRecord::OManifestRecord() : maxEntries_(maxEntries()), maxBytes_(maxDocumentBytes()) {}

OManifestRecord::~OManifestRecord() = default;

uint64_t OManifestRecord::maxDocumentBytes() {
  int64_t bytes = OPlatformSettings::load()->count(kMaxDocumentKey, kDefaultMaxDocumentBytes);
  return static_cast<uint64_t>(bytes > 0 ? bytes : kDefaultMaxDocumentBytes);
}

void OManifestRecord::setLocation(const OString* location) {
  int at = location->indexOf(&MANIFEST_FILE_NAME);
  baseUrl_ = at >= 0 ? location->substringInto(0, at) : *location;
  if (!redirectedUri_.equalsIgnoreCase(location)) redirectedUri_ = *location;
}

void OManifestRecord::setFolder(const OString& folder) {
  folder_ = folder;
  recordFolder_ = recordFolderOf(folder);
}

OString OManifestRecord::recordFolderOf(const OString& downloadFolder) {
  static constexpr OString kSuffix{u".record/"};
  OString folder(downloadFolder);
  while (folder.length() > 1 && folder.endsWithChar(u'/')) folder = folder.substringInto(0, folder.length() - 1);
  folder.append(&kSuffix);
  return folder;
}

std::unique_ptr<OString> OManifestRecord::manifestPath() const {
  auto path = std::make_unique<OString>(recordFolder_);
  path->append(&MANIFEST_FILE_NAME);
  return path;
}

std::unique_ptr<OString> OManifestRecord::detailsPath() const {
  auto path = std::make_unique<OString>(recordFolder_);
  path->append(&DETAILS_FILE_NAME);
  return path;
}

void OManifestRecord::moveOlderRecords() {
  auto details = detailsPath(), manifest = manifestPath();
  if (OFileManager::doesFileExist(details.get()) || OFileManager::doesFileExist(manifest.get())) return;
  for (const OString* name : {&DETAILS_FILE_NAME, &MANIFEST_FILE_NAME}) {
    OString from(folder_), to(recordFolder_);
    from.append(name);
    to.append(name);
    OAtomicFile::removeLeftovers(&from);
    if (!OFileManager::doesFileExist(&from)) continue;
    if (!OFileManager::doesFolderExist(&recordFolder_)) OFileManager::createFolders(&recordFolder_);
    // One that stays behind is fetched again (the manifest) or rebuilt from the files (the record).
    constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::loadKept";
    if (OFileManager::moveFile(&from, &to)) {
      OLOG_AT(nullptr, kOperation, "[%s] of an earlier version moved to [%s]", &from, &to);
    } else {
      OLOG_FAILURE_AT(nullptr, kOperation, "[%s] of an earlier version could not be moved to [%s]", &from, &to);
    }
  }
}

std::vector<OString> OManifestRecord::keptSources(const OString* downloadFolder) {
  std::vector<OString> kept;
  OString folder(*downloadFolder);
  if (!folder.endsWithChar(u'/')) folder.appendChar(u'/');
  OString path = recordFolderOf(folder);
  path.append(&DETAILS_FILE_NAME);
  // A game made ready by an earlier version has its record in the download folder.
  if (!OFileManager::doesFileExist(&path)) {
    path = folder;
    path.append(&DETAILS_FILE_NAME);
  }
  std::unique_ptr<OString> refusal;
  uint64_t size = 0;
  std::vector<OString> listed;
  OJSonArrayVisitor visitor;
  visitor.element = [&](uint32_t, const OJSonNode& element) {
    auto relative = relativeOf(element);
    if (!relative || !OFileInstaller::consumesSource(actionsOf(element))) return;
    OString source(folder);
    source.append(relative.get());
    if (OFileManager::doesFileExist(&source)) listed.push_back(std::move(source));
  };
  // Only a record that reads whole says anything.
  if (readBounded(&path, maxDocumentBytes(), visitor, &refusal, &size)) kept = std::move(listed);
  return kept;
}

std::unique_ptr<OJSon> OManifestRecord::readDocument(const OString* path, const char* what,
                                                     const OJSonArrayVisitor& visitor) {
  std::unique_ptr<OString> refusal;
  uint64_t size = 0;
  auto document = readBounded(path, maxBytes_, visitor, &refusal, &size);
  if (refusal) {
    refused_ = true;
    error_ = OString::format("The %s [%s] of %l bytes is refused: %s", what, path, size, refusal);
  }
  return document;
}

bool OManifestRecord::loadKept() {
  moveOlderRecords();
  auto path = detailsPath();
  // A kill during a save leaves its temporary file; nothing else writes the record now.
  OAtomicFile::removeLeftovers(path.get());
  haveKept_ = OFileManager::doesFileExist(path.get());
  // Only its own members are asked for: its file list is read and dropped.
  auto record = haveKept_ ? readDocument(path.get(), "download record", OJSonArrayVisitor()) : nullptr;
  if (refused_) return false;
  auto manifest = manifestPath();
  if (!OFileManager::doesFileExist(manifest.get())) return false;
  // Asked for again on what the server said of the kept copy; without a record, whole.
  if (record) {
    OJSonNode root = record->root();
    keptValidators_.etag = root.member(DETAILS_MANIFEST_ETAG.narrow()).scalarText();
    keptValidators_.lastModified = root.member(DETAILS_MANIFEST_LAST_MODIFIED.narrow()).scalarText();
  }
  return true;
}

bool OManifestRecord::takeFetched(std::string body, const OManifestValidators& validators) {
  auto path = manifestPath();
  refused_ = false;
  if (!OFileManager::doesFolderExist(&recordFolder_)) OFileManager::createFolders(&recordFolder_);
  // Kept as fetched, before any record is made from it: later runs check their record against it. Written in
  // place: one torn by a crash does not parse, and the next run asks the server for it whole.
  if (!writeKept(path.get(), body)) {
    OLOG_FAILURE_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::downloadManifest",
                    "The manifest from [%s] could not be kept in [%s]", OLogText::url(redirectedUri_), path);
    error_ = std::make_unique<OString>(FILE_DOWNLOAD_STORAGE_MESSAGE);
    OFileManager::deleteFile(path.get());
    return false;
  }
  // A body that came without its length grew by doubling: the room it did not use goes before the parse.
  body.shrink_to_fit();
  std::unique_ptr<OString> refusal;
  uint64_t size = body.size();
  bool parsed = false;
  // The body is the parse's work space, released before the record is made of what it left.
  bool built = build(
      [&](const OJSonArrayVisitor& visitor) {
        auto document = OJSon::parseSplit(&body, maxBytes_, &refusal, kInstall, kPaths, visitor);
        std::string().swap(body);
        return document;
      },
      &parsed);
  OSystem::releaseFreeMemory();
  bool taken = false;
  if (refusal) {
    refused_ = true;
    error_ = OString::format("The manifest [%s] of %l bytes is refused: %s", path, size, refusal);
  } else if (built) {
    validators_ = validators;
    fetched_ = true;
    taken = true;
  } else if (!error_) {
    error_ = OString::format(parsed ? "The manifest from [%s] is not one this system can install"
                                    : "The manifest from [%s] is not a JSON document",
                             &redirectedUri_);
  }
  // A later run would take a refused manifest left here as its record, unchecked.
  if (!taken) OFileManager::deleteFile(path.get());
  return taken;
}

bool OManifestRecord::takeKept() {
  auto path = manifestPath();
  bool parsed = false;
  bool taken = build([&](const OJSonArrayVisitor& visitor) { return readDocument(path.get(), "manifest", visitor); },
                     &parsed);
  OSystem::releaseFreeMemory();
  if (!taken && !refused_ && OFileManager::doesFileExist(path.get())) {
    OLOG_FAILURE_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::readManifest",
                    "The manifest kept in [%s] is not usable; it is fetched again", path);
  }
  return taken;
}

bool OManifestRecord::takeManifest(std::string text) {
  std::unique_ptr<OString> refusal;
  bool parsed = false;
  bool taken = build(
      [&](const OJSonArrayVisitor& visitor) {
        auto document = OJSon::parseSplit(&text, maxBytes_, &refusal, kInstall, kPaths, visitor);
        std::string().swap(text);
        return document;
      },
      &parsed);
  OSystem::releaseFreeMemory();
  return taken;
}

OString OManifestRecord::urlOf(const ManifestFileEntry* entry) const {
  OString url(baseUrl_);
  OString path = textOf(entry->path());
  url.append(&path);
  return url;
}

void OManifestRecord::clear() {
  std::lock_guard<std::mutex> guard(listLock_);
  entries_.clear();
  commands_.clear();
  progress_.clear();
  odd_.clear();
  head_.clear();
  tail_.clear();
  marker_.clear();
  rest_.reset();
  requiresAdmin_ = false;
  totalSize_.store(0);
}

bool OManifestRecord::readElement(const OJSonNode& element, uint32_t index, ManifestFileEntry* entry,
                                  std::string* odd, uint8_t* written) {
  (void)index;
  *written = 0;
  odd->clear();
  if (!element.isObject()) return false;
  element.forEachMember([&](std::string_view name, OJSonNode value) {
    if (name == kPath) {
      if (value.isString()) {
        entry->setPath(value.bytes());
        *written |= kPathBit;
      } else {
        entry->setPath(value.scalarText());
        appendMember(odd, name, value);
      }
    } else if (name == kActions) {
      bool plain = value.isArray();
      std::string actions;
      for (uint32_t a = 0, n = value.isArray() ? value.size() : 0; a < n; ++a) {
        OJSonNode action = value.at(a);
        std::string_view text = action.bytes();
        if (!action.isString() || text.find('\0') != std::string_view::npos) {
          plain = false;
          continue;
        }
        actions.append(text);
        actions.push_back('\0');
      }
      entry->setActionsText(actions);
      if (plain) {
        *written |= kActionsBit;
      } else {
        appendMember(odd, name, value);
      }
    } else if (name == kCrc) {
      if (value.isString()) {
        entry->setCrc(value.bytes());
        *written |= kCrcBit;
      } else {
        entry->setCrc(value.scalarText());
        appendMember(odd, name, value);
      }
    } else if (name == kSize) {
      int64_t size = value.int64();
      entry->size = unsignedOf(size);
      // Written back as the number it reads as: only a whole number that is that number.
      if (value.isInteger() && (size > 0 || value.scalarText() == "0")) {
        *written |= kSizeBit;
      } else {
        appendMember(odd, name, value);
      }
    } else if (name != kDownloaded && name != kThreads && name != kValidator) {
      // The record's own members are its progress, never the manifest's.
      appendMember(odd, name, value);
    }
    return true;
  });
  return true;
}

void OManifestRecord::readCommands(const OJSonNode& install, ManifestInstallCommands* commands) {
  OJSonNode execute = install.member(kExecute);
  if (execute.isNull()) return;
  OString admin = textOf(execute.member(kRights).scalarText());
  requiresAdmin_ = admin.equalsIgnoreCase(&MANIFEST_RIGHTS_ADMIN);
  OJSonNode list = execute.member(kCommands);
  for (uint32_t i = 0, n = list.isArray() ? list.size() : 0; i < n; ++i) {
    OJSonNode element = list.at(i);
    auto command = std::make_unique<ManifestInstallCommand>();
    command->path = textOf(element.member(kPath).scalarText());
    OString size = textOf(element.member(kSize).scalarText());
    command->crc = textOf(element.member(kCrc).scalarText());
    command->command = textOf(element.member(kCommand).scalarText());
    if (command->path.isEmpty() || size.isEmpty() || command->crc.isEmpty() || command->command.isEmpty()) continue;
    command->size = size.toInt64();
    commands->push_back(std::move(command));
  }
}

bool OManifestRecord::build(const Parse& parse, bool* parsed) {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::validateManifest";
  clear();
  size_t baseBytes = baseUrl_.narrow().size();
  uint64_t count = 0;
  ManifestFileEntries entries;
  std::string odd;
  uint64_t total = 0;
  // What refuses the manifest: its first element that fails.
  enum class Refusal { kNone, kPath, kUrl, kIncomplete } refusal = Refusal::kNone;
  OString refusedPath;
  size_t refusedUrlBytes = 0;
  OJSonArrayVisitor visitor;
  visitor.count = [&](uint64_t n) {
    count = n;
    if (n <= maxEntries_) entries.reserve(n);
  };
  // Each element made into its entry as soon as it is parsed, then dropped: the list's tree never stands.
  visitor.element = [&](uint32_t i, const OJSonNode& element) {
    if (count > maxEntries_ || refusal != Refusal::kNone) return;
    auto entry = std::make_unique<ManifestFileEntry>();
    entry->folder = &folder_;
    entry->element = i;
    uint8_t written = 0;
    bool object = readElement(element, i, entry.get(), &odd, &written);
    OString path = textOf(entry->path());
    auto relative = object ? OPathRules::normaliseRelativePath(&path) : nullptr;
    if (!relative) {
      refusal = Refusal::kPath;
      refusedPath = textOf(object ? std::string(entry->path()) : element.scalarText());
      return;
    }
    size_t urlBytes = baseBytes + entry->path().size();
    if (urlBytes > kMaxUrlBytes) {
      refusal = Refusal::kUrl;
      refusedUrlBytes = urlBytes;
      return;
    }
    if (i == 0 && (entry->crc().empty() || element.member(kSize).int64() == 0 || element.member(kActions).size() == 0)) {
      refusal = Refusal::kIncomplete;
      return;
    }
    std::string normalised = relative->narrow();
    if (normalised != entry->path()) entry->setRelative(normalised);
    entry->written = written;
    if (!odd.empty()) odd_[i] = odd;
    total += entry->size;
    entry->complete = entry->size == 0;
    entries.push_back(std::move(entry));
  };
  std::unique_ptr<OJSon> document = parse(visitor);
  *parsed = document != nullptr;
  if (!document || count == 0) return false;
  if (count > maxEntries_) {
    error_ = OString::format("The manifest of [%s] lists %l files, more than the %l allowed",
                             OLogText::url(redirectedUri_), count, maxEntries_);
    return false;
  }
  switch (refusal) {
    case Refusal::kNone:
      break;
    case Refusal::kPath:
      OLOG_FAILURE_AT(nullptr, kOperation, "Manifest path refused [%s]", OLogText::clip(refusedPath));
      error_ = OString::format("The manifest from [%s] names a path outside its folder: [%s]",
                               OLogText::url(redirectedUri_), OLogText::clip(refusedPath));
      return false;
    case Refusal::kUrl:
      error_ = OString::format("The manifest of [%s] names a file URL of %l bytes, more than the %l allowed",
                               OLogText::url(redirectedUri_), static_cast<uint64_t>(refusedUrlBytes),
                               static_cast<uint64_t>(kMaxUrlBytes));
      return false;
    case Refusal::kIncomplete:
      return false;
  }
  // Made aside, as the entries are: the owner reads both lists under lock() while they are built.
  ManifestInstallCommands commands;
  readCommands(document->root().member(kInstall), &commands);
  for (const auto& command : commands) total += unsignedOf(command->size);
  if (!keepRest(document.get())) return false;
  document.reset();
  std::lock_guard<std::mutex> guard(listLock_);
  entries_ = std::move(entries);
  commands_ = std::move(commands);
  totalSize_.store(total);
  return true;
}

bool OManifestRecord::keepRest(OJSon* document) {
  // The record's own members go, and the file list gives way to a text found nowhere else in the document.
  toRoot(document);
  for (const OString* member :
       {&DETAILS_REDIRECTED_URI, &DETAILS_MANIFEST_ETAG, &DETAILS_MANIFEST_LAST_MODIFIED, &DETAILS_BOOT_ID}) {
    document->removeKey(member);
  }
  if (!document->selectKey(&MANIFEST_INSTALL)) return false;
  for (int n = 0; n < 1000; ++n) {
    std::string marker = "tov-file-list-" + std::to_string(n);
    OString value = textOf(marker);
    document->setString(&MANIFEST_PATHS, &value);
    std::string text = document->styledText();
    std::string quoted = OJSon::quote(marker);
    size_t at = text.find(quoted);
    if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos) continue;
    // The root is an object: its text starts with '{', after which the record writes its own members.
    if (text.empty() || text[0] != '{') return false;
    head_ = text.substr(0, at);
    tail_ = text.substr(at + quoted.size());
    marker_ = std::move(marker);
    toRoot(document);
    return true;
  }
  toRoot(document);
  return false;
}

OJSon* OManifestRecord::document() const {
  if (!rest_ && !head_.empty()) {
    std::unique_ptr<OString> refusal;
    rest_ = OJSon::parseBounded(head_ + "[]" + tail_, maxBytes_, &refusal);
  }
  return rest_.get();
}

bool OManifestRecord::progressOf(uint32_t i, const OJSonNode& element, Found* at) {
  if (i >= entries_.size()) return false;
  ManifestFileEntry probe;
  std::string odd;
  uint8_t written = 0;
  if (!readElement(element, i, &probe, &odd, &written)) return false;
  const ManifestFileEntry* entry = entries_[i].get();
  if (probe.path() != entry->path() || probe.actions() != entry->actions() || probe.crc() != entry->crc() ||
      probe.size != entry->size) {
    return false;
  }
  auto known = odd_.find(i);
  if (written != entry->written || (known == odd_.end() ? !odd.empty() : odd != known->second)) {
    return false;
  }
  at->element = i;
  OJSonNode downloaded = element.member(kDownloaded);
  if (!downloaded.isNull()) {
    int64_t count = downloaded.int64();
    if (count < 0 || static_cast<uint64_t>(count) > entry->size) return false;
    at->downloaded = static_cast<uint64_t>(count);
  }
  OJSonNode validator = element.member(kValidator);
  if (!validator.isNull()) at->progress.validator = validator.scalarText();
  OJSonNode threads = element.member(kThreads);
  if (!threads.isNull()) {
    if (!threads.isArray()) return false;
    // Every saved range lies inside the file and has not run past its end.
    for (uint32_t r = 0; r < threads.size(); ++r) {
      OJSonNode range = threads.at(r);
      int64_t start = range.member(kStartOffset).int64(), current = range.member(kCurrentOffset).int64(),
              length = range.member(kRangeSize).int64();
      if (!range.isObject() || start < 0 || current < start || length < 0 || current > start + length ||
          static_cast<uint64_t>(start + length) > entry->size) {
        return false;
      }
      at->progress.ranges.push_back({static_cast<uint64_t>(start), static_cast<uint64_t>(current),
                                     static_cast<uint64_t>(length)});
    }
    if (at->progress.ranges.size() < 2) at->progress.ranges.clear();
  }
  return true;
}

bool OManifestRecord::restMatches(OJSon* record) {
  // Outside its file list the record is the manifest, but for its own members.
  toRoot(record);
  for (const OString* member :
       {&DETAILS_REDIRECTED_URI, &DETAILS_MANIFEST_ETAG, &DETAILS_MANIFEST_LAST_MODIFIED, &DETAILS_BOOT_ID}) {
    record->removeKey(member);
  }
  if (!record->selectKey(&MANIFEST_INSTALL)) return false;
  OString value = textOf(marker_);
  record->setString(&MANIFEST_PATHS, &value);
  toRoot(record);
  std::string text = record->styledText();
  std::string quoted = OJSon::quote(marker_);
  return text.size() == head_.size() + quoted.size() + tail_.size() && text.compare(0, head_.size(), head_) == 0 &&
         text.compare(head_.size(), quoted.size(), quoted) == 0 &&
         text.compare(head_.size() + quoted.size(), std::string::npos, tail_) == 0;
}

bool OManifestRecord::takeRecord() {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::takeRecord";
  if (refused_) return false;
  rebuild_ = true;
  sameBoot_ = true;
  if (!haveKept_) return true;
  auto path = detailsPath();
  // Read as the manifest is, an element at a time: each is checked against its entry and only what it says
  // of its progress is kept.
  std::vector<Found> found;
  bool matches = false;
  OJSonArrayVisitor visitor;
  visitor.count = [&](uint64_t count) { matches = count == entries_.size(); };
  visitor.element = [&](uint32_t i, const OJSonNode& element) {
    if (!matches) return;
    Found at;
    if (!progressOf(i, element, &at)) {
      matches = false;
      return;
    }
    if (!element.member(kDownloaded).isNull() || !at.progress.validator.empty() || !at.progress.ranges.empty()) {
      found.push_back(std::move(at));
    }
  };
  auto record = readDocument(path.get(), "download record", visitor);
  if (refused_) return false;
  // Read before restMatches takes the record's own members away. None: a record of a version that flushed
  // every file before its record said so.
  std::string boot = record ? record->root().member(DETAILS_BOOT_ID.narrow()).scalarText() : std::string();
  if (record && matches && restMatches(record.get())) {
    rebuild_ = false;
    sameBoot_ = boot.empty() || boot == thisBoot();
    for (Found& at : found) {
      ManifestFileEntry* entry = entries_[at.element].get();
      entry->downloaded.store(at.downloaded);
      OString destination = entry->destination();
      if (at.downloaded > 0 && !OFileManager::doesFileExist(&destination)) {
        // Extracted, moved or deleted since it was recorded: fetched again, never a placeholder.
        entry->downloaded.store(0);
        continue;
      }
      if (!at.progress.validator.empty() || !at.progress.ranges.empty()) progress_[at.element] = std::move(at.progress);
    }
  } else {
    // Not this manifest's record, or one whose progress cannot be: the files on disk say what is there.
    OLOG_FAILURE_AT(nullptr, kOperation,
                    "The download record [%s] does not match the manifest of [%s]; rebuilt from the files on disk",
                    path, &redirectedUri_);
    if (record) {
      record.reset();
      removeDropped(path.get());
    }
  }
  for (const auto& entry : entries_) entry->complete = entry->downloaded.load() >= entry->size;
  std::vector<Found>().swap(found);
  record.reset();
  OSystem::releaseFreeMemory();
  return true;
}

void OManifestRecord::removeDropped(const OString* path) {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::removeDropped";
  std::unordered_set<std::string> listed;
  listed.reserve(entries_.size());
  for (const auto& entry : entries_) listed.emplace(entry->relativePath());
  // The record read again, its elements one at a time; it read whole a moment ago.
  std::vector<OString> dropped;
  OJSonArrayVisitor visitor;
  visitor.element = [&](uint32_t, const OJSonNode& element) {
    auto relative = relativeOf(element);
    // Only a path inside the folder (the record and the manifest lie outside it).
    if (!relative) return;
    if (listed.count(relative->narrow()) != 0) return;
    OString file(folder_);
    file.append(relative.get());
    dropped.push_back(std::move(file));
  };
  if (!readDocument(path, "download record", visitor)) return;
  for (const OString& file : dropped) {
    if (OFileManager::doesFileExist(&file) && OFileManager::deleteFile(&file)) {
      OLOG_AT(nullptr, kOperation, "[%s] is no longer in the manifest of [%s]; removed", &file,
              OLogText::url(redirectedUri_));
    }
  }
}

bool OManifestRecord::fileMatches(const ManifestFileEntry* entry, const std::function<bool()>& stopped,
                                  const ODescriptorWait::Pause& pause, bool* wasStopped) const {
  OString destination = entry->destination();
  std::unique_ptr<OFileInputStream> stream;
  if (!openWaiting(destination, pause, &stream)) {
    *wasStopped = true;
    return false;
  }
  if (!stream || stream->size() != entry->size) return false;
  OString crcText = entry->crcText();
  // Without a CRC only a record that is the manifest's vouches for the bytes, and only in the boot that wrote
  // it: a kill leaves the written bytes in the page cache, a restart of the machine may not.
  if (!crcText.isHex()) return !rebuild_ && sameBoot_;
  std::vector<uint8_t> block(1 << 20);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (;;) {
    // A large game takes a while to read: a stop does not wait for it.
    if (stopped()) {
      *wasStopped = true;
      return false;
    }
    int n = stream->read(block.data(), static_cast<int>(block.size()));
    if (n < 0) return false;
    if (n == 0) break;
    crc = crc32(crc, block.data(), static_cast<uInt>(n));
  }
  return static_cast<uint32_t>(crc) == static_cast<uint32_t>(crcText.hexToUInt64(2));
}

bool OManifestRecord::checkFiles(const std::function<bool()>& stopped, const ODescriptorWait::Pause& pause) {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::checkFiles";
  for (const auto& owned : entries_) {
    ManifestFileEntry* entry = owned.get();
    if (entry->size == 0) continue;
    OString destination = entry->destination();
    std::unique_ptr<OFileInputStream> stream;
    // A file that cannot be opened for want of a descriptor is no missing file.
    if (OFileManager::doesFileExist(&destination) && !openWaiting(destination, pause, &stream)) return false;
    bool there = stream != nullptr;
    bool sized = there && stream->size() == entry->size;
    stream.reset();
    bool keep = false;
    if (entry->complete || (rebuild_ && sized)) {
      bool wasStopped = false;
      if (sized && fileMatches(entry, stopped, pause, &wasStopped)) {
        entry->complete = true;
        entry->crcChecked = entry->crcText().isHex();
        if (entry->downloaded.load() != entry->size) {
          entry->downloaded.store(entry->size);
          recordProgress(entry, nullptr);
        }
        continue;
      }
      if (wasStopped) return false;
      if (entry->complete) {
        OLOG_FAILURE_AT(nullptr, kOperation, "[%s] no longer matches its size or CRC; it is fetched again alone",
                        &destination);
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
    if (there && !sized) OFileManager::deleteFile(&destination);
  }
  return true;
}

bool OManifestRecord::resumeOf(const ManifestFileEntry* entry, Resume* info) {
  auto progress = progress_.find(entry->element);
  info->downloaded = entry->downloaded.load();
  if (info->downloaded == 0 && progress == progress_.end()) return false;
  info->rangeCount = 1;
  info->ranges.clear();
  info->validator.clear();
  if (progress != progress_.end()) {
    info->validator = progress->second.validator;
    if (progress->second.ranges.size() > 1) {
      info->ranges = progress->second.ranges;
      info->rangeCount = static_cast<uint32_t>(info->ranges.size());
    }
  }
  return true;
}

bool OManifestRecord::recordProgress(const ManifestFileEntry* entry, const OFileDownload* download) {
  if (entry->element >= entries_.size() || entries_[entry->element].get() != entry) return false;
  Progress progress;
  // The kept bytes are of this version of the file: a resume asks for the rest only if it is still the same.
  if (download != nullptr) progress.validator = download->getValidator();
  auto streams = download != nullptr && download->getStreamCount() > 1 ? download->getStreamsJson() : nullptr;
  auto parsed = streams ? OJSon::parse(streams.get()) : nullptr;
  if (parsed && parsed->selectKey(&STREAMS)) {
    for (uint32_t i = 0; i < parsed->size(); ++i) {
      if (!parsed->selectIndex(static_cast<int>(i))) continue;
      progress.ranges.push_back({unsignedOf(parsed->getInt64(&STREAM_START_OFFSET)),
                                 unsignedOf(parsed->getInt64(&STREAM_CURRENT_OFFSET)),
                                 unsignedOf(parsed->getInt64(&STREAM_SIZE))});
      parsed->selectParent();
    }
    if (progress.ranges.size() < 2) progress.ranges.clear();
  }
  // Complete or thrown away: its count says all, and a resume starts it afresh.
  if (download == nullptr) {
    progress_.erase(entry->element);
  } else {
    progress_[entry->element] = std::move(progress);
  }
  return true;
}

void OManifestRecord::writeElement(const ManifestFileEntry* entry, std::string* out) const {
  auto odd = odd_.find(entry->element);
  uint8_t written = entry->written;
  size_t start = out->size();
  out->push_back('{');
  auto next = [&] {
    if (out->size() > start + 1) out->push_back(',');
  };
  if (written & kPathBit) {
    next();
    *out += "\"path\":";
    *out += OJSon::quote(entry->path());
  }
  if (written & kActionsBit) {
    next();
    *out += "\"actions\":[";
    size_t at = 0;
    bool first = true;
    std::string_view actions = entry->actions();
    while (at < actions.size()) {
      size_t end = actions.find('\0', at);
      if (!first) out->push_back(',');
      first = false;
      *out += OJSon::quote(actions.substr(at, end - at));
      at = end + 1;
    }
    out->push_back(']');
  }
  if (written & kCrcBit) {
    next();
    *out += "\"crc\":";
    *out += OJSon::quote(entry->crc());
  }
  if (written & kSizeBit) {
    next();
    *out += "\"size\":";
    *out += std::to_string(entry->size);
  }
  if (odd != odd_.end() && !odd->second.empty()) {
    next();
    *out += odd->second;
  }
  auto progress = progress_.find(entry->element);
  uint64_t downloaded = entry->downloaded.load();
  if (downloaded > 0 || progress != progress_.end()) {
    next();
    *out += "\"Downloaded\":";
    *out += std::to_string(downloaded);
  }
  if (progress != progress_.end()) {
    if (!progress->second.validator.empty()) {
      next();
      *out += "\"validator\":";
      *out += OJSon::quote(progress->second.validator);
    }
    if (!progress->second.ranges.empty()) {
      next();
      *out += "\"threads\":[";
      bool first = true;
      for (const Resume::Range& range : progress->second.ranges) {
        if (!first) out->push_back(',');
        first = false;
        *out += "{\"startOffset\":" + std::to_string(range.start) + ",\"currentOffset\":" +
                std::to_string(range.current) + ",\"size\":" + std::to_string(range.size) + "}";
      }
      out->push_back(']');
    }
  }
  out->push_back('}');
}

const std::string& OManifestRecord::thisBoot() {
  static const std::string boot = OProcess::bootId();
  return boot;
}

bool OManifestRecord::save() {
  if (head_.empty()) return false;
  const OManifestValidators& validators = fetched_ ? validators_ : keptValidators_;
  std::string text;
  text.reserve(head_.size() + tail_.size() + entries_.size() * 80 + 256);
  // The record's own members first, then the manifest's as they were.
  text += "{\n   \"redirectedManifestUri\" : ";
  text += OJSon::quote(redirectedUri_.narrow());
  if (!thisBoot().empty()) text += ",\n   \"bootId\" : " + OJSon::quote(thisBoot());
  if (!validators.etag.empty()) text += ",\n   \"manifestETag\" : " + OJSon::quote(validators.etag);
  if (!validators.lastModified.empty()) {
    text += ",\n   \"manifestLastModified\" : " + OJSon::quote(validators.lastModified);
  }
  text += ",";
  text.append(head_, 1, std::string::npos);
  text += "[\n";
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) text += ",\n";
    writeElement(entries_[i].get(), &text);
  }
  text += "\n]";
  text += tail_;
  auto path = detailsPath();
  // It holds the manifest's URL, token and all: this account's alone.
  return OAtomicFile::writeBytes(path.get(), text, OPrivateFile::kMode);
}

}  // namespace ManifestDownloaderLib

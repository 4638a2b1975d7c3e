#include "manifestdownloaderlib/omanifestrecord.h"

#include <zlib.h>

#include <algorithm>
#include <string>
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

namespace ManifestDownloaderLib {

namespace {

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

// Sizes and counts are unsigned; a negative number in a manifest counts as 0.
uint64_t unsignedOf(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

bool selectElement(OJSon* document, uint32_t index) {
  toRoot(document);
  return document->selectKey(&MANIFEST_INSTALL) && document->selectKey(&MANIFEST_PATHS) &&
         document->selectIndex(static_cast<int>(index));
}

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

std::unique_ptr<OString> OManifestRecord::manifestPath() const {
  auto path = std::make_unique<OString>(folder_);
  path->append(&MANIFEST_FILE_NAME);
  return path;
}

std::unique_ptr<OString> OManifestRecord::detailsPath() const {
  auto path = std::make_unique<OString>(folder_);
  path->append(&DETAILS_FILE_NAME);
  return path;
}

std::vector<OString> OManifestRecord::keptSources(const OString* downloadFolder) {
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

std::unique_ptr<OString> OManifestRecord::refusedPath(OJSon* document) {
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

std::unique_ptr<OJSon> OManifestRecord::readDocument(const OString* path, const char* what) {
  std::unique_ptr<OString> refusal;
  uint64_t size = 0;
  auto document = readBounded(path, maxBytes_, &refusal, &size);
  if (refusal) {
    refused_ = true;
    error_ = OString::format("The %s [%s] of %l bytes is refused: %s", what, path, size, refusal);
  }
  return document;
}

bool OManifestRecord::loadKept() {
  auto path = detailsPath();
  // A kill during a save leaves its temporary file; nothing else writes the record now.
  OAtomicFile::removeLeftovers(path.get());
  kept_ = readDocument(path.get(), "download record");
  if (refused_) return false;
  return readManifest();
}

OManifestValidators OManifestRecord::keptValidators() const {
  OManifestValidators validators;
  if (!kept_ || !manifest_) return validators;
  toRoot(kept_.get());
  validators.etag = kept_->getString(&DETAILS_MANIFEST_ETAG)->narrow();
  validators.lastModified = kept_->getString(&DETAILS_MANIFEST_LAST_MODIFIED)->narrow();
  return validators;
}

bool OManifestRecord::takeFetched(const std::string& body, const OManifestValidators& validators) {
  auto path = manifestPath();
  manifest_.reset();
  refused_ = false;
  // Kept as fetched, before any record is made from it: later runs check their record against it. Written in
  // place: one torn by a crash does not parse, and the next run asks the server for it whole.
  if (!writeKept(path.get(), body)) {
    OLOG_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::downloadManifest",
            "The manifest from [%s] could not be kept in [%s]", OLogText::url(redirectedUri_), path);
    error_ = std::make_unique<OString>(FILE_DOWNLOAD_STORAGE_MESSAGE);
    OFileManager::deleteFile(path.get());
    return false;
  }
  auto document = readDocument(path.get(), "manifest");
  if (document && validate(document.get())) {
    manifest_ = std::move(document);
    validators_ = validators;
    fetched_ = true;
    return true;
  }
  if (!refused_ && !error_) {
    auto refusedPath = document ? OManifestRecord::refusedPath(document.get()) : nullptr;
    error_ = refusedPath ? OString::format("The manifest from [%s] names a path outside its folder: [%s]",
                                           &redirectedUri_, refusedPath)
                         : OString::format(document ? "The manifest from [%s] is not one this system can install"
                                                    : "The manifest from [%s] is not a JSON document",
                                           &redirectedUri_);
  }
  // A later run would take a refused manifest left here as its record, unchecked.
  OFileManager::deleteFile(path.get());
  return false;
}

OString OManifestRecord::urlOf(const ManifestFileEntry* entry) const {
  OString url(baseUrl_);
  url.append(&entry->path);
  return url;
}

bool OManifestRecord::readManifest() {
  auto path = manifestPath();
  auto document = readDocument(path.get(), "manifest");
  if (!document || !validate(document.get())) {
    if (OFileManager::doesFileExist(path.get()) && !refused_) {
      OLOG_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::readManifest",
              "The manifest kept in [%s] is not usable; it is fetched again", path);
    }
    return false;
  }
  manifest_ = std::move(document);
  return true;
}

bool OManifestRecord::takeRecord() {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::takeRecord";
  auto path = detailsPath();
  auto record = std::move(kept_);
  if (refused_) return false;
  if (record && recordMatches(record.get())) {
    document_ = std::move(record);
    rebuild_ = false;
    // Nothing compares with it any more: the record alone is kept in memory.
    manifest_.reset();
    return true;
  }
  // Not this manifest's record, or one whose progress cannot be: the files on disk say what is there.
  if (OFileManager::doesFileExist(path.get())) {
    OLOG_AT(nullptr, kOperation, "The download record [%s] does not match the manifest of [%s]; rebuilt from the files on disk",
            path, &redirectedUri_);
  }
  if (record) removeDropped(record.get());
  record.reset();
  document_ = std::move(manifest_);
  rebuild_ = true;
  return document_ != nullptr;
}

void OManifestRecord::removeDropped(OJSon* record) {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::removeDropped";
  std::vector<OString> listed;
  OJSon* manifest = manifest_.get();
  toRoot(manifest);
  if (manifest->selectKey(&MANIFEST_INSTALL) && manifest->selectKey(&MANIFEST_PATHS)) {
    for (uint32_t i = 0, n = manifest->size(); i < n; ++i) {
      if (!manifest->selectIndex(static_cast<int>(i))) continue;
      if (auto relative = OPathRules::normaliseRelativePath(manifest->getString(&MANIFEST_PATH).get())) {
        listed.push_back(std::move(*relative));
      }
      manifest->selectParent();
    }
  }
  toRoot(manifest);
  toRoot(record);
  if (!record->selectKey(&MANIFEST_INSTALL) || !record->selectKey(&MANIFEST_PATHS)) {
    toRoot(record);
    return;
  }
  for (uint32_t i = 0, n = record->size(); i < n; ++i) {
    if (!record->selectIndex(static_cast<int>(i))) continue;
    auto relative = OPathRules::normaliseRelativePath(record->getString(&MANIFEST_PATH).get());
    record->selectParent();
    // Only a path inside the folder, never the record or the manifest themselves.
    if (!relative || relative->equals(&DETAILS_FILE_NAME) || relative->equals(&MANIFEST_FILE_NAME)) continue;
    if (std::find_if(listed.begin(), listed.end(), [&](const OString& p) { return p.equals(relative.get()); }) !=
        listed.end()) {
      continue;
    }
    OString file(folder_);
    file.append(relative.get());
    if (OFileManager::doesFileExist(&file) && OFileManager::deleteFile(&file)) {
      OLOG_AT(nullptr, kOperation, "[%s] is no longer in the manifest of [%s]; removed", &file,
              OLogText::url(redirectedUri_));
    }
  }
  toRoot(record);
}

bool OManifestRecord::recordMatches(OJSon* record) const {
  // The manifest with the record's progress put in must write the same text as the record.
  auto expected = copyOf(manifest_.get());
  if (!expected) return false;
  toRoot(record);
  for (const OString* member : {&DETAILS_REDIRECTED_URI, &DETAILS_MANIFEST_ETAG, &DETAILS_MANIFEST_LAST_MODIFIED}) {
    if (record->hasKey(member)) expected->setString(member, record->getString(member).get());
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
    if (record->hasKey(&DETAILS_VALIDATOR)) {
      expected->setString(&DETAILS_VALIDATOR, record->getString(&DETAILS_VALIDATOR).get());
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

bool OManifestRecord::takeManifest(std::unique_ptr<OJSon> document) {
  if (!document || !validate(document.get())) return false;
  document_ = std::move(document);
  parseInstallCommands();
  return parseFileEntries();
}

bool OManifestRecord::validate(OJSon* document) {
  toRoot(document);
  if (!document->selectKey(&MANIFEST_INSTALL) || !document->selectKey(&MANIFEST_PATHS)) return false;
  uint32_t count = document->size();
  if (count == 0) return false;
  if (count > maxEntries_) {
    error_ = OString::format("The manifest of [%s] lists %l files, more than the %l allowed",
                             OLogText::url(redirectedUri_), static_cast<uint64_t>(count), maxEntries_);
    toRoot(document);
    return false;
  }
  size_t baseBytes = baseUrl_.narrow().size();
  for (uint32_t i = 0; i < count; ++i) {
    if (!selectElement(document, i) ||
        !elementPath(document, "ManifestDownloaderLib::OGameManifestDownload::validateManifest")) {
      return false;
    }
    size_t urlBytes = baseBytes + document->getString(&MANIFEST_PATH)->narrow().size();
    if (urlBytes > kMaxUrlBytes) {
      error_ = OString::format("The manifest of [%s] names a file URL of %l bytes, more than the %l allowed",
                               OLogText::url(redirectedUri_), static_cast<uint64_t>(urlBytes),
                               static_cast<uint64_t>(kMaxUrlBytes));
      toRoot(document);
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

void OManifestRecord::parseInstallCommands() {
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

void OManifestRecord::noteRedirect() {
  toRoot(document_.get());
  document_->setString(&DETAILS_REDIRECTED_URI, &redirectedUri_);
  // Fetched in this run: what the server said of it now. Otherwise the record keeps what it had.
  if (fetched_) {
    OString etag{std::string_view(validators_.etag)}, lastModified{std::string_view(validators_.lastModified)};
    document_->setString(&DETAILS_MANIFEST_ETAG, &etag);
    document_->setString(&DETAILS_MANIFEST_LAST_MODIFIED, &lastModified);
  }
}

bool OManifestRecord::parseFileEntries() {
  OJSon* document = document_.get();
  toRoot(document);
  auto redirected = document->getString(&DETAILS_REDIRECTED_URI);
  if (redirected->isNotEmpty()) redirectedUri_ = *redirected;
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
    entry->path = std::move(*document->getString(&MANIFEST_PATH));
    entry->destination = folder_;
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

bool OManifestRecord::fileMatches(const ManifestFileEntry* entry, const std::function<bool()>& stopped,
                                  bool* wasStopped) const {
  auto stream = OFileInputStream::open(&entry->destination);
  if (!stream || stream->size() != entry->size) return false;
  // Without a CRC only a record that is the manifest's vouches for the bytes.
  if (!entry->crc.isHex()) return !rebuild_;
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
  return static_cast<uint32_t>(crc) == static_cast<uint32_t>(entry->crc.hexToUInt64(2));
}

bool OManifestRecord::checkFiles(const std::function<bool()>& stopped) {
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
      bool wasStopped = false;
      if (sized && fileMatches(entry, stopped, &wasStopped)) {
        entry->complete = true;
        entry->crcChecked = entry->crc.isHex();
        if (entry->downloaded.load() != entry->size) {
          entry->downloaded.store(entry->size);
          recordProgress(entry, nullptr);
        }
        continue;
      }
      if (wasStopped) return false;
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

bool OManifestRecord::resumeOf(const ManifestFileEntry* entry, Resume* info) {
  OJSon* document = document_.get();
  if (!selectElement(document, entry->element) || !document->hasKey(&DETAILS_DOWNLOADED)) return false;
  info->downloaded = unsignedOf(document->getInt64(&DETAILS_DOWNLOADED));
  info->validator = document->hasKey(&DETAILS_VALIDATOR) ? document->getString(&DETAILS_VALIDATOR)->narrow() : "";
  info->rangeCount = 1;
  if (document->hasKey(&DETAILS_THREADS) && document->selectKey(&DETAILS_THREADS)) {
    info->rangeCount = document->size();
    for (uint32_t i = 0; info->rangeCount > 1 && i < info->rangeCount; ++i) {
      Resume::Range range;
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

bool OManifestRecord::recordProgress(const ManifestFileEntry* entry, const OFileDownload* download) {
  OJSon* document = document_.get();
  if (!selectElement(document, entry->element)) {
    toRoot(document);
    return false;
  }
  document->setUInt64(&DETAILS_DOWNLOADED, entry->downloaded.load());
  // The kept bytes are of this version of the file: a resume asks for the rest only if it is still the same.
  std::string validator = download != nullptr ? download->getValidator() : std::string();
  if (!validator.empty() || document->hasKey(&DETAILS_VALIDATOR)) {
    OString text{std::string_view(validator)};
    document->setString(&DETAILS_VALIDATOR, &text);
  }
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
  } else if ((download == nullptr || download->getStreamCount() <= 1) && document->hasKey(&DETAILS_THREADS)) {
    // Progress thrown away, or now of one range (a download that started again whole): no saved range may
    // resume it.
    document->createArray(&DETAILS_THREADS);
  }
  toRoot(document);
  return true;
}

bool OManifestRecord::save() {
  OStringOutputStream text;
  document_->write(&text);
  auto path = detailsPath();
  // It holds the manifest's URL, token and all: this account's alone.
  return OAtomicFile::write(path.get(), text.text.get(), OPrivateFile::kMode);
}

}  // namespace ManifestDownloaderLib

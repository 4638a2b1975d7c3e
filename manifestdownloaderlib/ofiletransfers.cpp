#include "manifestdownloaderlib/ofiletransfers.h"

#include <algorithm>
#include <cstdio>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "formatlib/ojson.h"
#include "formatlib/ounzip.h"
#include "manifestdownloaderlib/omanifestrecord.h"
#include "networklib/odownloadlanes.h"
#include "networklib/ofiledownload.h"
#include "platformlib/odiskspace.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/ofileoutputstream.h"
#include "platformlib/oplatformsettings.h"

namespace ManifestDownloaderLib {

namespace {

// Small files cost a round trip each: several at once hide that (fewer when the server struggles).
constexpr size_t kParallelFiles = 8;
// Downloads queued beyond those running, per lane: a lane that ends a file takes the next at once, while
// this thread saves the record or hands files to the installer.
constexpr size_t kQueuedPerLane = 8;

bool hasEnded(OFileDownloadState state) { return state == FILE_DOWNLOAD_COMPLETE || state == FILE_DOWNLOAD_FAILED; }

}  // namespace

OFileTransfers::OFileTransfers(OManifestRecord* record, uint32_t defaultRangeCount, ODescriptorWait::Pause pause)
    : record_(record),
      defaultRangeCount_(defaultRangeCount),
      pause_(std::move(pause)),
      stall_(OPlatformSettings::load()->downloadStallSeconds()) {}

OFileTransfers::~OFileTransfers() {
  lanes_.reset();
  active_.clear();
}

bool OFileTransfers::reserve(const std::function<bool()>& stopped) {
  const ManifestFileEntries* entries = record_->entries();
  // Weighed before anything is allocated: a game that does not fit takes no room at all.
  uint64_t needed = 0;
  for (const auto& entry : *entries) {
    OString destination = entry->destination();
    if (!OFileManager::doesFileExist(&destination)) needed += entry->size;
  }
  uint64_t available = 0;
  if (needed > 0 && ODiskSpace::available(&record_->folder(), &available) && needed > available) {
    OLOG_FAILURE_AT(nullptr, "ManifestDownloaderLib::OGameManifestDownload::preallocateFiles",
                    "The files of [%s] need %l bytes; %l are available", OLogText::url(record_->redirectedUri()), needed,
                    available);
    error_ = std::make_unique<OString>(FILE_DOWNLOAD_STORAGE_MESSAGE);
    return false;
  }
  // A file with bytes gets its room as its download starts (allocate): a thousand allocations
  // made here would hold up the first byte.
  for (const auto& entry : *entries) {
    if (stopped()) return false;
    if (entry->size > 0) continue;
    OString destination = entry->destination();
    if (OFileManager::doesFileExist(&destination)) continue;
    // Nothing to download or allocate, but the installer still finds the (empty) file.
    auto parent = OFileManager::getParentFolder(&destination);
    if (parent && !OFileManager::doesFolderExist(parent.get())) OFileManager::createFolders(parent.get());
    ODescriptorWait::retry(
        [&] {
          OStatus why;
          OFileOutputStream::create(&destination, false, &why);
          return why;
        },
        pause_, destination);
  }
  return true;
}

bool OFileTransfers::open(std::function<void()> wake) {
  started_.assign(record_->entries()->size(), false);
  lanes_ = std::make_unique<ODownloadLanes>(kParallelFiles, std::move(wake));
  if (lanes_->usable()) return true;
  if (!lanes_->whyUnusable().empty()) {
    error_ = std::make_unique<OString>(lanes_->whyUnusable());
    return false;
  }
  error_ = OString::format("No connection could be set up to download [%s]",
                           OLogText::url(record_->redirectedUri()));
  return false;
}

void OFileTransfers::close() { lanes_.reset(); }

bool OFileTransfers::idle() const {
  std::lock_guard<std::mutex> guard(lock_);
  return active_.empty();
}

std::unique_ptr<OJSon> OFileTransfers::streamsJson() const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Active& file : active_) {
    if (file.download->getState() != FILE_DOWNLOAD_DOWNLOADING) continue;
    auto text = file.download->OFileDownload::getStreamsJson();
    return text ? OJSon::parse(text.get()) : nullptr;
  }
  return nullptr;
}

std::shared_ptr<OFileDownload> OFileTransfers::createDownload(ManifestFileEntry* entry) {
  OManifestRecord::Resume resume;
  bool resumed = record_->resumeOf(entry, &resume);
  uint32_t count = resumed ? resume.rangeCount : defaultRangeCount_;
  OString url = record_->urlOf(entry);
  OString destination = entry->destination();
  auto download = std::make_shared<OFileDownload>(&url, &destination, nullptr, count);
  // A durable log line per file would cost more than a small file: failures only, and one line per game.
  download->setQuiet(true);
  // The manifest gives the size: the lane that runs the download makes the file at it, asking nothing.
  download->setKnownSize(entry->size);
  if (resumed) download->setValidator(resume.validator);
  if (resumed && count == 1) {
    download->setStreamRange(0, 0, resume.downloaded, entry->size);
  } else if (resumed && count > 1) {
    for (uint32_t i = 0; i < count; ++i) {
      const OManifestRecord::Resume::Range& r = resume.ranges[i];
      download->setStreamRange(i, r.start, r.current, r.size);
    }
  } else {
    // No saved ranges to trust (also an empty "threads"): the file is fetched whole.
    download->splitStreams();
  }
  return download;
}

void OFileTransfers::start(size_t index) {
  ManifestFileEntry* entry = (*record_->entries())[index].get();
  auto download = createDownload(entry);
  {
    std::lock_guard<std::mutex> guard(lock_);
    active_.push_back(Active{entry, index, download, entry->downloaded.load(), std::chrono::steady_clock::now()});
  }
  started_[index] = true;
  // A lane runs it; its end wakes the download's thread, so the next file starts at once.
  lanes_->submit(std::move(download));
}

void OFileTransfers::release(ManifestFileEntry* entry) {
  std::shared_ptr<OFileDownload> ended;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->entry != entry) continue;
      started_[it->index] = false;
      ended = std::move(it->download);
      active_.erase(it);
      break;
    }
  }
  // Freed here or by its lane, whichever lets go last; not under the lock the owner's polls take.
  ended.reset();
}

std::unique_ptr<OString> OFileTransfers::crcMismatch(const ManifestFileEntry* entry, const OFileDownload* download,
                                                     bool* unchecked) const {
  *unchecked = false;
  OString crc = entry->crcText();
  if (!crc.isHex()) return nullptr;
  uint32_t actual = 0;
  if (!download->getWrittenCrc(&actual)) {
    OString destination = entry->destination();
    std::unique_ptr<OFileInputStream> stream;
    // No descriptor for a moment says nothing about the file: it is read once one is free.
    OStatus opened = ODescriptorWait::retry(
        [&] {
          OStatus why;
          stream = OFileInputStream::open(&destination, &why);
          return why;
        },
        pause_, destination);
    if (!stream && opened.outOfDescriptors()) {
      *unchecked = true;
      return nullptr;
    }
    if (!stream) {
      return OString::format("Unable to read [%s] to check its CRC: %S", &destination, opened.message().c_str());
    }
    actual = OUnZip::computeCrc32(stream.get());
  }
  if (actual == static_cast<uint32_t>(crc.hexToUInt64(2))) return nullptr;
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08x", actual);
  OString got{std::string_view(hex)};
  return OString::format("CRC mismatch for [%s]: the manifest gives %s, the downloaded file has %s",
                         OLogText::url(record_->urlOf(entry)), OLogText::clip(crc), &got);
}

bool OFileTransfers::end(const Active& file, std::vector<ManifestFileEntry*>* completed) {
  constexpr const char* kOperation = "ManifestDownloaderLib::OGameManifestDownload::downloadFiles";
  ManifestFileEntry* entry = file.entry;
  OFileDownload* download = file.download.get();
  const auto now = std::chrono::steady_clock::now();
  std::unique_ptr<OString> reason;
  bool progressed = false;
  if (download->getState() == FILE_DOWNLOAD_COMPLETE) {
    // A file that is not the manifest's is a bad download, fetched again from its start.
    bool unchecked = false;
    reason = crcMismatch(entry, download, &unchecked);
    // Stopped while its file waited for a descriptor: no attempt is lost, the next run checks the file.
    if (unchecked) return true;
    if (!reason) {
      entry->complete = true;
      entry->crcChecked = entry->crcText().isHex();
      completed->push_back(entry);
      progressed_.erase(file.index);
      return true;
    }
    entry->downloaded.store(0);
    record_->recordProgress(entry, nullptr);
  } else {
    reason = download->getErrorMessage();
    if (!reason || reason->isEmpty()) reason = OString::format("Downloading [%s] failed", OLogText::url(record_->urlOf(entry)));
    if (download->allocationFailed()) {
      // The disk filled after the check (or the file cannot be made): nothing more is tried.
      OLOG_FAILURE_AT(nullptr, kOperation, "[%s] could not be made at its size: %s", entry->destination(), reason);
      error_ = std::move(reason);
      return false;
    }
    lanes_->noteFailure(download->getErrorCode());
    // Bytes the attempt left in the file are kept: the next attempt goes on from them.
    progressed = entry->downloaded.load() > file.from;
  }
  auto since = progressed_.try_emplace(file.index, file.began).first;
  if (progressed) {
    since->second = now;
    entry->failures = 0;
    OLOG_FAILURE_AT(nullptr, kOperation,
                    "Attempt for [%s] ended after %l new bytes, %l of %l in all; the next goes on from there: %s",
                    OLogText::url(record_->urlOf(entry)), entry->downloaded.load() - file.from,
                    entry->downloaded.load(), entry->size, reason);
    entry->notBefore = now + std::chrono::seconds(1);
    return true;
  }
  ++entry->failures;
  OLOG_FAILURE_AT(nullptr, kOperation, "Attempt %d of %d for [%s] failed: %s", static_cast<int>(entry->failures), kFileAttempts,
                  OLogText::url(record_->urlOf(entry)), reason);
  if (entry->failures >= kFileAttempts) {
    error_ = std::move(reason);
    return false;
  }
  if (now - since->second >= stall_) {
    error_ = OString::format("No new byte of [%s] came for %l seconds (\"download_stall_seconds\"): %s",
                             OLogText::url(record_->urlOf(entry)),
                             std::chrono::duration_cast<std::chrono::seconds>(now - since->second).count(), reason);
    OLOG_FAILURE_AT(nullptr, kOperation, "%s", error_);
    return false;
  }
  // A server back within a few seconds costs nothing: 1 s, then 2 s, then 4 s.
  entry->notBefore = now + std::chrono::seconds(1LL << std::min(entry->failures - 1, 6));
  return true;
}

bool OFileTransfers::collect(std::vector<ManifestFileEntry*>* completed, bool* recorded) {
  // The state first, so the bytes of an ended download are all counted.
  std::vector<Active> running(active_.begin(), active_.end());
  for (const Active& file : running) {
    ManifestFileEntry* entry = file.entry;
    OFileDownload* download = file.download.get();
    OFileDownloadState state = download->getState();
    // Still queued for a lane: nothing to take in yet.
    if (state == FILE_DOWNLOAD_NEW) continue;
    bool ended = hasEnded(state);
    uint64_t bytes = download->getDownloadedBytes();
    // Less than before when the file was replaced on the server and started again from its first byte.
    if (bytes != entry->downloaded.load()) {
      entry->downloaded.store(bytes);
      if (record_->recordProgress(entry, download)) *recorded = true;
    }
    if (!ended) continue;
    bool fine = end(file, completed);
    release(entry);
    *recorded = true;
    if (!fine) return false;
  }
  return true;
}

void OFileTransfers::startDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point* wake,
                              bool* waiting) {
  const ManifestFileEntries& entries = *record_->entries();
  // Files end in about manifest order: the scan starts at the first one not done, so a game of many small
  // files does not walk the done ones again at every end.
  while (firstOpen_ < entries.size() &&
         (entries[firstOpen_]->complete || entries[firstOpen_]->failures >= kFileAttempts)) {
    ++firstOpen_;
  }
  const size_t width = lanes_->width();
  for (size_t i = firstOpen_; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    if (active_.size() >= width * (1 + kQueuedPerLane)) break;
    if (entry->complete || entry->failures >= kFileAttempts) continue;
    if (started_[i]) continue;
    if (entry->notBefore > now) {
      *waiting = true;
      *wake = std::min(*wake, entry->notBefore);
      continue;
    }
    start(i);
  }
}

void OFileTransfers::stopAll() {
  std::vector<ManifestFileEntry*> stopped;
  // All asked at once: each takes up to a moment to notice.
  for (const Active& file : active_) file.download->stop();
  // Stopped first, so the record holds every byte that reached the file.
  if (lanes_) lanes_->stopAll();
  for (const Active& file : active_) {
    file.entry->downloaded.store(file.download->getDownloadedBytes());
    record_->recordProgress(file.entry, file.download.get());
    stopped.push_back(file.entry);
  }
  for (ManifestFileEntry* entry : stopped) release(entry);
}

}  // namespace ManifestDownloaderLib

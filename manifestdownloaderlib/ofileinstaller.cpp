#include "manifestdownloaderlib/ofileinstaller.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "formatlib/ounzip.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"

namespace ManifestDownloaderLib {

OFileInstaller::OFileInstaller() : OThread(OString(u"OFileInstaller"), THREAD_PRIORITY_LOWEST) {}

OFileInstaller::~OFileInstaller() = default;

void OFileInstaller::setInstallFolder(const OString* folder) {
  installFolder_ = folder != nullptr ? *folder : OString();
}

void OFileInstaller::setFileEntries(std::shared_ptr<const ManifestFileEntries> entries) {
  steps_.clear();
  sourceFolder_ = OString();
  entries_ = std::move(entries);
  if (!entries_) return;
  // A manifest's entries all name its one download folder.
  if (!entries_->empty() && entries_->front()->folder != nullptr) sourceFolder_ = *entries_->front()->folder;
  steps_.reserve(entries_->size());
  for (const auto& entry : *entries_) steps_.push_back({entry->crcChecked, false, !fed_, false});
}

OString OFileInstaller::sourceOf(size_t index) const { return (*entries_)[index]->destinationIn(sourceFolder_); }

void OFileInstaller::markReady(size_t index, bool crcChecked) {
  {
    std::lock_guard<std::mutex> guard(feedLock_);
    if (index >= steps_.size()) return;
    if (!steps_[index].ready) toCount_.push_back(index);
    steps_[index].ready = true;
    steps_[index].crcChecked = crcChecked;
  }
  wake();
}

void OFileInstaller::endFeed() {
  {
    std::lock_guard<std::mutex> guard(feedLock_);
    feedEnded_ = true;
  }
  wake();
}

void OFileInstaller::countMarked() {
  // Counted outside the lock: an archive's count opens it, and the download marks files ready meanwhile.
  std::vector<size_t> ready;
  {
    std::lock_guard<std::mutex> guard(feedLock_);
    ready.swap(toCount_);
  }
  for (size_t i : ready) count(i);
}

bool OFileInstaller::awaitStep(size_t index) {
  for (;;) {
    if (isStopRequested()) return false;
    // Files that came in meanwhile, in any order, join the total while this one is awaited.
    countMarked();
    {
      std::lock_guard<std::mutex> guard(feedLock_);
      if (steps_[index].ready) return true;
      if (feedEnded_) return false;
    }
    // markReady and endFeed wake it; the period is only a safety net.
    waitFor(1000);
  }
}

void OFileInstaller::count(size_t index) {
  Step& step = steps_[index];
  if (step.counted) return;
  step.counted = true;
  uint64_t units = 0;
  for (const auto& action : (*entries_)[index]->actionList()) {
    if (action->equalsIgnoreCase(&ACTION_UNZIP)) {
      OString source = sourceOf(index);
      std::unique_ptr<OUnZip> archive;
      ODescriptorWait::retry(
          [&] {
            OStatus why;
            archive = OUnZip::open(&source, &why);
            return why;
          },
          pause(), source);
      if (archive) units += archive->getEntryCount();
    } else if (action->equalsIgnoreCase(&ACTION_COPY)) {
      ++units;
    }
  }
  total_.fetch_add(units);
}

void OFileInstaller::internallyHandleCrash() { result_.store(RESULT_FAILED); }

ODescriptorWait::Pause OFileInstaller::pause() {
  // A stop (cancel, removal, the service's stop) ends the wait; markReady's wake only shortens it.
  return [this](int64_t ms) { return pauseUnlessStopped(ms); };
}

OString OFileInstaller::getErrorMessage() const {
  std::lock_guard<std::mutex> guard(errorLock_);
  return error_;
}

void OFileInstaller::noteFailure(const OString& cause) {
  std::lock_guard<std::mutex> guard(errorLock_);
  if (error_.isEmpty()) error_ = cause;
}

int32_t OFileInstaller::run() {
  result_.store(RESULT_RUNNING);
  installed_.store(0);
  done_.store(0);
  total_.store(0);
  // A folder that cannot be made fails here with its cause, not later as a file that cannot be opened.
  if (OStatus made = OFileManager::makeFolders(&installFolder_); !made) {
    noteFailure(OString(std::string_view(made.message())));
    result_.store(RESULT_FAILED);
    return 0;
  }
  // What is at hand is counted first; a fed entry when it is ready (countMarked).
  {
    std::lock_guard<std::mutex> guard(feedLock_);
    toCount_.clear();
    for (size_t i = 0; i < steps_.size(); ++i) {
      if (steps_[i].ready) toCount_.push_back(i);
    }
  }
  countMarked();
  for (size_t i = 0; i < steps_.size(); ++i) {
    // A stop comes when the game is cancelled, removed or the service stops; an unfinished install is no success.
    if (!awaitStep(i)) {
      result_.store(RESULT_FAILED);
      break;
    }
    bool checked;
    {
      std::lock_guard<std::mutex> guard(feedLock_);
      checked = steps_[i].crcChecked;
    }
    // This entry's texts only, for as long as it is installed.
    const ManifestFileEntry& entry = *(*entries_)[i];
    OString source = sourceOf(i), crc = entry.crcText();
    OStringArray actions = entry.actionList();
    if (isStopRequested() || !installFile(&source, &installFolder_, &actions, &crc, checked)) {
      result_.store(RESULT_FAILED);
      break;
    }
    steps_[i].installed = true;
    installed_.fetch_add(1);
  }
  if (result_.load() == RESULT_RUNNING) result_.store(RESULT_SUCCESS);
  return 0;
}

void OFileInstaller::removeInstalledSources() {
  for (size_t i = 0; i < steps_.size(); ++i) {
    if (!steps_[i].installed || !consumesSource((*entries_)[i]->actionList())) continue;
    OString source = sourceOf(i);
    if (OFileManager::doesFileExist(&source)) OFileManager::deleteFile(&source);
  }
}

bool OFileInstaller::consumesSource(const OStringArray& actions) {
  for (const auto& action : actions) {
    if (action->equalsIgnoreCase(&ACTION_UNZIP) || action->equalsIgnoreCase(&ACTION_COPY)) return true;
  }
  return false;
}

bool OFileInstaller::installFile(const OString* filePath, const OString* installFolder, const OStringArray* actions,
                                 const OString* crc, bool crcChecked) {
  if (filePath == nullptr || installFolder == nullptr || actions == nullptr || actions->empty()) return false;
  constexpr const char* kOperation = "ManifestDownloaderLib::OFileInstaller::installFile";
  // The file matches crc: known already, or read now, a stop taking effect
  // between two blocks read. Only a "0x" form is a CRC. A file that cannot be
  // opened for want of a descriptor is waited for: it is no mismatch.
  auto matches = [&] {
    if (crc == nullptr || !crc->isHex()) return false;
    if (crcChecked) return true;
    std::unique_ptr<OFileInputStream> file;
    OStatus opened = ODescriptorWait::retry(
        [&] {
          OStatus why;
          file = OFileInputStream::open(filePath, &why);
          return why;
        },
        pause(), *filePath);
    if (!file) {
      OLOG_FAILURE_AT(nullptr, kOperation, "[%s] cannot be read to check its CRC: %s", filePath,
                      OString(std::string_view(opened.message())));
      noteFailure(OString(std::string_view(opened.message())));
      return false;
    }
    uint32_t actual = 0;
    return OUnZip::computeCrc32(file.get(), [this] { return isStopRequested(); }, &actual) &&
           actual == static_cast<uint32_t>(crc->hexToUInt64(2));
  };
  bool outcome = false;
  for (const auto& action : *actions) {
    if (action->equalsIgnoreCase(&ACTION_UNZIP)) {
      // An archive that is not the manifest's is never extracted.
      if (crc != nullptr && crc->isHex() && !matches()) {
        OLOG_FAILURE_AT(nullptr, kOperation, "CRC mismatch for [%s]: the manifest gives %s; not extracted", filePath,
                        OLogText::clip(*crc));
        continue;
      }
      uint64_t extracted = 0;
      OString errors;
      bool ok = OUnZip::extractAll(installFolder, filePath, &errors, &extracted, [this] { return isStopRequested(); },
                                   pause());
      done_.fetch_add(extracted);
      // The archive stays until the game is ready: an install stopped midway starts again from it.
      if (ok) {
        outcome = true;
      } else {
        // Its first line: extraction ends at the first failure.
        std::string first = errors.narrow();
        first = first.substr(0, first.find_first_of("\r\n"));
        noteFailure(OString(std::string_view(first)));
      }
    } else if (action->equalsIgnoreCase(&ACTION_COPY)) {
      if (crc != nullptr && crc->isHex() && OFileManager::doesFileExist(filePath)) {
        outcome = matches();
        auto name = OFileManager::getFileName(filePath);
        if (outcome && name) {
          auto target = OString::format(installFolder->endsWithChar(u'/') ? "%s%s" : "%s/%s", installFolder, name);
          // The file stays in the download folder until the game is ready (an install stopped midway starts
          // again from it); never "ready" with a file missing: a link that fails fails the entry (logged there).
          // A link made by copying (another file system) opens both files.
          OStatus linked = ODescriptorWait::retry([&] { return OFileManager::linkFile(filePath, target.get()); },
                                                  pause(), *target);
          outcome = linked.ok();
          if (!outcome) noteFailure(OString(std::string_view(linked.message())));
        }
      }
      done_.fetch_add(1);
    }
  }
  return outcome;
}

}  // namespace ManifestDownloaderLib

#include "manifestdownloaderlib/ofileinstaller.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "formatlib/ounzip.h"
#include "manifestdownloaderlib/manifestnames.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"

namespace ManifestDownloaderLib {

OFileInstaller::OFileInstaller() : OThread(OString(u"OFileInstaller"), THREAD_PRIORITY_LOWEST) {}

OFileInstaller::~OFileInstaller() {
  // The thread reads the members: it ends before they go.
  requestStop();
  join();
}

void OFileInstaller::setInstallFolder(const OString* folder) {
  installFolder_ = folder != nullptr ? *folder : OString();
}

void OFileInstaller::setFileEntries(const ManifestFileEntries* entries) {
  steps_.clear();
  if (entries == nullptr) return;
  for (const auto& entry : *entries) {
    OStringArray actions;
    for (const auto& action : entry->actions) actions.push_back(std::make_unique<OString>(*action));
    steps_.push_back({entry->destination, std::move(actions), entry->crc, entry->crcChecked, !fed_});
  }
}

void OFileInstaller::markReady(size_t index, bool crcChecked) {
  {
    std::lock_guard<std::mutex> guard(feedLock_);
    if (index >= steps_.size()) return;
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

bool OFileInstaller::awaitStep(size_t index) {
  for (;;) {
    if (isStopRequested()) return false;
    {
      std::lock_guard<std::mutex> guard(feedLock_);
      if (steps_[index].ready) return true;
      if (feedEnded_) return false;
    }
    // markReady and endFeed wake it; the period is only a safety net.
    waitFor(1000);
  }
}

void OFileInstaller::count(Step* step) {
  if (step->counted) return;
  step->counted = true;
  uint64_t units = 0;
  for (const auto& action : step->actions) {
    if (action->equalsIgnoreCase(&ACTION_UNZIP)) {
      auto archive = OUnZip::open(&step->destination);
      if (archive) units += archive->getEntryCount();
    } else if (action->equalsIgnoreCase(&ACTION_COPY)) {
      ++units;
    }
  }
  total_.fetch_add(units);
}

void OFileInstaller::internallyHandleCrash() { result_.store(RESULT_FAILED); }

int32_t OFileInstaller::run() {
  result_.store(RESULT_RUNNING);
  done_.store(0);
  total_.store(0);
  // What is at hand is counted first; a fed entry when it is ready, all that are left once the feed has ended.
  auto countReady = [this] {
    std::lock_guard<std::mutex> guard(feedLock_);
    bool all = true;
    for (Step& step : steps_) {
      if (step.ready) count(&step);
      all = all && step.ready;
    }
    return all;
  };
  bool allCounted = countReady();
  for (size_t i = 0; i < steps_.size(); ++i) {
    // A stop comes when the game is cancelled, removed or the service stops; an unfinished install is no success.
    if (!awaitStep(i)) {
      result_.store(RESULT_FAILED);
      break;
    }
    if (!allCounted) allCounted = countReady();
    bool checked;
    {
      std::lock_guard<std::mutex> guard(feedLock_);
      checked = steps_[i].crcChecked;
    }
    const Step& at = steps_[i];
    if (isStopRequested() || !installFile(&at.destination, &installFolder_, &at.actions, &at.crc, checked)) {
      result_.store(RESULT_FAILED);
      break;
    }
  }
  if (result_.load() == RESULT_RUNNING) result_.store(RESULT_SUCCESS);
  return 0;
}

bool OFileInstaller::installFile(const OString* filePath, const OString* installFolder, const OStringArray* actions,
                                 const OString* crc, bool crcChecked) {
  if (filePath == nullptr || installFolder == nullptr || actions == nullptr || actions->empty()) return false;
  constexpr const char* kOperation = "ManifestDownloaderLib::OFileInstaller::installFile";
  // The file matches crc: known already, or read now, a stop taking effect
  // between two blocks read. Only a "0x" form is a CRC.
  auto matches = [&] {
    if (crc == nullptr || !crc->isHex()) return false;
    if (crcChecked) return true;
    auto file = OFileInputStream::open(filePath);
    uint32_t actual = 0;
    return file && OUnZip::computeCrc32(file.get(), [this] { return isStopRequested(); }, &actual) &&
           actual == static_cast<uint32_t>(crc->hexToUInt64(2));
  };
  bool outcome = false;
  for (const auto& action : *actions) {
    if (action->equalsIgnoreCase(&ACTION_UNZIP)) {
      // An archive that is not the manifest's is never extracted.
      if (crc != nullptr && crc->isHex() && !matches()) {
        OLOG_AT(nullptr, kOperation, "CRC mismatch for [%s]: the manifest gives %s; not extracted", filePath,
                OLogText::clip(*crc));
        continue;
      }
      uint64_t extracted = 0;
      bool ok = OUnZip::extractAll(installFolder, filePath, nullptr, &extracted, [this] { return isStopRequested(); });
      done_.fetch_add(extracted);
      if (ok) {
        OFileManager::deleteFile(filePath);
        outcome = true;
      }
    } else if (action->equalsIgnoreCase(&ACTION_COPY)) {
      if (crc != nullptr && crc->isHex() && OFileManager::doesFileExist(filePath)) {
        outcome = matches();
        auto name = OFileManager::getFileName(filePath);
        if (outcome && name) {
          auto target = OString::format(installFolder->endsWithChar(u'/') ? "%s%s" : "%s/%s", installFolder, name);
          // Never "ready" with a file missing: a move that fails fails the entry (logged there).
          outcome = OFileManager::moveFile(filePath, target.get());
        }
      }
      done_.fetch_add(1);
    }
  }
  return outcome;
}

}  // namespace ManifestDownloaderLib

#include "manifestdownloaderlib/ofileinstaller.h"

#include "corelib/ologger.h"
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

void OFileInstaller::setFileEntries(const ManifestFileEntries* entries) { entries_ = entries; }

void OFileInstaller::internallyHandleCrash() { result_.store(RESULT_FAILED); }

int32_t OFileInstaller::run() {
  result_.store(RESULT_RUNNING);
  done_.store(0);
  total_.store(0);
  if (entries_ != nullptr) {
    uint64_t total = 0;
    for (const auto& entry : *entries_) {
      for (const auto& action : entry->actions) {
        if (action->equalsIgnoreCase(&ACTION_UNZIP)) {
          auto archive = OUnZip::open(&entry->destination);
          if (archive) total += archive->getEntryCount();
        } else if (action->equalsIgnoreCase(&ACTION_COPY)) {
          ++total;
        }
      }
    }
    total_.store(total);
    for (const auto& entry : *entries_) {
      // A stop comes only when the owner has gone; an unfinished install is no success.
      if (isStopRequested() || !installFile(&entry->destination, &installFolder_, &entry->actions, &entry->crc)) {
        result_.store(RESULT_FAILED);
        break;
      }
    }
  }
  if (result_.load() == RESULT_RUNNING) result_.store(RESULT_SUCCESS);
  return 0;
}

bool OFileInstaller::installFile(const OString* filePath, const OString* installFolder, const OStringArray* actions,
                                 const OString* crc) {
  if (filePath == nullptr || installFolder == nullptr || actions == nullptr || actions->empty()) return false;
  bool outcome = false;
  for (const auto& action : *actions) {
    if (action->equalsIgnoreCase(&ACTION_UNZIP)) {
      uint64_t extracted = 0;
      bool ok = OUnZip::extractAll(installFolder, filePath, nullptr, &extracted);
      done_.fetch_add(extracted);
      if (ok) {
        OFileManager::deleteFile(filePath);
        outcome = true;
      }
    } else if (action->equalsIgnoreCase(&ACTION_COPY)) {
      auto file = crc != nullptr && crc->isHex() ? OFileInputStream::open(filePath) : nullptr;
      if (file) {
        uint32_t expected = static_cast<uint32_t>(crc->hexToUInt64(2));
        outcome = OUnZip::computeCrc32(file.get()) == expected;
        file.reset();
        auto name = OFileManager::getFileName(filePath);
        if (outcome && name) {
          auto target = OString::format(installFolder->endsWithChar(u'/') ? "%s%s" : "%s/%s", installFolder, name);
          // A failed move is logged there and leaves the outcome as it is.
          OFileManager::moveFile(filePath, target.get());
        }
      }
      done_.fetch_add(1);
    }
  }
  return outcome;
}

}  // namespace ManifestDownloaderLib

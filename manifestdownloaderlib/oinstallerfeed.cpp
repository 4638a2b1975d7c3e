#include "manifestdownloaderlib/oinstallerfeed.h"

#include "manifestdownloaderlib/ofileinstaller.h"
#include "manifestdownloaderlib/oinstallercache.h"

namespace ManifestDownloaderLib {

namespace {
constexpr int64_t kPollMs = 250;
}  // namespace

OInstallerFeed::OInstallerFeed(std::unique_ptr<OFileInstaller> installer, OInstallerCache* cache)
    : installer_(std::move(installer)), cache_(cache) {}

OInstallerFeed::~OInstallerFeed() { OThread::stopAndDelete(installer_); }

void OInstallerFeed::queueInstallers(const ManifestInstallCommands* commands, const OString* installFolder) {
  for (const auto& command : *commands) cache_->add(&command->path, &command->crc, installFolder);
}

OStatus OInstallerFeed::begin(const std::shared_ptr<const ManifestFileEntries>& entries) {
  if (!installer_->isFedFromDownload()) return OStatus::success();
  // Each file is installed as soon as it is in, while the others download.
  installer_->setFileEntries(entries);
  for (const auto& entry : *entries) {
    if (entry->complete) installer_->markReady(entry->element, entry->crcChecked);
  }
  return installer_->start();
}

void OInstallerFeed::markReady(const ManifestFileEntry* entry) {
  installer_->markReady(entry->element, entry->crcChecked);
}

void OInstallerFeed::end() { installer_->endFeed(); }

bool OInstallerFeed::waitForInstallers(const ManifestInstallCommands* commands, const std::function<bool()>& stopped,
                                       const std::function<void(int64_t)>& wait, std::unique_ptr<OString>* reason) {
  if (commands->empty()) return true;
  for (;;) {
    bool all = true;
    for (const auto& command : *commands) {
      if (!cache_->isAvailable(command.get())) all = false;
      if (cache_->isFailed(command.get())) {
        auto failure = cache_->failureOf(&command->path);
        *reason = failure->isNotEmpty() ? std::move(failure)
                                        : OString::format("The installer [%s] failed", &command->path);
        return false;
      }
    }
    if (all || stopped()) return true;
    wait(kPollMs);
  }
}

void OInstallerFeed::stopInstallers(const ManifestInstallCommands* commands) {
  for (const auto& command : *commands) cache_->stopDownload(&command->path);
}

uint64_t OInstallerFeed::installerBytes(const ManifestInstallCommands* commands) const {
  uint64_t sum = 0;
  for (const auto& command : *commands) sum += cache_->getDownloadedBytes(&command->path);
  return sum;
}

}  // namespace ManifestDownloaderLib

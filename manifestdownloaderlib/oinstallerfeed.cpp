/*
 * Holds a game's file installer and hands its install commands' installers to the shared cache.
 * queueInstallers adds each installer to the cache and keeps a token for every wake it registers.
 * waitForInstallers polls the cache until every installer is in or one has failed. stopInstallers,
 * or else the destructor, gives those tokens back. begin starts the installer only when it is fed
 * from the download, and markReady and end then pass it files and the end of the feed.
 */
#include "manifestdownloaderlib/oinstallerfeed.h"

#include "manifestdownloaderlib/ofileinstaller.h"
#include "manifestdownloaderlib/oinstallercache.h"

namespace ManifestDownloaderLib {

namespace {
// The end of a download wakes the wait; this is only a safety net.
constexpr int64_t kSafetyMs = 1000;
}  // namespace

OInstallerFeed::OInstallerFeed(std::unique_ptr<OFileInstaller> installer, OInstallerCache* cache)
    : installer_(std::move(installer)), cache_(cache) {}

OInstallerFeed::~OInstallerFeed() {
  // Giving the tokens back first means the cache calls none of this feed's wakes once the feed is
  // gone.
  for (const auto& [uri, token] : watched_) cache_->unwatch(&uri, token);
  OThread::stopAndDelete(installer_);
}

void OInstallerFeed::queueInstallers(const ManifestInstallCommands* commands, const OString* installFolder,
                                     std::function<void()> wake) {
  for (const auto& command : *commands) {
    // A download that ends before it is watched is seen by the wait's first look.
    cache_->add(&command->path, &command->crc, installFolder);
    // watch returns 0 when the URI has no entry, for example when add found no usable cache name,
    // so no token is kept for it.
    if (!wake) continue;
    if (uint64_t token = cache_->watch(&command->path, wake)) watched_.emplace_back(command->path, token);
  }
}

OStatus OInstallerFeed::begin(const std::shared_ptr<const ManifestFileEntries>& entries) {
  if (!installer_->isFedFromDownload()) return OStatus::success();
  // Each file is installed as soon as it is in, while the others download.
  installer_->setFileEntries(entries);
  for (const auto& entry : *entries) {
    // Files already complete when the feed begins are marked ready here, before start().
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
      // A failure ends the wait at once, using the cache's own text when it has one and otherwise
      // a message naming the URI.
      if (cache_->isFailed(command.get())) {
        auto failure = cache_->failureOf(&command->path);
        *reason = failure->isNotEmpty() ? std::move(failure)
                                        : OString::format("The installer [%s] failed", &command->path);
        return false;
      }
    }
    // A stop also returns true, so the caller must check stopped() itself to tell it apart from
    // success.
    if (all || stopped()) return true;
    wait(kSafetyMs);
  }
}

void OInstallerFeed::stopInstallers(const ManifestInstallCommands* commands) {
  // Clearing the list keeps the destructor from giving the same tokens back a second time.
  for (const auto& [uri, token] : watched_) cache_->unwatch(&uri, token);
  watched_.clear();
  for (const auto& command : *commands) cache_->stopDownload(&command->path);
}

uint64_t OInstallerFeed::installerBytes(const ManifestInstallCommands* commands) const {
  uint64_t sum = 0;
  // For example, one installer 300 bytes into its download and another available at 1000 bytes
  // give 1300.
  for (const auto& command : *commands) sum += cache_->getDownloadedBytes(&command->path);
  return sum;
}

}  // namespace ManifestDownloaderLib

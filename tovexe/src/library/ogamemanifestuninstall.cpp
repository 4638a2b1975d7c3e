#include "tovexe/src/library/ogamemanifestuninstall.h"

#include "manifestdownloaderlib/oinstallercache.h"
#include "platformlib/ofilemanager.h"

namespace ManifestDownloaderLib {

OGameManifestUninstall::OGameManifestUninstall(const OString& folder)
    : OThread(OString(u"OGameManifestUninstall")), folder_(folder) {}

OGameManifestUninstall::~OGameManifestUninstall() = default;

int32_t OGameManifestUninstall::run() {
  // Files in use or not ours stay where they are; the row says "removed" all the same.
  if (OFileManager::doesFolderExist(&folder_)) OFileManager::deleteFolder(&folder_);
  // The game no longer needs its installers; one no other game names goes too.
  OInstallerCache::shared()->release(&folder_);
  return 0;
}

}  // namespace ManifestDownloaderLib

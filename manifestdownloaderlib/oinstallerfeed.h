// OInstallerFeed: what a game's download hands on for its install. The file
// installer is kept here (it lives and dies with the download) and, when it
// is fed from the download, takes each file as soon as it is in; the
// installers of "install"."execute"."commands" go to the installer cache once
// the game's files have their room, and the download waits for them.
#ifndef TOV_MANIFESTDOWNLOADERLIB_OINSTALLERFEED_H
#define TOV_MANIFESTDOWNLOADERLIB_OINSTALLERFEED_H

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platformlib/ostatus.h"
#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"

namespace ManifestDownloaderLib {

class OFileInstaller;
class OInstallerCache;

class OInstallerFeed {
 public:
  OInstallerFeed(std::unique_ptr<OFileInstaller> installer, OInstallerCache* cache);
  // The installer ends here, with the download; one that does not stop in time keeps its share of the entries.
  ~OInstallerFeed();
  OInstallerFeed(const OInstallerFeed&) = delete;
  OInstallerFeed& operator=(const OInstallerFeed&) = delete;

  OFileInstaller* installer() const { return installer_.get(); }

  // Hands the game's installers to the cache, to be fetched into installFolder; wake is called each time one
  // of their downloads ends, until stopInstallers().
  void queueInstallers(const ManifestInstallCommands* commands, const OString* installFolder,
                       std::function<void()> wake = nullptr);
  // When the installer is fed from the download: gives it the entries, the complete ones ready, and starts it.
  // Whether the installer's thread runs (nothing to start: success).
  OStatus begin(const std::shared_ptr<const ManifestFileEntries>& entries);
  // A file is in (and checked when crcChecked): the installer may take it.
  void markReady(const ManifestFileEntry* entry);
  // No more files come.
  void end();
  // Waits, with wait(ms), until every installer is in the cache, one failed (false, *reason says why) or
  // stopped() is true. The end of an installer's download ends a wait (the wake given to queueInstallers).
  bool waitForInstallers(const ManifestInstallCommands* commands, const std::function<bool()>& stopped,
                         const std::function<void(int64_t)>& wait, std::unique_ptr<OString>* reason);
  void stopInstallers(const ManifestInstallCommands* commands);
  // What the cache has fetched of the installers.
  uint64_t installerBytes(const ManifestInstallCommands* commands) const;

 private:
  std::unique_ptr<OFileInstaller> installer_;
  OInstallerCache* cache_;
  std::vector<std::pair<OString, uint64_t>> watched_;  // each installer's URI and the cache's token
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OINSTALLERFEED_H

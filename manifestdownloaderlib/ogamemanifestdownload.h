// OGameManifestDownload: everything one game needs before it is installed.
// On its own thread it fetches the manifest (kept beside the download folder
// as fetched, and as the record file-details.json), downloads each file of
// "install"."paths" with its progress written back into file-details.json so
// that a later run resumes where this one stopped (a record that is not the
// kept manifest's is rebuilt from the files on disk), hands the installers of
// "install"."execute"."commands" to the installer cache, and ends complete,
// failed or paused. It shares OFileDownload's state numbers, so its owner
// watches a whole game as it would watch one file. The run only orders the
// steps: the record (OManifestRecord), the file downloads (OFileTransfers),
// the install (OInstallerFeed) and the flushes before each save
// (OCompletionSync) are done by the parts it holds.
#ifndef TOV_MANIFESTDOWNLOADERLIB_OGAMEMANIFESTDOWNLOAD_H
#define TOV_MANIFESTDOWNLOADERLIB_OGAMEMANIFESTDOWNLOAD_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"
#include "manifestdownloaderlib/ocompletionsync.h"
#include "manifestdownloaderlib/ofiletransfers.h"
#include "manifestdownloaderlib/oinstallerfeed.h"
#include "manifestdownloaderlib/omanifestrecord.h"
#include "networklib/ofiledownload.h"

class OJSon;

namespace ManifestDownloaderLib {

class OFileInstaller;
class OInstallerCache;

class OGameManifestDownload : public OFileDownload {
 public:
  // Null when the URL or a folder is missing or empty, the range count is 0
  // or there is no installer. The installer is only kept, so that it lives and
  // dies with the download; cache null means the process's installer cache.
  // The thread is not started.
  static std::unique_ptr<OGameManifestDownload> create(const OString* manifestUrl, const OString* downloadFolder,
                                                       const OString* installFolder, uint32_t defaultRangeCount,
                                                       std::unique_ptr<OFileInstaller> installer, void* statistics,
                                                       OInstallerCache* cache = nullptr);
  ~OGameManifestDownload() override;

  // Once, before the start: creates the download folder (with the sub-folder,
  // when one is given), follows the manifest URL's redirect and works out the
  // base URL. The download folder without its trailing '/'.
  std::unique_ptr<OString> prepareFolders(const OString* subFolder);

  // A manifest as the run takes a fetched one: checked, then read into the
  // install commands and the file entries; nothing is fetched or written.
  // False when it is refused.
  bool takeManifest(std::string text);
  const ManifestInstallCommands* installCommands() const { return record_.commands(); }

  // Where the kept manifest and the record of a download folder lie: outside it, out of reach of a game's files.
  static OString recordFolderOf(const OString* downloadFolder);
  // The files of the download folder that its kept record says are extracted or copied: once the game is
  // ready the install removes them, and a stop between the two leaves them there.
  static std::vector<OString> keptSources(const OString* downloadFolder);

  // Sets the cancel flag and waits for the run to end.
  void stop() override;
  // Downloaded bytes of every file, plus what the game's installers have fetched.
  uint64_t getDownloadedBytes() const override;
  uint64_t getTotalSize() const override { return record_.totalSize(); }
  // The progress of a file now downloading; null when none is.
  std::unique_ptr<OJSon> getStreamsJson() const;

  // For the owner once the state is 5 (complete).
  std::shared_ptr<const ManifestFileEntries> fileEntries() const { return record_.sharedEntries(); }
  const OString* installFolder() const { return &installFolder_; }
  OJSon* document() const { return record_.document(); }
  OFileInstaller* installer() const { return feed_.installer(); }
  bool requiresAdmin() const { return record_.requiresAdmin(); }
  const OString& baseUrl() const { return record_.baseUrl(); }
  const OString& redirectedManifestUri() const { return record_.redirectedUri(); }

 protected:
  int32_t run() override;

 private:
  template <class>
  friend class ::OOwnedThread;
  OGameManifestDownload(const OString* manifestUrl, const OString* downloadFolder, const OString* installFolder,
                        uint32_t defaultRangeCount, std::unique_ptr<OFileInstaller> installer, void* statistics,
                        OInstallerCache* cache);

  // The manifest from the server (one request per attempt), or the kept one when the server says it has not
  // changed or cannot be reached; false when there is none to use.
  bool fetchManifest(bool kept);
  // Every file not complete, several at once; false when one failed for good.
  bool downloadFiles();
  // Flushes the files completed since the last save, then saves the record. The last save, once every file is
  // in, flushes nothing: the install's flush of the file system takes them to the disk before the game is
  // ready, and a record found after a restart of the machine trusts only what the files' CRCs prove.
  bool saveRecord(bool last = false);
  void failWith(std::unique_ptr<OString> reason);

  // Declared in this order so that the feed (whose installer reads the entries) ends first, the record last.
  OManifestRecord record_;
  OFileTransfers transfers_;
  OInstallerFeed feed_;
  OCompletionSync syncs_;
  OString installFolder_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OGAMEMANIFESTDOWNLOAD_H

// OGameManifestDownload: everything one game needs before it is installed.
// On its own thread it fetches the manifest (kept in the download folder as
// fetched, and as the record file-details.json), downloads each file of
// "install"."paths" with its progress written back into file-details.json so
// that a later run resumes where this one stopped (a record that is not the
// kept manifest's is rebuilt from the files on disk), hands the installers of
// "install"."execute"."commands" to the installer cache, and ends complete,
// failed or paused. It shares OFileDownload's state numbers, so its owner
// watches a whole game as it would watch one file.
#ifndef TOV_MANIFESTDOWNLOADERLIB_OGAMEMANIFESTDOWNLOAD_H
#define TOV_MANIFESTDOWNLOADERLIB_OGAMEMANIFESTDOWNLOAD_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"
#include "networklib/ofiledownload.h"

class ODownloadLanes;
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
  bool takeManifest(std::unique_ptr<OJSon> document);
  const ManifestInstallCommands* installCommands() const { return &commands_; }

  // The files of the download folder that its kept record says are extracted or copied: once the game is
  // ready the install removes them, and a stop between the two leaves them there.
  static std::vector<OString> keptSources(const OString* downloadFolder);

  // Sets the cancel flag and waits for the run to end.
  void stop() override;
  // Downloaded bytes of every file, plus what the game's installers have fetched.
  uint64_t getDownloadedBytes() const override;
  uint64_t getTotalSize() const override { return totalSize_.load(); }
  // The progress of a file now downloading; null when none is.
  std::unique_ptr<OJSon> getStreamsJson() const;

  // For the owner once the state is 5 (complete).
  const ManifestFileEntries* fileEntries() const { return &entries_; }
  const OString* installFolder() const { return &installFolder_; }
  OJSon* document() const { return document_.get(); }
  OFileInstaller* installer() const { return installer_.get(); }
  bool requiresAdmin() const { return requiresAdmin_; }
  const OString& baseUrl() const { return baseUrl_; }
  const OString& redirectedManifestUri() const { return redirectedManifestUri_; }

 protected:
  int32_t run() override;

 private:
  template <class>
  friend class ::OOwnedThread;
  OGameManifestDownload(const OString* manifestUrl, const OString* downloadFolder, const OString* installFolder,
                        uint32_t defaultRangeCount, std::unique_ptr<OFileInstaller> installer, void* statistics,
                        OInstallerCache* cache);

  struct ResumeInfo;

  void setManifestLocation(const OString* location);
  std::unique_ptr<OString> detailsPath() const;
  // A document of the download folder, bounded; null when missing or unreadable (refused: recordRefused_).
  std::unique_ptr<OJSon> readDocument(const OString* path, const char* what);
  // The manifest as fetched by an earlier run, kept beside the record; false when missing or unusable.
  bool readManifest();
  std::unique_ptr<OString> manifestPath() const;
  // The record when it is the manifest's (every element as the manifest has it, its progress possible);
  // otherwise the manifest, with the progress rebuilt from the files on disk. False when the record is refused.
  bool takeRecord();
  bool recordMatches(OJSon* record) const;
  // Files recorded complete (every file, in a rebuilt record) are checked against their size and CRC; one
  // that does not match is fetched again alone. False when stopped.
  bool checkFiles();
  bool fileMatches(const ManifestFileEntry* entry, bool* stopped);
  bool downloadManifest();
  bool validateManifest(OJSon* document) const;
  void parseInstallCommands();
  bool parseFileEntries();
  bool saveDocument();
  // False (with the disk-full message) when the files do not fit; makes the empty files.
  bool preallocateFiles();
  // Gives a file not yet on the disk its room; false (with the disk-full message) when it cannot.
  bool allocateFile(const ManifestFileEntry* entry);
  // Every file not complete, several at once; false when one failed for good.
  bool downloadFiles();
  // False when the file cannot be allocated.
  bool startFile(ManifestFileEntry* entry);
  // Takes in what an ended download did; false when its file has failed for good.
  bool endFile(ManifestFileEntry* entry, OFileDownload* download);
  // Stops every running file download and records how far each got.
  void stopFiles();
  std::unique_ptr<OString> crcMismatch(const ManifestFileEntry* entry, const OFileDownload* download) const;
  std::shared_ptr<OFileDownload> createFileDownload(ManifestFileEntry* entry);
  bool getResumeInfo(const ManifestFileEntry* entry, ResumeInfo* info);
  // Writes the entry's progress into the document (not to the disk).
  bool recordProgress(const ManifestFileEntry* entry, const OFileDownload* download);
  // False when an installer failed.
  bool waitForInstallers();
  void stopCacheDownloads();
  void releaseFile(ManifestFileEntry* entry);
  bool selectElement(OJSon* document, uint32_t index) const;

  struct Active {
    ManifestFileEntry* entry;
    std::shared_ptr<OFileDownload> download;  // shared with the lane that runs it
  };
  // The workers that fetch the files, while downloadFiles() runs.
  std::unique_ptr<ODownloadLanes> lanes_;
  // Guards the running file downloads and the growth of the entry and command lists.
  mutable std::mutex listLock_;
  std::vector<Active> active_;
  std::unique_ptr<OJSon> document_;
  std::unique_ptr<OJSon> manifest_;  // the manifest as fetched; the record must match it
  bool rebuild_ = false;             // the record was made anew: no progress in it is trusted
  std::vector<ManifestFileEntry*> unsynced_;  // files completed since the record was last saved
  uint32_t defaultRangeCount_;
  ManifestFileEntries entries_;
  std::atomic<uint64_t> totalSize_{0};
  std::unique_ptr<OFileInstaller> installer_;
  OString downloadFolder_;  // ends with '/'
  OString baseUrl_;
  OString redirectedManifestUri_;
  OString installFolder_;
  ManifestInstallCommands commands_;
  bool requiresAdmin_ = false;
  OInstallerCache* cache_;
  uint64_t maxDocumentBytes_;
  bool recordRefused_ = false;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OGAMEMANIFESTDOWNLOAD_H

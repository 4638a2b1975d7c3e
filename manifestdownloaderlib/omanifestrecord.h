// OManifestRecord: what a game's download knows of its manifest. It holds the
// manifest as fetched (kept in the download folder) and the record made from
// it (file-details.json): the manifest with each file's progress written in,
// so that a later run resumes where this one stopped. A record that is not the
// kept manifest's is rebuilt from the files on disk. From the record come the
// file entries and install commands the rest of the download works on.
// Used by the download's thread only, except the entries' progress and the
// sums, which the owner reads under lock().
#ifndef TOV_MANIFESTDOWNLOADERLIB_OMANIFESTRECORD_H
#define TOV_MANIFESTDOWNLOADERLIB_OMANIFESTRECORD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"
#include "manifestdownloaderlib/omanifestfetch.h"

class OFileDownload;
class OJSon;

namespace ManifestDownloaderLib {

class OManifestRecord {
 public:
  // Where a partly fetched file stood when it was last recorded.
  struct Resume {
    struct Range {
      uint64_t start = 0;
      uint64_t current = 0;
      uint64_t size = 0;
    };
    uint64_t downloaded = 0;
    uint32_t rangeCount = 1;
    std::vector<Range> ranges;
    std::string validator;  // of the file the kept bytes came from; empty when none is known
  };

  OManifestRecord();
  ~OManifestRecord();
  OManifestRecord(const OManifestRecord&) = delete;
  OManifestRecord& operator=(const OManifestRecord&) = delete;

  // The largest manifest or record read, from settings.json.
  static uint64_t maxDocumentBytes();
  // The files of the download folder that its kept record says are extracted or copied.
  static std::vector<OString> keptSources(const OString* downloadFolder);

  // The download folder, ending with '/'.
  void setFolder(const OString& folder) { folder_ = folder; }
  const OString& folder() const { return folder_; }
  // The manifest's location: its redirected URI, and the base URL of its files.
  void setLocation(const OString* location);
  const OString& baseUrl() const { return baseUrl_; }
  const OString& redirectedUri() const { return redirectedUri_; }

  std::unique_ptr<OString> manifestPath() const;
  std::unique_ptr<OString> detailsPath() const;
  uint64_t maxBytes() const { return maxBytes_; }

  // Usable as a manifest: a first file with its CRC, size and actions, and no path leaving the folder.
  bool validate(OJSon* document);
  // The first "path" of a document that could leave the download folder; null when none does.
  static std::unique_ptr<OString> refusedPath(OJSon* document);

  // The manifest as fetched by an earlier run, kept beside the record, and the record; false when the
  // manifest is missing or unusable.
  bool loadKept();
  // What the server said of the kept manifest; empty without a kept manifest and record.
  OManifestValidators keptValidators() const;
  // A manifest as the server sent it: kept on the disk in place of an earlier one, then read back within the
  // bound and checked. False (and nothing kept) when it is refused: takeError() says why.
  bool takeFetched(const std::string& body, const OManifestValidators& validators);
  // The URL of an entry's file.
  OString urlOf(const ManifestFileEntry* entry) const;
  // A manifest taken as it stands (nothing read or written): it is its own record. False when refused.
  bool takeManifest(std::unique_ptr<OJSon> document);
  // The record when it is the manifest's (every element as the manifest has it, its progress possible);
  // otherwise the manifest, with the progress rebuilt from the files on disk. False when the record is refused.
  bool takeRecord();
  // A record or manifest over the size bound was met: fetching the manifest again would not mend it.
  bool refused() const { return refused_; }

  // Reads "install"."execute" into the install commands.
  void parseInstallCommands();
  // Writes the redirected URI and the manifest's validators into the record.
  void noteRedirect();
  // Reads "install"."paths" into the file entries; false when one names a path outside the folder.
  bool parseFileEntries();
  // Files recorded complete (every file, in a rebuilt record) are checked against their size and CRC; one
  // that does not match is fetched again alone. False when stopped.
  bool checkFiles(const std::function<bool()>& stopped);

  // The saved progress of a partly fetched file; false when it has none.
  bool resumeOf(const ManifestFileEntry* entry, Resume* resume);
  // Writes the entry's progress into the record (not to the disk); download null throws away its ranges.
  bool recordProgress(const ManifestFileEntry* entry, const OFileDownload* download);
  // Writes the record to the disk, whole, in place of the last one.
  bool save();

  // Why the last step failed; null when it gave no reason.
  std::unique_ptr<OString> takeError() { return std::move(error_); }

  OJSon* document() const { return document_.get(); }
  ManifestFileEntries* entries() { return &entries_; }
  const ManifestFileEntries* entries() const { return &entries_; }
  const ManifestInstallCommands* commands() const { return &commands_; }
  bool requiresAdmin() const { return requiresAdmin_; }
  uint64_t totalSize() const { return totalSize_.load(); }
  // Guards the growth of the entry and command lists against the owner's reads.
  std::mutex& lock() const { return listLock_; }

 private:
  // A document of the download folder, bounded; null when missing or unreadable (refused: refused_).
  std::unique_ptr<OJSon> readDocument(const OString* path, const char* what);
  bool recordMatches(OJSon* record) const;
  bool readManifest();
  // The files a record lists that the manifest does not: a publication that dropped them.
  void removeDropped(OJSon* record);
  bool fileMatches(const ManifestFileEntry* entry, const std::function<bool()>& stopped, bool* wasStopped) const;

  mutable std::mutex listLock_;
  std::unique_ptr<OJSon> document_;
  std::unique_ptr<OJSon> manifest_;  // the manifest as fetched, until the record is taken: it must match it
  std::unique_ptr<OJSon> kept_;      // the record an earlier run left, until taken
  OManifestValidators validators_;
  bool fetched_ = false;  // the manifest came from the server in this run
  uint64_t maxEntries_;
  bool rebuild_ = false;             // the record was made anew: no progress in it is trusted
  ManifestFileEntries entries_;
  ManifestInstallCommands commands_;
  std::atomic<uint64_t> totalSize_{0};
  bool requiresAdmin_ = false;
  OString folder_;  // ends with '/'
  OString baseUrl_;
  OString redirectedUri_;
  uint64_t maxBytes_;
  bool refused_ = false;
  std::unique_ptr<OString> error_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OMANIFESTRECORD_H

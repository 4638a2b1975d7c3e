// OManifestRecord: what a game's download knows of its manifest. The
// manifest as fetched is kept, and the record of the download
// (file-details.json) is that manifest with each file's progress written in,
// so that a later run resumes where this one stopped. Both lie in the record
// folder beside the download folder, where no path of a manifest reaches: a
// game may ship files of those names. A record that is not the kept
// manifest's is rebuilt from the files on disk.
// In memory a manifest is read once into file entries (UTF-8, its base URL
// and folder once) and the text of its other members. Its file list is never
// parsed whole: each element is parsed alone and made into its entry at once
// (OJSon::parseSplit), so a read costs the text, the entries and one element.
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
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"
#include "manifestdownloaderlib/omanifestfetch.h"
#include "platformlib/odescriptorwait.h"

class OFileDownload;
class OJSon;
class OJSonNode;
struct OJSonArrayVisitor;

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

  // The download folder, ending with '/'; the record folder goes with it.
  void setFolder(const OString& folder);
  const OString& folder() const { return folder_; }
  // The folder of a download folder's kept manifest and record, ending with '/': its sibling named after it
  // with ".record" appended, outside it.
  static OString recordFolderOf(const OString& downloadFolder);
  // The manifest's location: its redirected URI, and the base URL of its files.
  void setLocation(const OString* location);
  const OString& baseUrl() const { return baseUrl_; }
  const OString& redirectedUri() const { return redirectedUri_; }

  std::unique_ptr<OString> manifestPath() const;
  std::unique_ptr<OString> detailsPath() const;
  uint64_t maxBytes() const { return maxBytes_; }

  // The manifest an earlier run kept, and what the server said of it then (from the record it left). False
  // when there is no kept manifest, or the record is too large (refused()).
  bool loadKept();
  // What the server said of the kept manifest; empty without a kept manifest and record.
  OManifestValidators keptValidators() const { return keptValidators_; }
  // A manifest as the server sent it: kept on the disk in place of an earlier one, then read. False (and
  // nothing kept) when it is refused: takeError() says why.
  bool takeFetched(std::string body, const OManifestValidators& validators);
  // The manifest kept by an earlier run, read; false when it is missing or refused.
  bool takeKept();
  // A manifest's text taken as it stands (nothing read or written). False when refused.
  bool takeManifest(std::string text);
  // The progress of the record an earlier run left, when it is this manifest's (the manifest with a progress
  // that can be); otherwise the files on disk say what is there, and files the record lists that the
  // manifest no longer does are removed. False when the record is refused.
  bool takeRecord();
  // A record or manifest over the size bound was met: fetching the manifest again would not mend it.
  bool refused() const { return refused_; }
  // The URL of an entry's file.
  OString urlOf(const ManifestFileEntry* entry) const;

  // Files recorded complete (every file, in a rebuilt record) are checked against their size and CRC; one
  // that does not match is fetched again alone. A file is read once a descriptor is free (pause waits for
  // one, see ODescriptorWait). False when stopped.
  bool checkFiles(const std::function<bool()>& stopped, const ODescriptorWait::Pause& pause);

  // The saved progress of a partly fetched file; false when it has none.
  bool resumeOf(const ManifestFileEntry* entry, Resume* resume);
  // Writes the entry's progress into the record (not to the disk); download null throws away its ranges.
  bool recordProgress(const ManifestFileEntry* entry, const OFileDownload* download);
  // Writes the record to the disk, whole, in place of the last one, with the boot it is written in.
  bool save();
  // Whether save() says which boot wrote the record (this boot's id could be read).
  static bool recordsBoot() { return !thisBoot().empty(); }

  // Why the last step failed; null when it gave no reason.
  std::unique_ptr<OString> takeError() { return std::move(error_); }

  // The manifest without its file list (its attributes, its registry changes, ...), read once asked for.
  OJSon* document() const;
  ManifestFileEntries* entries() { return &entries_; }
  const ManifestFileEntries* entries() const { return &entries_; }
  // The same list, for a reader that may outlive the record (the file installer).
  std::shared_ptr<const ManifestFileEntries> sharedEntries() const { return sharedEntries_; }
  const ManifestInstallCommands* commands() const { return &commands_; }
  bool requiresAdmin() const { return requiresAdmin_; }
  uint64_t totalSize() const { return totalSize_.load(); }
  // Guards the growth of the entry and command lists against the owner's reads.
  std::mutex& lock() const { return listLock_; }

 private:
  struct Progress {
    std::string validator;
    std::vector<Resume::Range> ranges;  // only when more than one
  };
  // What an element of a kept record says of its file's progress.
  struct Found {
    uint32_t element = 0;
    uint64_t downloaded = 0;
    Progress progress;
  };
  using Parse = std::function<std::unique_ptr<OJSon>(const OJSonArrayVisitor& visitor)>;
  // A document of the download folder, bounded, its file list handed to visitor element by element; null
  // when missing or unreadable (refused: refused_).
  std::unique_ptr<OJSon> readDocument(const OString* path, const char* what, const OJSonArrayVisitor& visitor);
  // The record of a manifest, read in one pass as parse hands its file list over. False when the manifest
  // is not one this system can install (error_ says why when a bound or a path refuses it) or parse gave
  // nothing (*parsed false).
  bool build(const Parse& parse, bool* parsed);
  bool readElement(const OJSonNode& element, uint32_t index, ManifestFileEntry* entry, std::string* odd,
                   uint8_t* oddMask);
  void readCommands(const OJSonNode& install, ManifestInstallCommands* commands);
  // The text of the document outside "install"."paths", without the record's own members: head_ and tail_.
  bool keepRest(OJSon* document);
  void clear();
  // The saved progress of an element of a kept record; false when the element is not the manifest's.
  bool progressOf(uint32_t index, const OJSonNode& element, Found* found);
  // Whether a kept record, its file list left out, is the manifest's.
  bool restMatches(OJSon* record);
  // An older version kept the manifest and the record in the download folder itself: moved to the record
  // folder when it holds neither, so that the download resumes.
  void moveOlderRecords();
  // Removes the files a kept record lists that the manifest does not.
  void removeDropped(const OString* path);
  bool fileMatches(const ManifestFileEntry* entry, const std::function<bool()>& stopped,
                   const ODescriptorWait::Pause& pause, bool* wasStopped) const;
  void writeElement(const ManifestFileEntry* entry, std::string* out) const;
  // This boot's id, read once; empty when it cannot be read.
  static const std::string& thisBoot();

  mutable std::mutex listLock_;
  // Never replaced, only refilled while the manifest is taken, before it is shared.
  const std::shared_ptr<ManifestFileEntries> sharedEntries_ = std::make_shared<ManifestFileEntries>();
  ManifestFileEntries& entries_ = *sharedEntries_;
  ManifestInstallCommands commands_;
  // Progress beyond the count (validator, ranges) of the files partly fetched, by element.
  std::unordered_map<uint32_t, Progress> progress_;
  // Members of elements that are not as this system writes them (other members, other types), by element.
  std::unordered_map<uint32_t, std::string> odd_;
  std::string head_, tail_;  // the record's text before and after its file list
  std::string marker_;           // the text that stood for the file list between them
  mutable std::unique_ptr<OJSon> rest_;  // head_ and tail_ parsed, once asked for
  OManifestValidators validators_;      // of the manifest taken
  OManifestValidators keptValidators_;  // of the manifest kept by an earlier run
  bool haveKept_ = false;               // an earlier run left a record
  bool fetched_ = false;                // the manifest came from the server in this run
  uint64_t maxEntries_;
  bool rebuild_ = false;             // the record was made anew: no progress in it is trusted
  bool sameBoot_ = true;             // the kept record was written in this boot (or flushed before it was)
  std::atomic<uint64_t> totalSize_{0};
  bool requiresAdmin_ = false;
  OString folder_;  // ends with '/'
  OString recordFolder_;  // ends with '/'
  OString baseUrl_;
  OString redirectedUri_;
  uint64_t maxBytes_;
  bool refused_ = false;
  std::unique_ptr<OString> error_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OMANIFESTRECORD_H

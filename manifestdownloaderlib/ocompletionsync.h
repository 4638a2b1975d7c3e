// OCompletionSync: the files a download completed since its record was last
// saved. They reach the disk before the record says they are complete, so a
// crash never leaves a record that vouches for bytes still in the page cache;
// but for the last save, which names its boot instead and leaves the flush to
// the install's (the page cache outlives a kill, not a restart of the machine).
#ifndef TOV_MANIFESTDOWNLOADERLIB_OCOMPLETIONSYNC_H
#define TOV_MANIFESTDOWNLOADERLIB_OCOMPLETIONSYNC_H

#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"

namespace ManifestDownloaderLib {

class OCompletionSync {
 public:
  void add(const ManifestFileEntry* entry) { pending_.push_back(entry); }
  // Flushes what was added: each file alone, or many at once with one flush of the file system holding
  // folder. False when a flush failed; what was added stays, to be flushed at the next call.
  bool flush(const OString& folder);
  // What was added will reach the disk with a later flush than this object's.
  void forget() { pending_.clear(); }

 private:
  std::vector<const ManifestFileEntry*> pending_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OCOMPLETIONSYNC_H

#include "manifestdownloaderlib/ocompletionsync.h"

#include "platformlib/ofilesync.h"

namespace ManifestDownloaderLib {

namespace {
// Up to this many completed files are flushed one by one; more take one flush of the whole file system.
constexpr size_t kSyncEachUpTo = 16;
}  // namespace

bool OCompletionSync::flush(const OString& folder) {
  if (pending_.empty()) return true;
  bool synced = true;
  if (pending_.size() > kSyncEachUpTo) {
    synced = OFileSync::syncFileSystem(&folder);
  } else {
    for (const ManifestFileEntry* entry : pending_) {
      OString destination = entry->destination();
      synced = OFileSync::syncFile(&destination) && synced;
    }
  }
  if (synced) pending_.clear();
  return synced;
}

}  // namespace ManifestDownloaderLib

// OFileTransfers: the file downloads of a game at work. Files get their room
// on the disk, start in manifest order on a few lanes (ODownloadLanes), and
// what each did is taken back into the record: bytes, its end, a CRC that is
// not the manifest's. A failed file is tried again after a pause (1, 2, 4 s);
// an attempt that left new bytes in it is progress, not a failure: a file
// fails after three attempts in a row that brought nothing, or when no new
// byte came for "download_stall_seconds". Used by the download's thread; the
// owner only reads the progress.
#ifndef TOV_MANIFESTDOWNLOADERLIB_OFILETRANSFERS_H
#define TOV_MANIFESTDOWNLOADERLIB_OFILETRANSFERS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"
#include "platformlib/odescriptorwait.h"

class ODownloadLanes;
class OFileDownload;
class OJSon;

namespace ManifestDownloaderLib {

class OManifestRecord;

class OFileTransfers {
 public:
  static constexpr int32_t kFileAttempts = 3;

  // pause: the download thread's wait while the process has no descriptor left (see ODescriptorWait).
  OFileTransfers(OManifestRecord* record, uint32_t defaultRangeCount, ODescriptorWait::Pause pause);
  ~OFileTransfers();
  OFileTransfers(const OFileTransfers&) = delete;
  OFileTransfers& operator=(const OFileTransfers&) = delete;

  // Weighs the files not yet on the disk against its free room and makes the empty ones. False (with the
  // disk-full message) when they do not fit, or when stopped() (then with no message).
  bool reserve(const std::function<bool()>& stopped);

  // Sets up the lanes; wake is called each time a download ends. False when none could be.
  bool open(std::function<void()> wake);
  // Stops what runs and lets the lanes go.
  void close();

  // Takes in what the running downloads did; each file that completed (and matched its CRC) is added to
  // *completed. *recorded is set when the record changed. False when a file has failed for good.
  bool collect(std::vector<ManifestFileEntry*>* completed, bool* recorded);
  // Starts what may start now, in manifest order. *waiting is set, and *wake moved earlier, when a file waits
  // out the pause after a failure.
  void startDue(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point* wake,
                bool* waiting);
  // Stops every running download and records how far each got.
  void stopAll();
  bool idle() const;

  // The progress of a file now downloading; null when none is.
  std::unique_ptr<OJSon> streamsJson() const;
  std::unique_ptr<OString> takeError() { return std::move(error_); }

 private:
  struct Active {
    ManifestFileEntry* entry;
    size_t index;  // in the record's entries
    std::shared_ptr<OFileDownload> download;  // shared with the lane that runs it
    uint64_t from;  // the file's bytes when the attempt began
    std::chrono::steady_clock::time_point began;
  };

  void start(size_t index);
  std::shared_ptr<OFileDownload> createDownload(ManifestFileEntry* entry);
  // Takes in what an ended download did; false when its file has failed for good.
  bool end(const Active& file, std::vector<ManifestFileEntry*>* completed);
  void release(ManifestFileEntry* entry);
  // Why the completed file is not the manifest's; null when it is, or when *unchecked is set: a stop came
  // while its file waited for a descriptor, and the check is the next run's.
  std::unique_ptr<OString> crcMismatch(const ManifestFileEntry* entry, const OFileDownload* download,
                                       bool* unchecked) const;

  OManifestRecord* record_;
  uint32_t defaultRangeCount_;
  ODescriptorWait::Pause pause_;
  std::unique_ptr<ODownloadLanes> lanes_;
  // Guards the running downloads against the owner's progress reads.
  mutable std::mutex lock_;
  std::vector<Active> active_;  // running, and queued for a lane
  std::vector<bool> started_;   // by entry index: in active_
  size_t firstOpen_ = 0;  // entries before it are complete or failed for good
  // How long a file may go without a new byte, over all its attempts.
  std::chrono::seconds stall_;
  // By entry index, for files with a failed attempt: when each last gained bytes (or its first attempt began).
  std::unordered_map<size_t, std::chrono::steady_clock::time_point> progressed_;
  std::unique_ptr<OString> error_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OFILETRANSFERS_H

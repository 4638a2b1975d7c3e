// OFileInstaller: turns a completed manifest download into the installed
// game. On its own thread it counts the work, then performs every file
// entry's actions in manifest order: "unzip" extracts the archive into the
// install folder, "copy" checks the file's CRC-32 and links it there. The
// downloaded files stay until the game is ready. The owner polls done, total
// and the result.
#ifndef TOV_MANIFESTDOWNLOADERLIB_OFILEINSTALLER_H
#define TOV_MANIFESTDOWNLOADERLIB_OFILEINSTALLER_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/othread.h"

namespace ManifestDownloaderLib {

class OFileInstaller : public OThread {
 public:
  static constexpr int32_t RESULT_RUNNING = 0;
  static constexpr int32_t RESULT_SUCCESS = 1;
  static constexpr int32_t RESULT_FAILED = -1;

  OFileInstaller();
  ~OFileInstaller() override;

  // Before the start. The entries are shared, not copied (a large manifest
  // would cost its list twice): the run reads only what never changes once
  // they are built (path, actions, crc), each entry's texts converted as it
  // is installed. The entries' download folder is copied, so that an installer
  // that outlives a stop, and its download, still reads what it needs.
  void setInstallFolder(const OString* folder);
  void setFileEntries(std::shared_ptr<const ManifestFileEntries> entries);

  // Before the start: the entries are installed while the download goes on,
  // each once the download has marked it ready (its file complete and
  // checked), still in manifest order. The download ends the feed when it ends;
  // an entry never marked ready by then fails the install.
  void feedFromDownload() { fed_ = true; }
  bool isFedFromDownload() const { return fed_; }
  void markReady(size_t index, bool crcChecked);
  void endFeed();

  uint64_t getDone() const { return done_.load(); }
  uint64_t getTotal() const { return total_.load(); }
  // 0 while running (and before the start), 1 success, -1 failure.
  int32_t getResult() const { return result_.load(); }
  // Why the install failed, with the system's text for the cause (a full
  // disk says so); empty when it did not fail or no cause is known.
  OString getErrorMessage() const;
  // File entries whose actions all succeeded in this run.
  uint64_t getInstalled() const { return installed_.load(); }

  // Once the game is ready, after the run: the downloaded files that this run
  // installed (archives extracted, files copied) leave the download folder. Until then
  // they stay, so an install stopped midway starts again from them.
  void removeInstalledSources();
  // True when the actions use their file up (it is extracted or copied): once the game is ready it can go.
  static bool consumesSource(const OStringArray& actions);

  // One file entry; the outcome of its last action. crcChecked: the file is
  // known to match crc already, so it is not read again for the check.
  bool installFile(const OString* filePath, const OString* installFolder, const OStringArray* actions,
                   const OString* crc, bool crcChecked = false);

 protected:
  int32_t run() override;
  void internallyHandleCrash() override;

 private:
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> total_{0};
  OString installFolder_;
  std::atomic<int32_t> result_{RESULT_RUNNING};
  // Waits out a process without a free descriptor until a stop.
  ODescriptorWait::Pause pause();
  // The first failure's cause: read by the owner's thread.
  void noteFailure(const OString& cause);
  mutable std::mutex errorLock_;
  OString error_;
  std::atomic<uint64_t> installed_{0};
  // What the run keeps of an entry of its own: a few flags.
  struct Step {
    bool crcChecked;
    bool installed;  // every action succeeded in this run
    bool ready;      // fed: marked ready by the download
    bool counted;
  };
  // Where the entry's file lies in the download folder.
  OString sourceOf(size_t index) const;
  // Waits until the step is ready; false when the feed ended without it or a stop came.
  bool awaitStep(size_t index);
  // Adds the step's work units to the total, once.
  void count(size_t index);
  // Counts the steps marked ready since the last call.
  void countMarked();
  bool fed_ = false;
  // Guards the steps' ready and crcChecked and the end of the feed.
  std::mutex feedLock_;
  bool feedEnded_ = false;
  std::vector<Step> steps_;  // one for each entry
  // Steps made ready and not yet counted: each counted once, not found again by a walk of every step.
  std::vector<size_t> toCount_;
  std::shared_ptr<const ManifestFileEntries> entries_;
  OString sourceFolder_;  // the entries' download folder, ending with '/'
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OFILEINSTALLER_H

// OInstallerCache: the process-wide store of the installers that games'
// manifests name. Each installer is downloaded once into the cache folder,
// its CRC-32 checked when the download completes (a mismatch is deleted and
// fetched again), and marked available or failed. Nothing here runs them.
// One recursive lock guards the entries and the index file; the cache's
// downloads never take it. An installer goes with the last game that named
// it; the index keeps who named what across restarts.
#ifndef TOV_MANIFESTDOWNLOADERLIB_OINSTALLERCACHE_H
#define TOV_MANIFESTDOWNLOADERLIB_OINSTALLERCACHE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "corelib/ostring.h"
#include "manifestdownloaderlib/manifestrecords.h"

class OFileDownload;

namespace ManifestDownloaderLib {

enum OInstallerCacheState : int32_t {
  INSTALLER_CACHE_NONE = 0,
  INSTALLER_CACHE_DOWNLOADING = 1,
  INSTALLER_CACHE_AVAILABLE = 2,
  INSTALLER_CACHE_FAILED = 3,
};

// Whoever waits for an entry's download: each wake is called on the download's own thread when it ends.
struct InstallerWaiters {
  void wakeAll();
  std::mutex lock;
  uint64_t next = 0;
  std::vector<std::pair<uint64_t, std::function<void()>>> wakes;
};

struct InstallerCacheEntry {
  InstallerCacheEntry();
  ~InstallerCacheEntry();
  OString name;  // the cache name of the URI, also the file name in the cache folder
  OString uri;
  OString crc;  // hexadecimal digits, with or without "0x"; empty passes every check
  uint64_t size = 0;  // the installer's size once it is available
  OInstallerCacheState state = INSTALLER_CACHE_NONE;
  std::unique_ptr<OFileDownload> download;
  int32_t crcFailures = 0;  // fetches in a row that did not match crc
  OString failure;          // why the entry failed last
  std::vector<OString> games;  // install folders of the games that named it
  std::shared_ptr<InstallerWaiters> waiters = std::make_shared<InstallerWaiters>();
};

class OInstallerCache {
 public:
  // The process's cache, placed by the platform settings; never freed.
  static OInstallerCache* shared();

  // An empty index path writes no index; an index left by an earlier run is read back.
  OInstallerCache(const OString* folder, const OString* indexPath);
  ~OInstallerCache();
  OInstallerCache(const OInstallerCache&) = delete;
  OInstallerCache& operator=(const OInstallerCache&) = delete;

  // Starts fetching the installer unless it is being fetched already; false
  // for a URI that gives no usable cache name. game: the install folder of the
  // game that names it (null: none).
  bool add(const OString* uri, const OString* crc, const OString* game = nullptr);
  // wake is called each time the URI's download ends (from its thread), until unwatch() with the answer;
  // 0 (nothing watched) for a URI without an entry.
  uint64_t watch(const OString* uri, std::function<void()> wake);
  void unwatch(const OString* uri, uint64_t token);
  // A game's folder is gone: it no longer names any installer, and an installer
  // no game names any more is deleted (its download stopped).
  void release(const OString* gameFolder);
  // Each brings the command's entry up to date first; false without an entry.
  bool isAvailable(const ManifestInstallCommand* command);
  bool isFailed(const ManifestInstallCommand* command);

  // The entry of that cache name (letter case ignored), or null. Entries live
  // as long as the cache; their fields change only under its lock.
  InstallerCacheEntry* find(const OString* name);
  // The text after the first "//" (without one, from the second character)
  // with every '\', '/' and ':' made '_'; null for a null URI.
  static std::unique_ptr<OString> getCacheName(const OString* uri);
  void update(InstallerCacheEntry* entry);
  bool verifyCrc(const InstallerCacheEntry* entry);
  bool saveIndex();

  // For a manifest download that ends or pauses: stops and releases the
  // download of the URI's entry.
  void stopDownload(const OString* uri);
  // Bytes the URI's installer adds to a game's progress: what its download
  // has fetched, its size once available, else 0.
  uint64_t getDownloadedBytes(const OString* uri);
  // Why the URI's installer failed; empty when it has not.
  std::unique_ptr<OString> failureOf(const OString* uri);

  const OString& folder() const { return folder_; }
  const OString& indexPath() const { return indexPath_; }

 private:
  InstallerCacheEntry* entryOf(const OString* uri);
  // The command's entry brought up to date; none without an entry.
  OInstallerCacheState currentState(const ManifestInstallCommand* command);
  std::unique_ptr<OString> fileOf(const InstallerCacheEntry* entry) const;
  void startDownload(InstallerCacheEntry* entry);
  void loadIndex();

  std::recursive_mutex lock_;
  std::vector<std::unique_ptr<InstallerCacheEntry>> entries_;
  OString folder_;
  OString indexPath_;
};

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_OINSTALLERCACHE_H

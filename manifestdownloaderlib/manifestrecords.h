// The records a manifest download builds from "install"."paths" and
// "install"."execute"."commands". The download owns them and shares the file
// entries with the file installer, which reads their path, actions and crc
// (never changed once built) while the download goes on. A manifest may list
// many thousands of files: an entry keeps its texts as UTF-8, each once, and
// names its download folder instead of holding a copy of it.
#ifndef TOV_MANIFESTDOWNLOADERLIB_MANIFESTRECORDS_H
#define TOV_MANIFESTDOWNLOADERLIB_MANIFESTRECORDS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"

namespace ManifestDownloaderLib {

struct ManifestFileEntry {
  // The element's "path" as written: the URL is the manifest's base URL followed by it.
  std::string path;
  // The path normalised inside the download folder; empty when it is the path as written.
  std::string relative;
  const OString* folder = nullptr;  // the download folder, ending with '/'; it outlives the entry
  uint64_t size = 0;
  std::atomic<uint64_t> downloaded{0};  // read whole by the owner's progress poll
  std::string actions;  // the element's "actions" in order, each ended by a 0 byte
  std::string crc;
  bool complete = false;
  bool crcChecked = false;  // the file matched its "crc" when its download completed in this run
  // Which of "path", "actions", "crc" and "size" (bits 1, 2, 4, 8) its element had: the record's
  // save writes back only those. Kept here, in the padding, as most odd elements differ only in it.
  uint8_t written = 15;
  int32_t failures = 0;
  std::chrono::steady_clock::time_point notBefore{};  // the next attempt after a failure waits until then
  uint32_t element = 0;  // index of the element in "install"."paths"

  const std::string& relativePath() const { return relative.empty() ? path : relative; }
  // The download folder followed by the relative path.
  OString destination() const;
  // The same in another copy of the download folder (ending with '/').
  OString destinationIn(const OString& downloadFolder) const;
  OStringArray actionList() const;
  void setActions(const OStringArray& list);
  OString crcText() const { return OString(std::string_view(crc)); }
};
using ManifestFileEntries = std::vector<std::unique_ptr<ManifestFileEntry>>;

struct ManifestInstallCommand {
  OString path;  // the installer's URI
  OString crc;   // bare hexadecimal digits
  int64_t size = 0;
  OString command;  // kept, never run
};
using ManifestInstallCommands = std::vector<std::unique_ptr<ManifestInstallCommand>>;

}  // namespace ManifestDownloaderLib

#endif  // TOV_MANIFESTDOWNLOADERLIB_MANIFESTRECORDS_H

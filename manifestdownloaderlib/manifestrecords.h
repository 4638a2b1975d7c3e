// The records a manifest download builds from "install"."paths" and
// "install"."execute"."commands". The download owns them; the file installer
// reads the file entries once the download has completed.
#ifndef TOV_MANIFESTDOWNLOADERLIB_MANIFESTRECORDS_H
#define TOV_MANIFESTDOWNLOADERLIB_MANIFESTRECORDS_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "corelib/ostring.h"

namespace ManifestDownloaderLib {

struct ManifestFileEntry {
  OString path;         // the element's "path" as written: the URL is the manifest's base URL followed by it
  OString destination;  // download folder followed by the normalised "path"
  uint64_t size = 0;
  std::atomic<uint64_t> downloaded{0};  // read whole by the owner's progress poll
  OStringArray actions;
  OString crc;
  bool complete = false;
  bool crcChecked = false;  // the file matched its "crc" when its download completed in this run
  int32_t failures = 0;
  std::chrono::steady_clock::time_point notBefore{};  // the next attempt after a failure waits until then
  uint32_t element = 0;  // index of the element in "install"."paths"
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

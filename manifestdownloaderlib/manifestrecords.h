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
#include <string_view>
#include <vector>

#include "corelib/ostring.h"

namespace ManifestDownloaderLib {

struct ManifestFileEntry {
  const OString* folder = nullptr;  // the download folder, ending with '/'; it outlives the entry
  uint64_t size = 0;
  std::atomic<uint64_t> downloaded{0};  // read whole by the owner's progress poll
  std::chrono::steady_clock::time_point notBefore{};  // the next attempt after a failure waits until then
  uint32_t element = 0;  // index of the element in "install"."paths"
  int8_t failures = 0;  // a file is given up after a few: small, beside the flags
  bool complete = false;
  bool crcChecked = false;  // the file matched its "crc" when its download completed in this run
  // Which of "path", "actions", "crc" and "size" (bits 1, 2, 4, 8) its element had: the record's
  // save writes back only those. Kept here, in the padding, as most odd elements differ only in it.
  uint8_t written = 15;

  // The element's "path" as written: the URL is the manifest's base URL followed by it.
  std::string_view path() const { return text(0, relativeAt_); }
  // The path normalised inside the download folder; empty when it is the path as written.
  std::string_view relative() const { return text(relativeAt_, actionsAt_); }
  // The element's "actions" in order, each ended by a 0 byte.
  std::string_view actions() const { return text(actionsAt_, crcAt_); }
  std::string_view crc() const { return text(crcAt_, texts_.size()); }
  void setPath(std::string_view path) { setText(0, path); }
  void setRelative(std::string_view relative) { setText(1, relative); }
  void setActionsText(std::string_view actions) { setText(2, actions); }
  void setCrc(std::string_view crc) { setText(3, crc); }

  std::string_view relativePath() const { return relativeAt_ == actionsAt_ ? path() : relative(); }
  // The download folder followed by the relative path.
  OString destination() const;
  // The same in another copy of the download folder (ending with '/').
  OString destinationIn(const OString& downloadFolder) const;
  OStringArray actionList() const;
  void setActions(const OStringArray& list);
  OString crcText() const { return OString(crc()); }

 private:
  std::string_view text(size_t from, size_t to) const { return std::string_view(texts_).substr(from, to - from); }
  // Text 0 to 3: path, relative, actions, crc.
  void setText(int which, std::string_view value);

  // The four texts one after another, each once: one allocation at most (none when short) for an entry.
  std::string texts_;
  uint32_t relativeAt_ = 0, actionsAt_ = 0, crcAt_ = 0;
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

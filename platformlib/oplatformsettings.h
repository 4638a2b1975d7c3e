// OPlatformSettings: values that are settings rather than built-ins, read from
// $TOV_ROOT/var/lib/tov-platform/settings.json. The file decides what code is
// trusted, so it is read only when it is a regular file owned by root (or by
// this process's account) and writable by nobody else; otherwise, and for
// every key it lacks, the compiled defaults apply.
#ifndef TOV_PLATFORMLIB_OPLATFORMSETTINGS_H
#define TOV_PLATFORMLIB_OPLATFORMSETTINGS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"

class OPlatformSettings {
 public:
  // Reads the file now; never null (defaults when it is missing or refused;
  // the values last read when a passing cause, such as no free descriptor, fails the read).
  static std::unique_ptr<OPlatformSettings> load();
  // The same; problem: why the file exists but is not used (unreadable,
  // refused, or the parser's message), "" when it is used or missing.
  static std::unique_ptr<OPlatformSettings> load(std::string* problem);
  // How long a read waits for a descriptor while nothing has been read yet
  // (after that the values last read stand in), as long as a file's open waits.
  static constexpr int64_t kReadWaitMs = 30000;
  static std::string path();
  // A read logs the file's mistakes (a parse error, an unknown key, a value of the wrong
  // type) once for each text the file has had; after this the next read logs them again,
  // for a process whose logs opened after its first read.
  static void sayMistakesAgain();

  // The common name a program's code-signing certificate must carry.
  std::unique_ptr<OString> expectedPublisher() const;
  // PEM files of the certificates that code-signing chains must reach.
  std::vector<std::string> trustAnchors() const;
  std::unique_ptr<OString> updateEndpoint() const;
  std::unique_ptr<OString> globalPingUrl() const;
  // Host-name suffixes (each starting with '.') that modules may come from.
  std::unique_ptr<OStringArray> moduleHostSuffixes() const;
  // Where the installer cache keeps its installers, and the index file that lists them.
  std::unique_ptr<OString> installerCacheFolder() const;
  std::unique_ptr<OString> installerCacheIndex() const;
  // "download_stall_seconds": how long a file's download may go without a new
  // byte before it fails; a positive integer, default 300.
  int64_t downloadStallSeconds() const;
  static constexpr int64_t kDefaultDownloadStallSeconds = 300;

  // Any other key: a string member, or the fallback when it is missing or not a string.
  std::unique_ptr<OString> text(const char* key, const char* fallback) const;
  // A boolean member, or the fallback when it is missing or not a boolean.
  bool flag(const char* key, bool fallback) const;
  // An array of integers; the fallback list when the member is missing or not such an array.
  std::vector<int64_t> numberList(const char* key, const std::vector<int64_t>& fallback) const;
  // A non-negative integer member; the fallback when it is missing or not one.
  int64_t count(const char* key, int64_t fallback) const;
  // An array of strings; the fallback list when the member is missing or not such an array.
  std::vector<std::string> textList(const char* key, const std::vector<std::string>& fallback) const;

  ~OPlatformSettings();

 private:
  struct Values;
  explicit OPlatformSettings(std::unique_ptr<Values> values);
  std::unique_ptr<Values> values_;
};

#endif  // TOV_PLATFORMLIB_OPLATFORMSETTINGS_H

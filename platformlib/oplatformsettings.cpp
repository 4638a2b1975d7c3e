/*
 * Loads the platform settings JSON file into an object that answers typed lookups, falling back to
 * compiled values. load reads the file through OProtectedFile with a size cap and parses it with
 * jsoncpp. It keeps the last whole parse in a process-wide static, so a passing read failure
 * reuses that parse instead of the defaults. lastLock guards that static and the record of the
 * last text whose mistakes were logged, so each distinct file text is logged once until
 * sayMistakesAgain clears the record. The accessors test each value against its Kind with fits and
 * return the fallback for missing or ill-typed members; the named getters pair a key constant with
 * its default.
 */
#include "platformlib/oplatformsettings.h"

#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "corelib/ologger.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/oplatformpaths.h"
#include "platformlib/oprotectedfile.h"

namespace {

// Key names shared by kKnownKeys and the named getters below, so the mistake check and the lookup
// use the same spelling.
constexpr const char* kExpectedPublisher = "expected_publisher";
constexpr const char* kTrustAnchors = "trust_anchors";
constexpr const char* kUpdateEndpoint = "update_endpoint";
constexpr const char* kGlobalPingUrl = "global_ping_url";
constexpr const char* kModuleHostSuffixes = "module_host_suffixes";
constexpr const char* kInstallerCacheFolder = "installer_cache_folder";
constexpr const char* kInstallerCacheIndex = "installer_cache_index";
constexpr const char* kDownloadStallSeconds = "download_stall_seconds";

// Fallbacks used when a key is absent or its value does not fit its Kind.
constexpr const char* kDefaultPublisher = "Kelo Tovlink";
constexpr const char* kDefaultUpdateEndpoint = "https://update.kelo.example/zx/autoupdate/quarn-version.json";
constexpr const char* kDefaultGlobalPing = "https://www.kelo.example/online";
// Each suffix starts with '.', as the header requires of moduleHostSuffixes.
const std::vector<std::string> kDefaultModuleHosts = {".modules.kelo.example", ".cdn.kelo.example"};
// Below the data base folder; the index lies beside the folder so no installer name can meet it.
constexpr const char* kDefaultInstallerCacheFolder = "/Kelo Tovlink/cacheData";
// Both cache defaults begin with '/' because the getters append them directly to
// OPlatformPaths::commonAppData().
constexpr const char* kDefaultInstallerCacheIndex = "/Kelo Tovlink/cacheData.json";

// 1 << 20 is 1,048,576 bytes. It is the read cap passed to OProtectedFile::read, and unreadable
// quotes the same size when it explains a refusal.
constexpr size_t kMaxSize = 1 << 20;

// What a key's value must be; the accessors read only values that fit.
enum class Kind { kText, kFlag, kCount, kNumberList, kTextList };

// Every key the programs read, with its kind: any other key is a mistake worth a log line.
constexpr struct {
  const char* key;
  Kind kind;
} kKnownKeys[] = {
    {"allow_http_channel_pages", Kind::kFlag},
    {"allow_loopback_fetch", Kind::kFlag},
    {"channel_host_suffixes", Kind::kTextList},
    {"daily_check_period_seconds", Kind::kCount},
    {"delayed_start_seconds", Kind::kCount},
    {kDownloadStallSeconds, Kind::kCount},
    {kExpectedPublisher, Kind::kText},
    {kGlobalPingUrl, Kind::kText},
    {kInstallerCacheFolder, Kind::kText},
    {kInstallerCacheIndex, Kind::kText},
    {"log_file_max_bytes", Kind::kCount},
    {"manifest_max_bytes", Kind::kCount},
    {"manifest_max_entries", Kind::kCount},
    {kModuleHostSuffixes, Kind::kTextList},
    {"module_ports", Kind::kNumberList},
    {kTrustAnchors, Kind::kTextList},
    {kUpdateEndpoint, Kind::kText},
};

// A member that is absent reads as null and fails every kind, so the accessors fall back. kCount
// also rejects negatives: -1 fails and 0 passes. For lists every element must match, and an empty
// array passes, so [] yields an empty list rather than the fallback.
bool fits(const Json::Value& v, Kind kind) {
  switch (kind) {
    case Kind::kText: return v.isString();
    case Kind::kFlag: return v.isBool();
    case Kind::kCount: return v.isInt64() && v.asInt64() >= 0;
    case Kind::kNumberList:
    case Kind::kTextList:
      if (!v.isArray()) return false;
      for (const Json::Value& item : v) {
        if (kind == Kind::kNumberList ? !item.isInt64() : !item.isString()) return false;
      }
      return true;
  }
  // Reached only if kind holds a value outside the enum.
  return false;
}

// One phrase per Kind for the log line in sayMistakes, worded to match what fits accepts.
const char* expected(Kind kind) {
  switch (kind) {
    case Kind::kText: return "a string";
    case Kind::kFlag: return "true or false";
    case Kind::kCount: return "a whole number of 0 or more";
    case Kind::kNumberList: return "an array of whole numbers";
    case Kind::kTextList: return "an array of strings";
  }
  return "";
}

const char* found(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue: return "null";
    case Json::intValue: return v.asInt64() < 0 ? "a negative number" : "a number";
    case Json::uintValue: return "a number";
    case Json::realValue: return v.isInt64() ? "a number" : "a number with a fraction";
    case Json::stringValue: return "a string";
    case Json::booleanValue: return "true or false";
    case Json::arrayValue: return "an array of other values";
    case Json::objectValue: return "an object";
  }
  return "another value";
}

// One line for each key that is not known or whose value does not fit, naming what was expected.
void sayMistakes(const std::string& file, const Json::Value& root) {
  // Each top-level member is matched by a linear scan over kKnownKeys. Unknown keys are only
  // logged; no accessor call in this file reads them.
  for (const std::string& key : root.getMemberNames()) {
    const Kind* kind = nullptr;
    for (const auto& known : kKnownKeys) {
      if (key == known.key) kind = &known.kind;
    }
    const Json::Value& v = root[key];
    if (kind == nullptr) {
      std::string keys;
      // Builds the comma-separated list of every known key for the message, in table order,
      // starting "allow_http_channel_pages, allow_loopback_fetch, ...".
      for (const auto& known : kKnownKeys) keys += std::string(keys.empty() ? "" : ", ") + known.key;
      OLOG_AT(nullptr, "OPlatformSettings::load", "Unknown key \"%s\" in %s is ignored; the keys are %s", key.c_str(),
              file.c_str(), keys.c_str());
    } else if (!fits(v, *kind)) {
      OLOG_AT(nullptr, "OPlatformSettings::load", "Key \"%s\" in %s is %s where %s was expected: its default is used",
              key.c_str(), file.c_str(), found(v), expected(*kind));
    }
  }
}

// Why an existing file was not read.
std::string unreadable(const std::string& file, int readError) {
  struct stat st;
  // lstat does not follow a link, so a symbolic link is reported as not a regular file. The tests
  // follow the order of the header's conditions: file type, then size, then owner and write bits.
  if (lstat(file.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (static_cast<size_t>(st.st_size) > kMaxSize) return "it is larger than " + std::to_string(kMaxSize) + " bytes";
  // The owner must be root or the effective user, and neither group nor others may write; mode
  // 0664, for example, fails on the group write bit.
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "it may be changed by other accounts";
  }
  // Only when every metadata test passes does the read's own errno stand; a readError of 0 means
  // the read failed without one, so a generic phrase is given.
  return readError != 0 ? std::strerror(readError) : "it cannot be opened";
}

// The parser's message on one line.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos;) {
    size_t end = text.find_first_not_of(" \n", at);
    text.replace(at, (end == std::string::npos ? text.size() : end) - at, " ");
  }
  return text;
}

}  // namespace

// Starts as an empty object, so every lookup misses and returns its fallback unless load moves a
// parse in.
struct OPlatformSettings::Values {
  Json::Value root{Json::objectValue};
};

OPlatformSettings::OPlatformSettings(std::unique_ptr<Values> values) : values_(std::move(values)) {}
OPlatformSettings::~OPlatformSettings() = default;

// The file sits under OPlatformPaths::platformState(); load reads it on every call.
std::string OPlatformSettings::path() { return OPlatformPaths::platformState() + "/settings.json"; }

// The same as load(problem), with no reason asked for.
std::unique_ptr<OPlatformSettings> OPlatformSettings::load() { return load(nullptr); }

namespace {

// Never freed: any thread may load while the process ends.
std::mutex& lastLock() {
  // Guards both the last-read values in load and the said() record.
  static auto* lock = new std::mutex;
  return *lock;
}
// The text whose mistakes were last said: each text of the file is said once, not at every read.
struct Said {
  // any is false until a read records a text, and false again after sayMistakesAgain.
  bool any = false;
  std::string text;
};
Said& said() {
  static auto* said = new Said;
  return *said;
}

}  // namespace

// Clearing any makes the next read's say test true whatever the text, so the mistakes are logged
// again.
void OPlatformSettings::sayMistakesAgain() {
  std::lock_guard<std::mutex> guard(lastLock());
  said().any = false;
}

// Sorts each call into four outcomes. A read file is either parsed and used or refused with the
// parser's reason. A passing failure reuses the last whole read. A missing file records empty
// values as the last read. Any other failure is explained by unreadable. The result is never null;
// its values stay empty (all fallbacks) unless a parse is used or the last read is reused.
std::unique_ptr<OPlatformSettings> OPlatformSettings::load(std::string* problem) {
  // The values last read whole (empty for a file found missing), and whether there are any yet.
  static auto* last = new Json::Value;
  static bool haveLast = false;
  auto values = std::make_unique<Values>();
  std::string file = path();
  std::string text;
  std::string why;
  int readError = 0;
  bool read = false;
  bool waitForIt = false;
  {
    std::lock_guard<std::mutex> guard(lastLock());
    // Sampled under the lock: the retry waits up to kReadWaitMs for descriptors only while no read
    // has ever succeeded. After a success a default Pause is passed, and a shortage falls back to
    // last.
    waitForIt = !haveLast;
  }
  // Nothing read yet to stand in for the file: a want of descriptors is waited out as a file's open is.
  OStatus passing = ODescriptorWait::retry(
      [&] {
        // Cleared on every attempt so no earlier attempt's text carries into the next one.
        text.clear();
        read = OProtectedFile::read(file, kMaxSize, "OPlatformSettings::load", &text, &readError);
        OStatus cause = OStatus::fromErrno(read ? 0 : readError, file);
        // Only a cause that isPassing reports is returned, which lets the retry repeat it. A
        // success or any other error returns success and ends the loop, leaving read and readError
        // to tell the two apart.
        return read || !cause.isPassing() ? OStatus::success() : cause;
      },
      waitForIt ? ODescriptorWait::within(kReadWaitMs) : ODescriptorWait::Pause(), OString(u"settings.json"));
  if (read) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value parsed;
    std::string errors;
    // Valid JSON that is not an object, such as [1,2], is refused as well, because every accessor
    // looks values up by key.
    bool used = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors) && parsed.isObject();
    // An empty errors string here means the text parsed but its root was not an object.
    if (!used) why = errors.empty() ? "it is not a JSON object" : oneLine(errors);
    bool say = false;
    {
      std::lock_guard<std::mutex> guard(lastLock());
      // Only a used parse replaces last. A refused text leaves the earlier good values for later
      // passing failures, though this call returns empty values.
      if (used) *last = parsed, haveLast = true;
      // say is true on the first read, after sayMistakesAgain, or when the text differs from the
      // one last seen. A refused text is recorded too, so its parse error is not logged at every
      // load.
      say = !said().any || said().text != text;
      said() = {true, text};
    }
    // Logging happens outside the lock, using the record taken under it.
    if (say && used) sayMistakes(file, parsed);
    if (say && !used) OLOG_FAILURE_AT(nullptr, "OPlatformSettings::load", "Unable to parse %s: %s", file.c_str(), why.c_str());
    // Moved only after sayMistakes has finished with parsed.
    if (used) values->root = std::move(parsed);
  } else if (!passing) {
    // A passing failure (no descriptor, no memory) changes no setting: they stay as last read, never the
    // compiled defaults, which would open what the file narrows (loopback fetches, other channel hosts).
    std::lock_guard<std::mutex> guard(lastLock());
    if (haveLast) {
      // Either the last whole parse or the empty object recorded for a missing file.
      values->root = *last;
    } else {
      // problem receives the retry's message even though the defaults stand in.
      why = passing.message();
      OLOG_FAILURE_AT(nullptr, "OPlatformSettings::load", "Unable to read %s, its compiled defaults stand in: %s",
                      file.c_str(), why.c_str());
    }
  } else if (readError == ENOENT) {
    // No file: the defaults are its values, during a later shortage too.
    std::lock_guard<std::mutex> guard(lastLock());
    *last = Json::Value(Json::objectValue);
    // Recording an empty object means a later passing failure keeps the defaults without logging a
    // failure. haveLast also stops the next load from waiting for descriptors. why stays empty, as
    // the header promises for a missing file.
    haveLast = true;
  } else {
    // The file exists or cannot be examined but was not read; the values stay empty and only
    // problem carries the reason.
    why = unreadable(file, readError);
  }
  // Empty when the file was used or missing.
  if (problem != nullptr) *problem = why;
  // The constructor is private, so std::make_unique cannot reach it and new is used.
  return std::unique_ptr<OPlatformSettings>(new OPlatformSettings(std::move(values)));
}

// A string member is returned as is, even an empty one; the fallback is copied only when the
// member is missing or not a string.
std::unique_ptr<OString> OPlatformSettings::text(const char* key, const char* fallback) const {
  const Json::Value& v = values_->root[key];
  if (fits(v, Kind::kText)) return std::make_unique<OString>(std::string_view(v.asString()));
  return std::make_unique<OString>(fallback);
}

bool OPlatformSettings::flag(const char* key, bool fallback) const {
  const Json::Value& v = values_->root[key];
  return fits(v, Kind::kFlag) ? v.asBool() : fallback;
}

std::vector<int64_t> OPlatformSettings::numberList(const char* key, const std::vector<int64_t>& fallback) const {
  const Json::Value& v = values_->root[key];
  // Negative elements are accepted here, unlike count.
  if (!fits(v, Kind::kNumberList)) return fallback;
  std::vector<int64_t> list;
  for (const Json::Value& item : v) list.push_back(item.asInt64());
  return list;
}

int64_t OPlatformSettings::count(const char* key, int64_t fallback) const {
  const Json::Value& v = values_->root[key];
  // A negative integer fails fits, so -1 yields the fallback.
  return fits(v, Kind::kCount) ? v.asInt64() : fallback;
}

std::vector<std::string> OPlatformSettings::textList(const char* key, const std::vector<std::string>& fallback) const {
  const Json::Value& v = values_->root[key];
  if (!fits(v, Kind::kTextList)) return fallback;
  std::vector<std::string> list;
  for (const Json::Value& item : v) list.push_back(item.asString());
  return list;
}

std::unique_ptr<OString> OPlatformSettings::expectedPublisher() const {
  return text(kExpectedPublisher, kDefaultPublisher);
}

std::vector<std::string> OPlatformSettings::trustAnchors() const { return textList(kTrustAnchors, {}); }

std::unique_ptr<OString> OPlatformSettings::updateEndpoint() const {
  return text(kUpdateEndpoint, kDefaultUpdateEndpoint);
}

std::unique_ptr<OString> OPlatformSettings::globalPingUrl() const { return text(kGlobalPingUrl, kDefaultGlobalPing); }

// Copies textList's strings into OStrings. With the key absent the two default suffixes apply,
// while an explicit [] gives an empty array.
std::unique_ptr<OStringArray> OPlatformSettings::moduleHostSuffixes() const {
  auto list = std::make_unique<OStringArray>();
  for (const std::string& s : textList(kModuleHostSuffixes, kDefaultModuleHosts)) {
    list->push_back(std::make_unique<OString>(std::string_view(s)));
  }
  return list;
}

std::unique_ptr<OString> OPlatformSettings::installerCacheFolder() const {
  // The fallback path is rebuilt from commonAppData() on every call. The temporary string lives
  // until text returns, so its c_str pointer stays valid for that call.
  return text(kInstallerCacheFolder, (OPlatformPaths::commonAppData() + kDefaultInstallerCacheFolder).c_str());
}

std::unique_ptr<OString> OPlatformSettings::installerCacheIndex() const {
  return text(kInstallerCacheIndex, (OPlatformPaths::commonAppData() + kDefaultInstallerCacheIndex).c_str());
}

int64_t OPlatformSettings::downloadStallSeconds() const {
  // No time at all would fail every file before its first byte.
  int64_t seconds = count(kDownloadStallSeconds, kDefaultDownloadStallSeconds);
  // count has already rejected negatives; this test also turns 0 back into the default, so a
  // stored 0 gives 300.
  return seconds > 0 ? seconds : kDefaultDownloadStallSeconds;
}

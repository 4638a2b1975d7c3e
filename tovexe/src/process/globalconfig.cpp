/*
 * Keeps the process-wide GlobalConfig in step with global.cfg and finds a local server among its
 * ports. initGlobalConfig is the entry point: it tries a full JSON load; when the file exists but
 * does not parse, it salvages keys by text search and moves the file aside; when it is missing, it
 * sets the default ports; after either of those it writes the file again. portHolder sorts a
 * port's listeners by uid, and findRunningServer queries only ports held by root or by this
 * account.
 */
#include "tovexe/src/process/globalconfig.h"

#include <cctype>
#include <ctime>
#include <string>

#include "corelib/ologger.h"
#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "networklib/ohttpstream.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oatomicfile.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/osocketowner.h"
#include "platformlib/ouseraccount.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

std::unique_ptr<OString> configPath() {
  auto path = getFolderPath(FOLDER_CONFIG);
  if (path) path->append(&CONFIG_FILE_NAME);
  return path;
}

OString defaultPingUrl() {
  auto settings = OPlatformSettings::load();
  auto url = settings ? settings->globalPingUrl() : nullptr;
  return url ? *url : OString();
}

bool isOffWord(const OString& text) {
  static constinit const OString kWords[] = {OString{u"FALSE"}, OString{u"NO"}, OString{u"OFF"}};
  for (const OString& word : kWords) {
    if (text.equalsIgnoreCase(&word)) return true;
  }
  return false;
}

}  // namespace

GlobalConfig& GlobalConfig::instance() {
  // Allocated once and never deleted, so it outlives static destructors. globalPing starts from
  // the platform settings' URL, or empty when there is none.
  static auto* config = new GlobalConfig{{}, defaultPingUrl(), true, OString(u"*")};
  return *config;
}

// The platform settings are read again here, so the ping default follows their current value.
void GlobalConfig::reset() { *this = GlobalConfig{{}, defaultPingUrl(), true, OString(u"*")}; }

bool isUsablePort(int32_t port) { return port >= 1 && port <= 65535; }

PortHolder portHolder(int32_t port, uint32_t* foreignUid) {
  std::vector<uid_t> uids;
  // kUnknown covers both an unusable port number and a failed listener query.
  if (!isUsablePort(port) || !OSocketOwner::listenerUids(static_cast<uint16_t>(port), &uids)) {
    return PortHolder::kUnknown;
  }
  auto own = OUserAccount::current();
  for (uid_t uid : uids) {
    // Root and this process's uid are trusted; when the current account cannot be read, only root
    // is. The first other uid found is reported.
    if (uid != 0 && (!own || uid != own->uid)) {
      if (foreignUid != nullptr) *foreignUid = uid;
      return PortHolder::kForeign;
    }
  }
  // No listener at all gives kNobody rather than kTrusted.
  return uids.empty() ? PortHolder::kNobody : PortHolder::kTrusted;
}

namespace {

// One key's text into the config, the way the file's reader takes it.
void takePorts(GlobalConfig& config, const OString* ports) {
  // A missing or empty value keeps the current list; any other value replaces the whole list. A
  // null piece becomes -1, which isUsablePort rejects.
  if (!ports || ports->isEmpty()) return;
  config.ports.clear();
  auto pieces = ports->split(u',');
  for (const auto& piece : *pieces) config.ports.push_back(piece ? piece->toInt(0) : -1);
}

void takeBindlock(GlobalConfig& config, const OString* bindlock) {
  // Only FALSE, NO or OFF (any case) turn loopback-only off; no value here turns it back on.
  if (bindlock && isOffWord(*bindlock)) config.loopbackOnly = false;
}

// The value of "key": "text" (or a bare word such as false) in text that does
// not parse as a whole; null when the key is not there or its value cannot be
// read with certainty (an escape, no closing quote).
std::unique_ptr<OString> salvage(const std::string& text, const OString& keyName) {
  std::string key = "\"" + keyName.narrow() + "\"";
  // The first occurrence of the quoted key anywhere in the text is taken, even one inside another
  // value.
  size_t at = text.find(key);
  if (at == std::string::npos) return nullptr;
  size_t i = text.find_first_not_of(" \t\r\n", at + key.size());
  if (i == std::string::npos || text[i] != ':') return nullptr;
  i = text.find_first_not_of(" \t\r\n", i + 1);
  if (i == std::string::npos) return nullptr;
  // Quoted value: "globalping": "x" yields x; a backslash inside makes it unreadable.
  if (text[i] == '"') {
    size_t end = text.find('"', i + 1);
    if (end == std::string::npos) return nullptr;
    std::string value = text.substr(i + 1, end - i - 1);
    if (value.find('\\') != std::string::npos) return nullptr;
    return std::make_unique<OString>(std::string_view(value));
  }
  // Bare value: only letters and digits are taken, so false yields false and 1.5 yields 1.
  size_t end = i;
  while (end < text.size() && isalnum(static_cast<unsigned char>(text[end]))) ++end;
  if (end == i) return nullptr;
  return std::make_unique<OString>(std::string_view(text.substr(i, end - i)));
}

// A global.cfg that exists but does not parse: the keys still readable in it
// are kept, the rest take their defaults, and the file is kept aside (logged)
// before the new one is written.
void recoverDamagedConfig(const OString* path) {
  GlobalConfig& config = GlobalConfig::instance();
  // Defaults come first; a salvaged portslist replaces them.
  config.ports = {2080, 2081, 2082};
  std::string text;
  if (auto in = OFileInputStream::open(path)) {
    uint8_t buffer[4096];
    // The file holds four short keys; more than this is not a config worth reading.
    for (int n; text.size() < (1u << 20) && (n = in->read(buffer, sizeof buffer)) > 0;) {
      text.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    }
  }
  // Comma-separated names of the keys salvaged, used only in the log.
  OString kept;
  auto ports = salvage(text, CONFIG_KEY_PORTSLIST);
  takePorts(config, ports.get());
  if (ports) kept.append(&CONFIG_KEY_PORTSLIST);
  if (auto ping = salvage(text, CONFIG_KEY_GLOBALPING)) {
    config.globalPing = *ping;
    if (kept.isNotEmpty()) kept.appendChar(u',');
    kept.append(&CONFIG_KEY_GLOBALPING);
  }
  if (auto bindlock = salvage(text, CONFIG_KEY_BINDLOCK)) {
    takeBindlock(config, bindlock.get());
    if (kept.isNotEmpty()) kept.appendChar(u',');
    kept.append(&CONFIG_KEY_BINDLOCK);
  }
  if (auto cors = salvage(text, CONFIG_KEY_CORS_ORIGIN)) {
    config.corsOrigin = *cors;
    if (kept.isNotEmpty()) kept.appendChar(u',');
    kept.append(&CONFIG_KEY_CORS_ORIGIN);
  }
  time_t now = time(nullptr);
  struct tm utc;
  gmtime_r(&now, &utc);
  char suffix[40];
  strftime(suffix, sizeof suffix, ".damaged-%Y%m%d-%H%M%S", &utc);
  auto aside = OString::clone(path);
  aside->append(OString(std::string_view(suffix)));
  // When the move fails the damaged file stays at path, and the save in initGlobalConfig then
  // writes over it.
  OStatus moved = OFileManager::move(path, aside.get());
  if (moved.ok()) {
    OLOG_FAILURE(&LOG_MAIN, "Configuration file %s is damaged: kept as %s; keys read from it: [%s], the others take defaults",
                 path, aside, &kept);
  } else {
    OLOG_FAILURE(&LOG_MAIN, "Configuration file %s is damaged and could not be kept aside (%s); keys read from it: [%s]", path,
                 moved.message().c_str(), &kept);
  }
}

}  // namespace

bool loadGlobalConfig() {
  auto path = configPath();
  // Missing and unparsable files both give false; initGlobalConfig tells them apart with its own
  // existence check.
  if (!path || !OFileManager::doesFileExist(path.get())) return false;
  auto in = OFileInputStream::open(path.get());
  if (!in) return false;
  auto doc = OJSon::parseStream(in.get());
  if (!doc) return false;
  GlobalConfig& config = GlobalConfig::instance();
  auto ports = doc->getString(&CONFIG_KEY_PORTSLIST);
  takePorts(config, ports.get());
  auto ping = doc->getString(&CONFIG_KEY_GLOBALPING);
  // Unlike ports, a missing globalping or cors_origin clears the field to empty rather than
  // keeping its default.
  config.globalPing = ping ? *ping : OString();
  auto bindlock = doc->getString(&CONFIG_KEY_BINDLOCK);
  takeBindlock(config, bindlock.get());
  auto cors = doc->getString(&CONFIG_KEY_CORS_ORIGIN);
  config.corsOrigin = cors ? *cors : OString();
  return true;
}

bool saveGlobalConfig() {
  auto path = configPath();
  if (!path) return false;
  const GlobalConfig& config = GlobalConfig::instance();
  auto doc = OJSon::createObject();
  OString ports;
  for (size_t i = 0; i < config.ports.size(); ++i) {
    if (i > 0) ports.appendChar(u',');
    ports.appendInt64(config.ports[i]);
  }
  doc->setString(&CONFIG_KEY_PORTSLIST, &ports);
  doc->setString(&CONFIG_KEY_GLOBALPING, &config.globalPing);
  // bindlock is written only when off, as the JSON boolean false.
  if (!config.loopbackOnly) doc->setBool(&CONFIG_KEY_BINDLOCK, false);
  doc->setString(&CONFIG_KEY_CORS_ORIGIN, &config.corsOrigin);

  OStringOutputStream text;
  doc->write(&text);
  return OAtomicFile::write(path.get(), text.text.get());
}

void initGlobalConfig() {
  if (loadGlobalConfig()) return;
  auto path = configPath();
  if (path && OFileManager::doesFileExist(path.get())) {
    recoverDamagedConfig(path.get());
  } else {
    GlobalConfig::instance().ports = {2080, 2081, 2082};
  }
  // Reached only after recovery or defaults, so a file that loaded is never rewritten at start-up.
  saveGlobalConfig();
}

std::unique_ptr<OString> findRunningServer() {
  static constexpr OString kStatusUrl{u"http://%s:%d/system/status"};
  static constexpr OString kBaseUrl{u"http://%s:%d"};
  static constexpr OString kLoopback{u"127.0.0.1"};
  for (int32_t port : GlobalConfig::instance().ports) {
    if (!isUsablePort(port)) continue;
    // A port with no listener, a foreign one, or an unknown holder is never sent a request.
    if (portHolder(port, nullptr) != PortHolder::kTrusted) continue;
    auto url = OString::format(&kStatusUrl, kLoopback, port);
    auto request = OHttpStream::openLocal(url.get(), 0);
    // Ports are tried in list order; the first to answer 200 wins.
    if (request && request->sendRequest(nullptr, 0) && request->statusCode() == 200) {
      return OString::format(&kBaseUrl, kLoopback, port);
    }
  }
  return nullptr;
}

#include "tovexe/src/process/globalconfig.h"

#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "networklib/ohttpstream.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oatomicfile.h"
#include "platformlib/oplatformsettings.h"
#include "tovexe/src/process/tovfolders.h"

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
  static auto* config = new GlobalConfig{{}, defaultPingUrl(), true, OString(u"*")};
  return *config;
}

void GlobalConfig::reset() { *this = GlobalConfig{{}, defaultPingUrl(), true, OString(u"*")}; }

bool isUsablePort(int32_t port) { return port >= 1 && port <= 65535; }

bool loadGlobalConfig() {
  auto path = configPath();
  if (!path || !OFileManager::doesFileExist(path.get())) return false;
  auto in = OFileInputStream::open(path.get());
  if (!in) return false;
  auto doc = OJSon::parseStream(in.get());
  if (!doc) return false;
  GlobalConfig& config = GlobalConfig::instance();
  auto ports = doc->getString(&CONFIG_KEY_PORTSLIST);
  if (ports && ports->isNotEmpty()) {
    config.ports.clear();
    auto pieces = ports->split(u',');
    for (const auto& piece : *pieces) config.ports.push_back(piece ? piece->toInt(0) : -1);
  }
  auto ping = doc->getString(&CONFIG_KEY_GLOBALPING);
  config.globalPing = ping ? *ping : OString();
  auto bindlock = doc->getString(&CONFIG_KEY_BINDLOCK);
  if (bindlock && isOffWord(*bindlock)) config.loopbackOnly = false;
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
  if (!config.loopbackOnly) doc->setBool(&CONFIG_KEY_BINDLOCK, false);
  doc->setString(&CONFIG_KEY_CORS_ORIGIN, &config.corsOrigin);

  OStringOutputStream text;
  doc->write(&text);
  return OAtomicFile::write(path.get(), text.text.get());
}

void initGlobalConfig() {
  if (loadGlobalConfig()) return;
  GlobalConfig::instance().ports = {2080, 2081, 2082};
  saveGlobalConfig();
}

std::unique_ptr<OString> findRunningServer() {
  static constexpr OString kStatusUrl{u"http://%s:%d/system/status"};
  static constexpr OString kBaseUrl{u"http://%s:%d"};
  static constexpr OString kLoopback{u"127.0.0.1"};
  for (int32_t port : GlobalConfig::instance().ports) {
    if (!isUsablePort(port)) continue;
    auto url = OString::format(&kStatusUrl, kLoopback, port);
    auto request = OHttpStream::openLocal(url.get(), 0);
    if (request && request->sendRequest(nullptr, 0) && request->statusCode() == 200) {
      return OString::format(&kBaseUrl, kLoopback, port);
    }
  }
  return nullptr;
}

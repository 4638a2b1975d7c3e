#include "tovexe/src/interface/sockethandler.h"

#include "corelib/ologger.h"
#include "corelib/ostringoutputstream.h"
#include "formatlib/ozip.h"
#include "httpserverlib/ohttpresponseheader.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/omachineinfo.h"
#include "platformlib/oprocess.h"
#include "platformlib/osystem.h"
#include "platformlib/ostopsignals.h"
#include "platformlib/ouserfile.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/interface/gameroutes.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/process/machineinfo.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/watchercontrol.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

constexpr OString kContentType{u"Content-Type"};
constexpr OString kContentLength{u"Content-Length"};
constexpr OString kAllowOrigin{u"Access-Control-Allow-Origin"};
constexpr OString kAllowOriginValue{u"*"};
constexpr OString kConnection{u"Connection"};
constexpr OString kConnectionValue{u"Closed;"};
constexpr OString kCacheControl{u"Cache-Control"};
constexpr OString kCacheControlValue{u"private, max-age=5"};
constexpr OString kRequestExternal{u"Access-Control-Request-External"};
constexpr OString kAllowExternal{u"Access-Control-Allow-External"};
constexpr OString kTrue{u"true"};
constexpr OString kAllowMethods{u"Access-Control-Allow-Methods"};
constexpr OString kAllowMethodsValue{u"GET, PUT, DELETE, OPTIONS, HEAD"};
constexpr OString kAllowHeaders{u"Access-Control-Allow-Headers"};
constexpr OString kAllowHeadersValue{u"Origin, X-Requested-With, Content-Type, Accept, Authorization"};
constexpr OString kRequestMethod{u"Access-Control-Request-Method"};
constexpr OString kMaxAge{u"Access-Control-Max-Age"};
constexpr OString kMaxAgeValue{u"600"};
constexpr OString kAllowPrivateNetwork{u"Access-Control-Allow-Private-Network"};
constexpr OString kCorsCacheValue{u"max-age=600"};
constexpr OString kOrigin{u"origin"};
constexpr OString kFetchSite{u"sec-fetch-site"};
constexpr OString kFetchSiteNone{u"none"};
constexpr OString kSystemStopPath{u"/system/stop"};
constexpr OString kLoopback{u"127.0.0.1"};
constexpr OString kDataParameter{u"data"};
constexpr OString kStatus{u"status"};
constexpr OString kMessage{u"message"};
constexpr OString kVersion{u"version"};
constexpr OString kHardwareId{u"hardware_id"};
constexpr OString kApi{u"api"};
constexpr OString kApiVersion{u"1.0"};
constexpr OString kSystemStatusPath{u"/system/status"};
constexpr char kCrashReply[] = "HTTP/1.0 500 Internal Server Error\r\nConnection: Closed;\r\n\r\n";

// The machine's host name and interface addresses.
std::vector<std::string> machineNames() {
  std::vector<std::string> names = OMachineInfo::interfaceAddresses();
  names.push_back(OMachineInfo::hostName());
  return names;
}

void addCommonLines(OHttpResponseHeader& head) {
  head.addHeader(&kAllowOrigin, &kAllowOriginValue);
  head.addHeader(&kConnection, &kConnectionValue);
  head.addHeader(&kCacheControl, &kCacheControlValue);
}

}  // namespace

SocketHandler::SocketHandler(std::shared_ptr<OClientSocket> client) : client_(std::move(client)) {
  if (client_) {
    request_ = std::make_unique<OHttpRequestStream>(client_);
    if (client_->isValid()) response_ = std::make_unique<OHttpResponseStream>(client_);
  }
}

SocketHandler::~SocketHandler() {
  stop();
  release();
}

void SocketHandler::release() {
  response_.reset();
  request_.reset();
  client_.reset();
}

int32_t SocketHandler::run() {
  answer();
  release();
  return 0;
}

void SocketHandler::internallyHandleCrash() {
  if (response_) response_->write(reinterpret_cast<const uint8_t*>(kCrashReply), sizeof kCrashReply - 1);
  release();
}

void SocketHandler::answer() {
  OLOG(&LOG_HTTP, "- Request Recieved");
  if (!request_ || !response_) {
    OLOG(nullptr, "- Terminating connections due to a socket not being valid");
    sendNotFound();
    return;
  }
  // The peer is known before a byte is read: a foreign one gets nothing else.
  if (GlobalConfig::instance().loopbackOnly) {
    auto peer = client_->getPeerAddress();
    if (!peer || !peer->equalsIgnoreCase(&kLoopback)) {
      sendForbidden();
      return;
    }
  }
  request_->readRequestHeaders();
  // A page on another host that resolves to us (DNS rebinding) is foreign too.
  // Remote clients, served with the loopback lock off, name this machine.
  bool hostAllowed = GlobalConfig::instance().loopbackOnly ? request_->isHostLoopback()
                                                           : request_->isHostAllowed(machineNames());
  if (!hostAllowed) {
    sendForbidden();
    return;
  }
  OHttpMethod method = request_->getMethod();
  if (method == HTTP_UNKNOWN) {
    OLOG(&LOG_HTTP, "SocketHandler handling odd no uri request with cors only response");
    sendCorsResponse();
    return;
  }
  if (method == HTTP_OPTIONS) {
    sendCorsResponse();
    return;
  }
  const OString& uri = request_->getUri();
  OLOG(&LOG_HTTP, "Request [%s]", uri);
  int query = uri.indexOfChar(u'?', 0);
  OString path = query > 0 ? uri.substringInto(0, query) : uri;
  RouteMatch match = uri.isNotEmpty() ? RoutePatterns::match(path) : RouteMatch();
  // The launcher and the client switches find a running server by this probe.
  bool statusProbe = path.equals(&kSystemStatusPath);
  if (method == HTTP_HEAD) {
    sendHeadResponse(match.route != ROUTE_NONE || statusProbe ? 200 : 404);
    return;
  }
  origin_ = request_->getHeader(&kOrigin);
  if (isControlRoute(match.route, path) && !isControlRequestAllowed()) {
    sendNotAuthorized();
    return;
  }
  if (statusProbe && method == HTTP_GET) {
    sendSuccess();
    return;
  }
  // The stop that "-service.shutdown" sends: as /service_stop, so an administrator-mode instance ends too.
  if (method == HTTP_GET && path.equals(&kSystemStopPath)) {
    handleServiceStop();
    return;
  }
  if (match.route == ROUTE_NONE) {
    sendNotFound();
    return;
  }
  dispatch(match);
}

void SocketHandler::dispatch(const RouteMatch& match) {
  switch (match.route) {
    case ROUTE_VERSION: handleVersion(); return;
    case ROUTE_HARDWARE_ID:
    case ROUTE_MACHINE_INFO: handleMachineInfo(); return;
    case ROUTE_INITIALISE: handleInitialise(); return;
    case ROUTE_PACKAGE_LOG:
    case ROUTE_CHANNEL_PACKAGE_LOG: handlePackageLog(); return;
    case ROUTE_DATA: handleData(); return;
    case ROUTE_SERVICE_STOP: handleServiceStop(); return;
    case ROUTE_SERVICE_RESTART:
    case ROUTE_SERVICE_RESET: rejectServiceCommand(); return;
    case ROUTE_WATCHER_STOP: handleWatcher(false); return;
    case ROUTE_WATCHER_RESTART: handleWatcher(true); return;
    case ROUTE_MODULES_LIST: handleModulesList(); return;
    case ROUTE_MODULES_DOWNLOAD: handleModulesDownload(); return;
    case ROUTE_MODULES_LAUNCH: handleModulesLaunch(); return;
    case ROUTE_MODULES_QUICKGET: handleModulesQuickGet(); return;
    default: break;
  }
  if (match.route >= ROUTE_INSTALLING && match.route < ROUTE_COUNT) {
    // Game routes answer only pages of a host registered for the channel.
    if (!isOriginAllowed(origin_.get(), &match.channel)) {
      sendNotAuthorized();
      return;
    }
    GameRoutes::handle(*this, match);
    return;
  }
  sendFailed(nullptr);
}

std::unique_ptr<OString> SocketHandler::readPayload(bool logPostData) {
  OHttpMethod method = request_->getMethod();
  if (method == HTTP_POST) {
    auto body = request_->readLine();
    if (!body || body->isEmpty()) return nullptr;
    if (logPostData) OLOG_AT(&LOG_HTTP, "SocketHandler::run", "POSTDATA: %s", body);
    return body;
  }
  if (method == HTTP_GET) {
    const OString& uri = request_->getUri();
    if (uri.indexOfChar(u'?', 0) > 0) return getQueryParameter(&uri, &kDataParameter);
  }
  return nullptr;
}

void SocketHandler::handleVersion() {
  auto doc = OJSon::createObject();
  if (!doc) {
    sendFailed(nullptr);
    return;
  }
  doc->setString(&kVersion, &Tovhost::state().version);
  doc->setString(&kHardwareId, &Tovhost::deviceId());
  doc->createArray(&kApi);
  doc->appendString(&kApi, &kApiVersion);
  sendResponse(doc.get(), 200);
}

void SocketHandler::handleMachineInfo() {
  auto info = Tovhost::getSystemInfo();
  if (info) {
    sendResponse(info.get(), 200);
  } else {
    sendFailed(nullptr);
  }
}

void SocketHandler::handleInitialise() {
  auto payload = readPayload(true);
  if (!payload) {
    sendFailed(nullptr);
    return;
  }
  auto host = ChannelManager::hostOfOrigin(origin_.get());
  switch (ChannelManager::registerChannel(Tovhost::state().channelDatabase.get(), payload.get(), host.get())) {
    case ChannelManager::RegisterResult::kRegistered: sendSuccess(); break;
    case ChannelManager::RegisterResult::kNotAuthorized: sendNotAuthorized(); break;
    case ChannelManager::RegisterResult::kFailed: sendFailed(nullptr); break;
  }
}

void SocketHandler::handlePackageLog() {
  auto desktop = OFileManager::getFolder(OFileManager::FOLDER_DESKTOP, true);
  auto config = getFolderPath(FOLDER_CONFIG);
  auto logs = getFolderPath(FOLDER_LOGS);
  auto staging = getFolderPath(FOLDER_GLOBAL);
  if (!desktop || !config || !logs || !staging) {
    sendFailed(nullptr);
    return;
  }
  auto target = OString::format("%s/quarn.zip", desktop);
  // Built in the service's own folder, then written to the desktop in the user's name.
  auto temp = OString::format("%s/quarn-%d.zip", staging, static_cast<int>(pthread_self() & 0x7fffffff));
  {
    auto zip = OZip::create(temp.get());
    if (!zip) {
      sendFailed(nullptr);
      return;
    }
    for (const auto* folder : {config.get(), logs.get()}) {
      auto names = OFileManager::listFiles(folder, nullptr);
      if (!names) continue;
      for (const auto& name : *names) {
        if (!name || name->charAt(0) == u'.') continue;
        auto file = OString::format("%s/%s", folder, name);
        zip->addFile(file.get());
      }
    }
    // A write that failed (a full disk) leaves a broken archive: never hand that over.
    if (!zip->close()) {
      OLOG(nullptr, "Unable to write the log package %s", temp);
      OFileManager::deleteFile(temp.get());
      sendFailed(nullptr);
      return;
    }
  }
  auto in = OFileInputStream::open(temp.get());
  std::string bytes;
  if (in) {
    uint8_t buffer[65536];
    for (int n; (n = in->read(buffer, sizeof buffer)) > 0;) bytes.append(reinterpret_cast<char*>(buffer), n);
  }
  in.reset();
  OFileManager::deleteFile(temp.get());
  auto user = OSystem::getUserHandleForInteractiveSession();
  if (bytes.empty() || !OUserFile::write(user.get(), target->narrow(), bytes)) {
    sendFailed(nullptr);
    return;
  }
  sendSuccess();
}

void SocketHandler::handleData() {
  auto info = Tovhost::getSystemInfo();
  if (!info) {
    sendFailed(nullptr);
    return;
  }
  static constexpr OString kApiData{u"2.0"}, kModulesData{u"modules_data"};
  info->createArray(&kApi);
  info->appendString(&kApi, &kApiData);
  if (auto modules = Modules::listModules()) info->putDocument(&kModulesData, modules.get());
  sendResponse(info.get(), 200);
}

void SocketHandler::handleServiceStop() {
  sendSuccess();
  // The reply goes out first. The stop then runs where a stop signal runs it
  // (the service's control handler, or the administrator mode's main thread):
  // stopping the listener from one of its own handler threads would wait on itself.
  response_.reset();
  OStopSignals::raiseStop();
}

void SocketHandler::rejectServiceCommand() { sendFailed(nullptr); }

void SocketHandler::handleWatcher(bool start) {
  bool ok = start ? Tovhost::onStartWatcher() : Tovhost::onStopWatcher();
  if (ok) {
    sendSuccess();
  } else {
    sendFailed(nullptr);
  }
}

void SocketHandler::handleModulesList() {
  auto list = Modules::listModules();
  if (list) {
    sendResponse(list.get(), 200);
  } else {
    sendFailed(nullptr);
  }
}

std::unique_ptr<OJSon> SocketHandler::readJsonPayload() {
  auto payload = readPayload(false);
  auto doc = payload ? OJSon::parse(payload.get()) : nullptr;
  if (!doc) sendFailed(nullptr);
  return doc;
}

namespace {

OString memberText(const OJSon& doc, const char16_t* key) {
  OString name(key, std::char_traits<char16_t>::length(key));
  auto value = doc.getString(&name);
  return value ? *value : OString();
}

}  // namespace

void SocketHandler::handleModulesDownload() {
  auto doc = readJsonPayload();
  if (!doc) return;
  OString module = memberText(*doc, u"module"), version = memberText(*doc, u"version"), url = memberText(*doc, u"url");
  if (module.isEmpty() || version.isEmpty() || url.isEmpty() || !Modules::isSafeName(&module, &version)) {
    sendFailed(nullptr);
    return;
  }
  if (Modules::downloadModule(&module, &version, &url)) {
    sendSuccess();
  } else {
    sendNotAuthorized();
  }
}

void SocketHandler::handleModulesLaunch() {
  // No payload: answered failed like its sister routes rather than left without a reply.
  auto doc = readJsonPayload();
  if (!doc) return;
  OString module = memberText(*doc, u"module"), version = memberText(*doc, u"version");
  OString cmd = memberText(*doc, u"cmd"), asAdmin = memberText(*doc, u"asAdmin");
  auto folder = Modules::getModulePath(&module, &version);
  if (!folder) {
    sendFailed(nullptr);
    return;
  }
  OString command(*folder);
  if (!command.endsWithChar(u'/') && !command.endsWithChar(u'\\')) command.appendChar(u'/');
  command.append(&cmd);
  // The program must be the maker's and must lie inside the module's own folder.
  auto image = OSystem::openSignedByPublisher(&command);
  if (!image) {
    static constexpr OString kNotVerified{u"Executable not verified as Kelo Sourced"};
    sendFailed(&kNotVerified);
    return;
  }
  if (!OFileManager::isInsideFolder(folder.get(), image->path())) {
    sendFailed(nullptr);
    return;
  }
  static constexpr OString kTrueWord{u"true"};
  std::unique_ptr<OProcess> process = asAdmin.equalsIgnoreCase(&kTrueWord)
                                          ? OProcess::executeCommand(&command, image.get())
                                          : OProcess::executeCommandAsUser(&command, image.get());
  if (process) {
    sendSuccess();
  } else {
    sendFailed(nullptr);
  }
}

void SocketHandler::handleModulesQuickGet() {
  auto doc = readJsonPayload();
  if (!doc) return;
  OString module = memberText(*doc, u"module"), version = memberText(*doc, u"version");
  auto folder = Modules::getModulePath(&module, &version);
  if (!folder) {
    sendFailed(nullptr);
    return;
  }
  std::string bytes = folder->narrow();
  sendText(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

bool SocketHandler::isOriginAllowed(const OString* origin, const OString* channel) {
  if (origin == nullptr || origin->isEmpty() || channel == nullptr || channel->isEmpty()) return false;
  auto host = ChannelManager::hostOfOrigin(origin);
  return ChannelManager::isChannelHost(host.get()) &&
         ChannelManager::isDomainAllowed(Tovhost::state().channelDatabase.get(), channel, host.get());
}

bool SocketHandler::isControlRoute(int route, const OString& path) {
  switch (route) {
    case ROUTE_SERVICE_STOP:
    case ROUTE_WATCHER_STOP:
    case ROUTE_WATCHER_RESTART:
    case ROUTE_MODULES_DOWNLOAD:
    case ROUTE_MODULES_LAUNCH:
    case ROUTE_PACKAGE_LOG:
    case ROUTE_CHANNEL_PACKAGE_LOG: return true;
    default: return path.equals(&kSystemStopPath);
  }
}

bool SocketHandler::isControlRequestAllowed() const {
  // Browsers mark what a page sends; the launcher, the uninstaller and an
  // administrator's tools send neither header.
  auto site = request_->getHeader(&kFetchSite);
  bool fromPage = origin_ != nullptr || (site != nullptr && !site->equalsIgnoreCase(&kFetchSiteNone));
  if (!fromPage) return true;
  auto host = ChannelManager::hostOfOrigin(origin_.get());
  bool allowed = ChannelManager::isChannelHost(host.get()) &&
                 ChannelManager::isHostRegistered(Tovhost::state().channelDatabase.get(), host.get());
  if (!allowed) OLOG(&LOG_HTTP, "Refused a control request from a page of [%s]", host);
  return allowed;
}

std::unique_ptr<OString> SocketHandler::getQueryParameter(const OString* uri, const OString* name) {
  if (uri == nullptr || name == nullptr) return nullptr;
  OString key(*name);
  key.appendChar(u'=');
  int question = uri->indexOfChar(u'?', 0);
  int at = uri->indexOf(&key, question < 0 ? 0 : question);
  if (at <= 0) return nullptr;
  int start = at + static_cast<int>(key.length());
  int end = uri->indexOfChar(u'&', at);
  auto value = uri->substring(start, end);
  if (!value || value->isEmpty()) return nullptr;
  value->urlDecode();
  return value;
}

// ---- replies ----

void SocketHandler::sendHead(const OString& head, const std::string& body) {
  if (!response_) return;
  std::string bytes = head.narrow() + body;  // head and body in one write
  response_->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

void SocketHandler::sendResponse(OJSon* document, int32_t code) {
  if (document == nullptr) {
    sendFailed(nullptr);
    return;
  }
  OStringOutputStream text;
  document->writeNode(&text);
  OLOG_AT(&LOG_HTTP, "SocketHandler::sendResponse", "Response: %s", text.text);
  sendJson(text.text.get(), code);
}

void SocketHandler::sendJson(const OString* json, int32_t code) {
  if (!response_) return;
  std::string body = json != nullptr ? json->narrow() : std::string();
  OHttpResponseHeader head;
  head.setStatus(code);
  head.addHeader(&kContentType, &MIME_APPLICATION_JSON);
  head.addHeader(&kContentLength, static_cast<int32_t>(body.size()));
  addCommonLines(head);
  sendHead(*head.build(), body);
}

void SocketHandler::sendText(const uint8_t* bytes, int length) {
  if (!response_) return;
  std::string body = bytes != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length)
                                                    : std::string();
  OHttpResponseHeader head;
  head.setStatus(200);
  head.addHeader(&kContentType, &MIME_TEXT_PLAIN);
  head.addHeader(&kContentLength, static_cast<int32_t>(body.size()));
  addCommonLines(head);
  sendHead(*head.build(), body);
}

void SocketHandler::sendHeadResponse(int32_t code) {
  if (!response_) return;
  OHttpResponseHeader head;
  head.setStatus(code);
  addCommonLines(head);
  sendHead(*head.build(), std::string());
}

void SocketHandler::sendCorsResponse() {
  if (!response_) return;
  OHttpResponseHeader head;
  head.setStatus(200);
  if (request_ && request_->getHeader(&kRequestExternal)) head.addHeader(&kAllowExternal, &kTrue);
  head.addHeader(&kAllowOrigin, &kAllowOriginValue);
  head.addHeader(&kAllowMethods, &kAllowMethodsValue);
  head.addHeader(&kAllowHeaders, &kAllowHeadersValue);
  head.addHeader(&kRequestMethod, &kAllowOriginValue);
  head.addHeader(&kMaxAge, &kMaxAgeValue);
  head.addHeader(&kAllowPrivateNetwork, &kTrue);
  head.addHeader(&kCacheControl, &kCorsCacheValue);
  head.addHeader(&kConnection, &kConnectionValue);
  sendHead(*head.build(), std::string());
}

void SocketHandler::sendStatus(const OString* word, const OString* message) { sendWord(word, message, 200); }

void SocketHandler::sendWord(const OString* word, const OString* message, int32_t code) {
  auto doc = OJSon::createObject();
  doc->setString(&kStatus, word);
  if (message != nullptr && message->isNotEmpty()) doc->setString(&kMessage, message);
  sendResponse(doc.get(), code);
}

void SocketHandler::sendSuccess() { sendWord(&STATUS_SUCCESS, nullptr, 200); }

void SocketHandler::sendFailed(const OString* message) { sendWord(&STATUS_FAILED, message, 200); }

void SocketHandler::sendForbidden() { sendWord(&STATUS_FORBIDDEN, nullptr, 403); }

void SocketHandler::sendNotFound() { sendWord(&STATUS_NOT_FOUND, nullptr, 404); }

void SocketHandler::sendNotAuthorized() { sendWord(&STATUS_NOT_AUTHORIZED, nullptr, 401); }

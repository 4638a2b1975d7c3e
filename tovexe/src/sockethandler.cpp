/*
 * Answers one HTTP connection on its own thread. The constructor wraps the client socket in
 * request and response streams. run calls answer, then releases everything. answer turns away
 * foreign peers and non-loopback Host headers, gives CORS replies to OPTIONS and unknown methods,
 * status-only replies to HEAD, and a success reply to the status probe. It then matches the path
 * to a route and hands it to dispatch. Every reply passes through sendWord, sendJson or sendText,
 * each of which builds a header and hands it with the body to sendHead for a single write.
 */
#include "tovexe/src/sockethandler.h"

#include "corelib/ologger.h"
#include "corelib/ostringoutputstream.h"
#include "httpserverlib/ohttpresponseheader.h"
#include "tovexe/src/channelmanager.h"
#include "tovexe/src/globalconfig.h"
#include "tovexe/src/machineinfo.h"
#include "tovexe/src/tovhoststate.h"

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
constexpr OString kLoopback{u"127.0.0.1"};
constexpr OString kDataParameter{u"data"};
constexpr OString kStatus{u"status"};
constexpr OString kMessage{u"message"};
constexpr OString kVersion{u"version"};
constexpr OString kHardwareId{u"hardware_id"};
constexpr OString kApi{u"api"};
constexpr OString kApiVersion{u"1.0"};
constexpr OString kSystemStatusPath{u"/system/status"};
// The sizeof minus one in internallyHandleCrash leaves out the array's terminating NUL.
constexpr char kCrashReply[] = "HTTP/1.0 500 Internal Server Error\r\nConnection: Closed;\r\n\r\n";

// Added to every reply except the CORS reply, which sets its own caching and origin lines.
void addCommonLines(OHttpResponseHeader& head) {
  head.addHeader(&kAllowOrigin, &kAllowOriginValue);
  head.addHeader(&kConnection, &kConnectionValue);
  head.addHeader(&kCacheControl, &kCacheControlValue);
}

}  // namespace

// The response stream exists only for a valid socket; without it every send helper writes nothing.
SocketHandler::SocketHandler(std::shared_ptr<OClientSocket> client) : client_(std::move(client)) {
  if (client_) {
    request_ = std::make_unique<OHttpRequestStream>(client_);
    if (client_->isValid()) response_ = std::make_unique<OHttpResponseStream>(client_);
  }
}

// The thread is stopped before the streams it uses are freed.
SocketHandler::~SocketHandler() {
  stop();
  release();
}

// The streams are dropped before the socket they were built on.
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
  if (!request_->isHostLoopback()) {
    sendForbidden();
    return;
  }
  OHttpMethod method = request_->getMethod();
  // A request whose method is not recognised still gets the CORS reply, not an error.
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
  // The path drops the query only when '?' comes after index 0: "/version?x=1" gives "/version",
  // while "?x" stays whole.
  int query = uri.indexOfChar(u'?', 0);
  OString path = query > 0 ? uri.substringInto(0, query) : uri;
  RouteMatch match = uri.isNotEmpty() ? RoutePatterns::match(path) : RouteMatch();
  // The launcher and the client switches find a running server by this probe.
  bool statusProbe = path.equals(&kSystemStatusPath);
  if (method == HTTP_HEAD) {
    // A known route or the probe gives 200 and any other path gives 404, both without a body.
    sendHeadResponse(match.route != ROUTE_NONE || statusProbe ? 200 : 404);
    return;
  }
  // The origin is kept for the handlers and the origin check in dispatch.
  origin_ = request_->getHeader(&kOrigin);
  if (statusProbe && method == HTTP_GET) {
    sendSuccess();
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
    default: break;
  }
  // Routes numbered from ROUTE_INSTALLING onward need an origin allowed for the matched channel,
  // otherwise 401. Every route the switch does not return from ends in sendFailed.
  if (match.route >= ROUTE_INSTALLING) {
    // Game routes answer only pages of a host registered for the channel.
    if (match.route != ROUTE_ACK_EVENT) Tovhost::getUserId();
    if (!isOriginAllowed(origin_.get(), &match.channel)) {
      sendNotAuthorized();
      return;
    }
  }
  sendFailed(nullptr);
}

// POST takes one line of body, and an empty line counts as none. GET takes the "data" query
// parameter. Any other method yields null.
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
  // Replies with {"version":…, "hardware_id":…, "api":["1.0"]}.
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
  // The channel is registered for the host of the page's origin; failure answers 200 with a failed
  // status, refusal answers 401.
  auto host = ChannelManager::hostOfOrigin(origin_.get());
  switch (ChannelManager::registerChannel(Tovhost::state().channelDatabase.get(), payload.get(), host.get())) {
    case ChannelManager::RegisterResult::kRegistered: sendSuccess(); break;
    case ChannelManager::RegisterResult::kNotAuthorized: sendNotAuthorized(); break;
    case ChannelManager::RegisterResult::kFailed: sendFailed(nullptr); break;
  }
}

bool SocketHandler::isOriginAllowed(const OString* origin, const OString* channel) {
  // A null or empty origin or channel is never allowed.
  if (origin == nullptr || origin->isEmpty() || channel == nullptr || channel->isEmpty()) return false;
  auto host = ChannelManager::hostOfOrigin(origin);
  return ChannelManager::isDomainAllowed(Tovhost::state().channelDatabase.get(), channel, host.get());
}

// For "/ch/play?data=%7B%7D&x=1": '?' is at 8, "data=" at 9, so the value starts at 14 and ends at
// the '&' at 20, giving "%7B%7D", which decodes to "{}".
std::unique_ptr<OString> SocketHandler::getQueryParameter(const OString* uri, const OString* name) {
  if (uri == nullptr || name == nullptr) return nullptr;
  OString key(*name);
  key.appendChar(u'=');
  int question = uri->indexOfChar(u'?', 0);
  // The search starts at '?', so a "data=" inside the path is not taken.
  int at = uri->indexOf(&key, question < 0 ? 0 : question);
  // A result of -1 (absent) or 0 gives null.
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
  // A null document text gives an empty body with Content-Length 0.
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
  // A null buffer or a non-positive length gives an empty body.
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
  // Allow-External is sent only when the request asked for it.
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

// Writes {"status":word} and adds "message" only when a message is non-empty.
void SocketHandler::sendWord(const OString* word, const OString* message, int32_t code) {
  auto doc = OJSon::createObject();
  doc->setString(&kStatus, word);
  if (message != nullptr && message->isNotEmpty()) doc->setString(&kMessage, message);
  sendResponse(doc.get(), code);
}

void SocketHandler::sendSuccess() { sendWord(&STATUS_SUCCESS, nullptr, 200); }

// A failure still answers 200; callers tell it apart by the status field.
void SocketHandler::sendFailed(const OString* message) { sendWord(&STATUS_FAILED, message, 200); }

void SocketHandler::sendForbidden() { sendWord(&STATUS_FORBIDDEN, nullptr, 403); }

void SocketHandler::sendNotFound() { sendWord(&STATUS_NOT_FOUND, nullptr, 404); }

void SocketHandler::sendNotAuthorized() { sendWord(&STATUS_NOT_AUTHORIZED, nullptr, 401); }

#include "tovexe/src/process/tovhoststate.h"
#include "tovexe/src/interface/sockethandler.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "platformlib/omachineinfo.h"
#include "tovexe/src/interface/accesspolicy.h"
#include "tovexe/src/interface/routehandlers.h"
#include "tovexe/src/interface/routetable.h"
#include "tovexe/src/process/globalconfig.h"

namespace {

constexpr OString kOrigin{u"origin"};
constexpr OString kRequestExternal{u"Access-Control-Request-External"};

// The machine's host name and interface addresses.
std::vector<std::string> machineNames() {
  std::vector<std::string> names = OMachineInfo::interfaceAddresses();
  names.push_back(OMachineInfo::hostName());
  return names;
}

// A page on another host that resolves to us (DNS rebinding) is foreign too.
// Remote clients, served with the loopback lock off, name this machine.
bool isHostAllowed(const OHttpRequestStream& request) {
  return GlobalConfig::instance().loopbackOnly ? request.isHostLoopback() : request.isHostAllowed(machineNames());
}

// The row of the request's path (its query aside).
RouteMatch matchOf(const OHttpRequestStream& request) {
  const OString& uri = request.getUri();
  int query = uri.indexOfChar(u'?', 0);
  OString path = query > 0 ? uri.substringInto(0, query) : uri;
  return uri.isNotEmpty() ? RouteTable::match(path, request.getMethod()) : RouteMatch();
}

std::unique_ptr<OHttpResponseStream> responseFor(const std::shared_ptr<OClientSocket>& client) {
  if (!client || !client->isValid()) return nullptr;
  return std::make_unique<OHttpResponseStream>(client);
}

}  // namespace

SocketHandler::SocketHandler(std::shared_ptr<OClientSocket> client, Ludor::GameLibrary* library)
    // Normal priority, not the lowest: another account's processes at normal
    // priority (a flood of connections) would otherwise keep the user's
    // request from the processor.
    : OSocketThread(kThreadName, 0),
      client_(std::move(client)), reply_(responseFor(client_)), library_(library) {
  if (client_) request_ = std::make_unique<OHttpRequestStream>(client_);
}

SocketHandler::~SocketHandler() {
  release();
}

void SocketHandler::release() {
  reply_.finish();
  request_.reset();
  client_.reset();
}

int32_t SocketHandler::run() {
  answer();
  reply_.writeHeldLines();
  release();
  return 0;
}

void SocketHandler::internallyHandleCrash() {
  reply_.writeHeldLines(OLogKind::kFailure);
  reply_.sendCrash();
  release();
}

bool SocketHandler::isHostServed(const OHttpRequestStream& request) { return isHostAllowed(request); }

bool SocketHandler::mayReadBody(const OHttpRequestStream& request) {
  OHttpMethod method = request.getMethod();
  if (request.isRefused() || method == HTTP_UNKNOWN || method == HTTP_OPTIONS || method == HTTP_HEAD) return false;
  if (!isHostAllowed(request)) return false;
  RouteMatch match = matchOf(request);
  if (match.row == nullptr) return false;
  auto origin = request.getHeader(&kOrigin);
  return AccessPolicy::mayReadBody(*match.row, request, origin.get());
}

void SocketHandler::answer() {
  // The request's lines of the "http" log go to the disk with its reply's line.
  reply_.holdLine("- Request Recieved", nullptr);
  if (!request_ || !reply_.isOpen()) {
    OLOG_FAILURE(nullptr, "- Terminating connections due to a socket not being valid");
    reply_.sendNotFound();
    return;
  }
  request_->readRequestHeaders();
  if (int32_t status = request_->refusalStatus(); status != 0) {
    // Refused unread: the reply says so, and the close lingers for the rest.
    OString cause(request_->refusalCause());
    reply_.holdLine("- Request refused: %s", &cause);
    reply_.sendRefused(status);
    return;
  }
  if (!isHostAllowed(*request_)) {
    reply_.sendForbidden();
    return;
  }
  auto origin = request_->getHeader(&kOrigin);
  OHttpMethod method = request_->getMethod();
  if (method == HTTP_UNKNOWN || method == HTTP_OPTIONS) {
    if (method == HTTP_UNKNOWN) {
      reply_.holdLine("SocketHandler handling odd no uri request with cors only response", nullptr);
    }
    reply_.sendCorsResponse(request_->getHeader(&kRequestExternal) != nullptr,
                            AccessPolicy::grantsPrivateNetwork(origin.get()));
    return;
  }
  OString shownUri = OLogText::url(request_->getUri());
  reply_.holdLine("Request [%s]", &shownUri);
  RouteMatch match = matchOf(*request_);
  if (method == HTTP_HEAD) {
    reply_.sendHeadResponse(match.row != nullptr ? 200 : 404);
    return;
  }
  if (match.row == nullptr) {
    reply_.sendNotFound();
    return;
  }
  // The one place where access is decided: from the row, before its handler.
  // A refused control request is logged: after the request's own lines.
  if (match.row->access == RouteAccess::kControl) reply_.writeHeldLines();
  if (!AccessPolicy::allows(*match.row, *request_, origin.get(), match.channel)) {
    reply_.sendNotAuthorized();
    return;
  }
  RouteCall call(*request_, reply_, match, origin.get(), library_);
  match.row->handler(call);
}

// RouteCall and the handlers of the identity, registration, service-control,
// log-package and module routes. A handler runs only after the access policy
// let the request through; it sends exactly one reply.
#ifndef TOV_TOVEXE_ROUTEHANDLERS_H
#define TOV_TOVEXE_ROUTEHANDLERS_H

#include <memory>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "httpserverlib/ohttprequeststream.h"
#include "tovexe/src/interface/replywriter.h"
#include "tovexe/src/interface/routetable.h"

namespace Ludor {
class GameLibrary;
}

// What a handler gets: the request, the reply writer, the matched row with its
// captures, the Origin and the game library (null when the listener has none).
class RouteCall {
 public:
  RouteCall(OHttpRequestStream& request, ReplyWriter& reply, const RouteMatch& match, const OString* origin,
            Ludor::GameLibrary* library = nullptr)
      : request(request), reply(reply), match(match), origin(origin), library(library) {}

  // The request's payload: a POST body, or the "data" query parameter of a GET;
  // null when there is none. logPostData writes a POST body to the "http" log.
  std::unique_ptr<OString> readPayload(bool logPostData);
  // The payload parsed as JSON; null (with the failed reply sent) when missing or not JSON.
  std::unique_ptr<OJSon> readJsonPayload();
  // The URL-decoded value of a query parameter; null when missing or empty.
  static std::unique_ptr<OString> getQueryParameter(const OString* uri, const OString* name);

  OHttpRequestStream& request;
  ReplyWriter& reply;
  const RouteMatch& match;
  const OString* origin;
  Ludor::GameLibrary* library;
};

namespace RouteHandlers {

void version(RouteCall& call);
void machineInfo(RouteCall& call);
void initialise(RouteCall& call);
void packageLog(RouteCall& call);
void data(RouteCall& call);
void serviceStop(RouteCall& call);
void rejectServiceCommand(RouteCall& call);
void watcherStop(RouteCall& call);
void watcherRestart(RouteCall& call);
void modulesList(RouteCall& call);
void modulesDownload(RouteCall& call);
void modulesLaunch(RouteCall& call);
void modulesQuickGet(RouteCall& call);
void systemStatus(RouteCall& call);

}  // namespace RouteHandlers

#endif  // TOV_TOVEXE_ROUTEHANDLERS_H

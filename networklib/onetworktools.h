// ONetworkTools: the process-wide network set-up that every outgoing request
// shares, and the redirect lookup.
#ifndef TOV_NETWORKLIB_ONETWORKTOOLS_H
#define TOV_NETWORKLIB_ONETWORKTOOLS_H

#include <functional>
#include <memory>

#include "corelib/ostring.h"

class OCurlHub;
class ONetworkSession;

class ONetworkTools {
 public:
  // Once per program, before any worker thread exists. True when the session exists.
  // A later call whose configured trust anchors differ makes a new session for
  // the requests that follow (a process that set up another configuration).
  static bool initialise();
  // The session; null until initialise succeeded.
  static ONetworkSession* session();
  // The hub whose kept-alive connections the process's own fetches share
  // (manifests, installers, modules, the upgrade); null when it cannot be made.
  // Made at the first call; it lives until the process ends.
  static std::shared_ptr<OCurlHub> hub();
  // Where a GET of url ended up after its redirects; null without a redirect
  // or when no request could be made.
  // cancel, when given, ends the wait for an answer early (null result).
  static std::unique_ptr<OString> getRedirectLocation(const OString* url,
                                                      const std::function<bool()>& cancel = nullptr);
};

#endif  // TOV_NETWORKLIB_ONETWORKTOOLS_H

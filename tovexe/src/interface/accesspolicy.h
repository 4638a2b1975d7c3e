// AccessPolicy: who may ask the local interface for what. Every route's
// check is made here, from its row's access class, before its handler runs.
#ifndef TOV_TOVEXE_ACCESSPOLICY_H
#define TOV_TOVEXE_ACCESSPOLICY_H

#include <sys/types.h>

#include <cstddef>

#include "corelib/ostring.h"
#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/ohttprequeststream.h"
#include "tovexe/src/interface/routetable.h"

namespace AccessPolicy {

// Asked right after accept, before anything is read. The service serves only
// root, its own account and the interactive user: on a connection from this
// machine the kernel names the account that owns the client's socket; any
// other account, or an owner that cannot be found, is refused. With the
// loopback lock on every peer but 127.0.0.1 and ::1 is refused; with it off, peers
// on other machines are served (the Host rule still applies to them).
bool admitsPeer(const OClientSocket& client);
// The same for many connections, their owners asked of the kernel together:
// admitted[i] for clients[i].
void admitsPeers(OClientSocket* const* clients, size_t count, bool* admitted);

// True for the service's own account and the interactive user's (root is
// served before this is asked).
bool isServedAccount(uid_t uid);

// True when the request may run the row's handler; false means 401 and nothing done.
bool allows(const RouteRow& row, const OHttpRequestStream& request, const OString* origin, const OString& channel);
// False for a request that allows() or its handler refuses for who sent it;
// decided from the head alone, without the channel database or a log line,
// so the accept thread can ask it before any of the body is read.
bool mayReadBody(const RouteRow& row, const OHttpRequestStream& request, const OString* origin);
// A registration's body is read only from a page that may register: a trusted channel origin.
bool mayRegister(const OString* origin);
// A request a browser sent for a page: it carries an Origin, or a
// Sec-Fetch-Site other than "none" (the launcher, the uninstaller and an
// administrator's tools send neither).
bool isBrowserRequest(const OHttpRequestStream& request, const OString* origin);
// True when the Origin is a trusted channel origin registered for the channel.
bool isOriginAllowed(const OString* origin, const OString* channel);
// A preflight's private-network grant goes only to trusted channel origins.
bool grantsPrivateNetwork(const OString* origin);

}  // namespace AccessPolicy

#endif  // TOV_TOVEXE_ACCESSPOLICY_H

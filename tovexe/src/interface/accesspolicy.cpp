#include "tovexe/src/interface/accesspolicy.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/osocketowner.h"
#include "platformlib/osystem.h"
#include "platformlib/ouseraccount.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

constexpr OString kFetchSite{u"sec-fetch-site"};
constexpr OString kFetchSiteNone{u"none"};

Database* channels() { return Tovhost::state().channelDatabase.get(); }

}  // namespace

namespace AccessPolicy {

// The accounts served besides root. Asked for every connection of another
// account, so a flood of them must not cost a password-file and session
// look-up each: the own account is known by its id alone, and the user at the
// seat is looked up again at most once a second. A look-up that failed for
// want of a descriptor says nothing about the seat: it is asked again at the
// next connection, not kept for the second.
bool isServedAccount(uid_t uid) {
  static const uid_t own = [] {
    auto sid = OSystem::getProcessUserSID(0);
    return sid ? sid->uid : static_cast<uid_t>(-1);
  }();
  if (uid == own) return true;
  using Clock = std::chrono::steady_clock;
  static std::mutex lock;
  static Clock::time_point checked{};
  static bool asked = false;
  static bool known = false;
  static uid_t interactive = 0;
  std::lock_guard<std::mutex> guard(lock);
  Clock::time_point now = Clock::now();
  if (!asked || now - checked >= std::chrono::seconds(1)) {
    auto account = OSystem::getUserHandleForInteractiveSession();
    known = account != nullptr;
    if (account) interactive = account->uid;
    asked = known || ODescriptorWait::probe();
    checked = now;
  }
  return known && interactive == uid;
}

}  // namespace AccessPolicy

namespace {

// Browser requests need a trusted channel origin (registered for some channel,
// when asked); what local programs send is served as the route says.
bool isPageAllowed(const OHttpRequestStream& request, const OString* origin, bool registered) {
  if (!AccessPolicy::isBrowserRequest(request, origin)) return true;
  bool allowed = ChannelManager::isTrustedOrigin(origin) &&
                 (!registered || ChannelManager::isOriginRegisteredAnywhere(channels(), origin));
  if (!allowed) OLOG_FAILURE(&LOG_HTTP, "Refused a request from a page of [%s]", origin ? OLogText::clip(*origin) : OString());
  return allowed;
}

}  // namespace

namespace AccessPolicy {

bool admitsPeer(const OClientSocket& client) {
  OClientSocket* one = const_cast<OClientSocket*>(&client);
  bool admitted = false;
  admitsPeers(&one, 1, &admitted);
  return admitted;
}

void admitsPeers(OClientSocket* const* clients, size_t count, bool* admitted) {
  static constexpr OString kLoopback{u"127.0.0.1"};
  static constexpr OString kLoopback6{u"::1"};
  std::vector<OSocketOwner::Connection> ends(count);
  std::vector<uid_t> uids(count, 0);
  std::unique_ptr<bool[]> found(new bool[count + 1]);
  for (size_t i = 0; i < count; ++i) ends[i] = clients[i]->ends();
  OSocketOwner::peerUids(ends.data(), count, uids.data(), found.get());
  for (size_t i = 0; i < count; ++i) {
    auto peer = clients[i]->getPeerAddress();
    bool loopback = peer && (peer->equalsIgnoreCase(&kLoopback) || peer->equalsIgnoreCase(&kLoopback6));
    if (GlobalConfig::instance().loopbackOnly && !loopback) {
      admitted[i] = false;
    } else if (!found[i]) {
      // No socket of this machine: a remote peer, served only with the lock off.
      // 127.0.0.0/8 is always this machine, so an owner not found there is refused.
      bool remote = peer && !loopback && peer->narrow().rfind("127.", 0) != 0;
      admitted[i] = remote && !GlobalConfig::instance().loopbackOnly;
    } else {
      admitted[i] = uids[i] == 0 || isServedAccount(uids[i]);
    }
  }
}

bool isBrowserRequest(const OHttpRequestStream& request, const OString* origin) {
  if (origin != nullptr) return true;
  auto site = request.getHeader(&kFetchSite);
  return site != nullptr && !site->equalsIgnoreCase(&kFetchSiteNone);
}

bool isOriginAllowed(const OString* origin, const OString* channel) {
  if (origin == nullptr || origin->isEmpty() || channel == nullptr || channel->isEmpty()) return false;
  return ChannelManager::isTrustedOrigin(origin) && ChannelManager::isOriginRegistered(channels(), channel, origin);
}

bool mayReadBody(const RouteRow& row, const OHttpRequestStream& request, const OString* origin) {
  switch (row.access) {
    case RouteAccess::kOpen: return row.route != ROUTE_INITIALISE || mayRegister(origin);
    case RouteAccess::kInformation:
    case RouteAccess::kControl: return !isBrowserRequest(request, origin) || ChannelManager::isTrustedOrigin(origin);
    case RouteAccess::kChannel: return ChannelManager::isTrustedOrigin(origin);
  }
  return false;
}

bool mayRegister(const OString* origin) { return ChannelManager::isTrustedOrigin(origin); }

bool grantsPrivateNetwork(const OString* origin) { return ChannelManager::isTrustedOrigin(origin); }

bool allows(const RouteRow& row, const OHttpRequestStream& request, const OString* origin, const OString& channel) {
  switch (row.access) {
    case RouteAccess::kOpen: return true;
    case RouteAccess::kInformation: return isPageAllowed(request, origin, false);
    case RouteAccess::kControl: return isPageAllowed(request, origin, true);
    case RouteAccess::kChannel: return isOriginAllowed(origin, &channel);
  }
  return false;
}

}  // namespace AccessPolicy

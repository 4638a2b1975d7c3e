#include "tovexe/src/interface/accesspolicy.h"

#include "corelib/ologger.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

constexpr OString kFetchSite{u"sec-fetch-site"};
constexpr OString kFetchSiteNone{u"none"};

bool isControlRequestAllowed(const OHttpRequestStream& request, const OString* origin) {
  if (!AccessPolicy::isBrowserRequest(request, origin)) return true;
  auto host = ChannelManager::hostOfOrigin(origin);
  bool allowed = ChannelManager::isChannelHost(host.get()) &&
                 ChannelManager::isHostRegistered(Tovhost::state().channelDatabase.get(), host.get());
  if (!allowed) OLOG(&LOG_HTTP, "Refused a control request from a page of [%s]", host);
  return allowed;
}

}  // namespace

namespace AccessPolicy {

bool isBrowserRequest(const OHttpRequestStream& request, const OString* origin) {
  if (origin != nullptr) return true;
  auto site = request.getHeader(&kFetchSite);
  return site != nullptr && !site->equalsIgnoreCase(&kFetchSiteNone);
}

bool isOriginAllowed(const OString* origin, const OString* channel) {
  if (origin == nullptr || origin->isEmpty() || channel == nullptr || channel->isEmpty()) return false;
  auto host = ChannelManager::hostOfOrigin(origin);
  return ChannelManager::isChannelHost(host.get()) &&
         ChannelManager::isDomainAllowed(Tovhost::state().channelDatabase.get(), channel, host.get());
}

bool allows(const RouteRow& row, const OHttpRequestStream& request, const OString* origin, const OString& channel) {
  switch (row.access) {
    case RouteAccess::kOpen:
    case RouteAccess::kInformation: return true;
    case RouteAccess::kControl: return isControlRequestAllowed(request, origin);
    case RouteAccess::kChannel: return isOriginAllowed(origin, &channel);
  }
  return false;
}

}  // namespace AccessPolicy

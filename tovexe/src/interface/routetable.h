// The route table of the local interface: one row per route, tried in table
// order against the whole request path; the first row whose pattern and
// methods fit wins. A row carries everything the dispatcher needs: which
// methods it takes, the pattern and its named captures, who may call it and
// the handler. Adding a route is adding a row.
#ifndef TOV_TOVEXE_ROUTETABLE_H
#define TOV_TOVEXE_ROUTETABLE_H

#include <cstdint>
#include <span>

#include "corelib/ostring.h"
#include "httpserverlib/ohttpmethod.h"

enum Route : int {
  ROUTE_NONE = -1,
  ROUTE_VERSION = 0,
  ROUTE_HARDWARE_ID = 1,
  ROUTE_MACHINE_INFO = 2,
  ROUTE_PACKAGE_LOG = 3,
  ROUTE_INITIALISE = 4,
  ROUTE_DATA = 5,
  ROUTE_SERVICE_STOP = 6,
  ROUTE_SERVICE_RESTART = 7,
  ROUTE_SERVICE_RESET = 8,
  ROUTE_WATCHER_STOP = 9,
  ROUTE_WATCHER_RESTART = 10,
  ROUTE_MODULES_LIST = 11,
  ROUTE_MODULES_DOWNLOAD = 12,
  ROUTE_MODULES_LAUNCH = 13,
  ROUTE_MODULES_QUICKGET = 14,
  ROUTE_CHANNEL_PACKAGE_LOG = 15,
  ROUTE_INSTALLING = 16,
  ROUTE_INSTALLED = 17,
  ROUTE_PLAY = 18,
  ROUTE_PLAY_FORCE = 19,
  ROUTE_PLAYING = 20,
  ROUTE_STATUS_UPDATE = 21,
  ROUTE_GAME_DATA = 22,
  ROUTE_ACK_SUCCESS = 23,
  ROUTE_ACK_FAILURE = 24,
  ROUTE_ACK_EVENT = 25,
  ROUTE_CANCEL_DOWNLOAD = 26,
  ROUTE_UNINSTALL = 27,
  ROUTE_UNINSTALL_FORCE = 28,
  // The launcher's and the client switches' probe and stop.
  ROUTE_SYSTEM_STATUS = 29,
  ROUTE_SYSTEM_STOP = 30,
  ROUTE_COUNT = 31,
};

// Who may call a route (decided before its handler runs):
//   kOpen         anyone the listener serves;
//   kInformation  not a browser request, or one from a trusted channel origin;
//   kControl      not a browser request, or one from a trusted channel origin
//                 registered for some channel;
//   kChannel      a trusted channel origin registered for the channel in the path.
enum class RouteAccess { kOpen, kInformation, kControl, kChannel };

class RouteCall;
using RouteHandler = void (*)(RouteCall& call);

constexpr uint32_t methodBit(OHttpMethod method) { return 1u << static_cast<uint32_t>(method); }

struct RouteRow {
  Route route;
  uint32_t methods;     // methodBit of each method it takes; HEAD only answers whether it exists
  const char* pattern;  // RE2, whole path; captures named "channel" and "id"
  RouteAccess access;
  RouteHandler handler;
};

struct RouteMatch {
  const RouteRow* row = nullptr;  // null when nothing matched
  int route = ROUTE_NONE;
  OString channel;  // the capture named "channel"
  OString id;       // the capture named "id"
};

class RouteTable {
 public:
  static std::span<const RouteRow> rows();
  // The first row whose pattern matches the whole path (8-bit) and that takes the method.
  static RouteMatch match(const OString& path, OHttpMethod method);
};

#endif  // TOV_TOVEXE_ROUTETABLE_H

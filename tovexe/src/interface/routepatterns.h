// The route table of the local interface: 29 patterns matched against the
// whole request path, in order; the first match wins.
#ifndef TOV_TOVEXE_ROUTEPATTERNS_H
#define TOV_TOVEXE_ROUTEPATTERNS_H

#include <string>

#include "corelib/ostring.h"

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
  ROUTE_COUNT = 29,
};

struct RouteMatch {
  int route = ROUTE_NONE;
  OString channel;  // first capture
  OString id;       // second capture
};

class RoutePatterns {
 public:
  // The pattern texts, in table order.
  static const char* const kPatterns[ROUTE_COUNT];
  // Matches the path (8-bit) against the table; ROUTE_NONE when nothing matches.
  static RouteMatch match(const OString& path);
};

#endif  // TOV_TOVEXE_ROUTEPATTERNS_H

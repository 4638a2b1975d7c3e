/*
 * Matches a request path against a fixed list of regular expressions, one per Route value in enum
 * order, and reports the first that matches the whole path. The patterns are compiled on the first
 * match call into a vector that is never freed. Because match walks them in order, the fixed
 * routes are tried before the ones with captures.
 */
#include "tovexe/src/interface/routepatterns.h"

#include <re2/re2.h>

#include <memory>

const char* const RoutePatterns::kPatterns[ROUTE_COUNT] = {
    "\\/version",
    "\\/hardware_id",
    "\\/machine_info",
    "\\/package_quarn_log",
    "\\/initialise",
    "\\/data",
    "\\/service_stop",
    "\\/service_restart",
    "\\/service_reset",
    "\\/service_watcher_stop",
    "\\/service_watcher_restart",
    "\\/modules\\/list",
    "\\/modules\\/download",
    "\\/modules\\/launch",
    "\\/modules\\/quickget",
    "\\/([a-zA-Z0-9-_.]*)\\/package_quarn_log",
    "\\/([a-zA-Z0-9-_.]*)\\/installing",
    "\\/([a-zA-Z0-9-_.]*)\\/installed",
    "\\/([a-zA-Z0-9-_.]*)\\/play",
    "\\/([a-zA-Z0-9-_.]*)\\/play/force",
    "\\/([a-zA-Z0-9-_.]*)\\/playing",
    "\\/([a-zA-Z0-9-_.]*)\\/status_update",
    "\\/([a-zA-Z0-9-_.]*)\\/game_data\\/([a-zA-Z0-9-_]*)",
    "\\/([a-zA-Z0-9-_.]*)\\/ack_success\\/([a-zA-Z0-9-_]*)",
    "\\/([a-zA-Z0-9-_.]*)\\/ack_failure\\/([a-zA-Z0-9-_]*)",
    "\\/([a-zA-Z0-9-_.]*)\\/ack_event\\/([a-zA-Z0-9-_]*)",
    "\\/([a-zA-Z0-9-_.]*)\\/cancel_download\\/([a-zA-Z0-9-_]*)",
    "\\/([a-zA-Z0-9-_.]*)\\/uninstall\\/([a-zA-Z0-9-_]*)",
    "\\/([a-zA-Z0-9-_.]*)\\/uninstall\\/([a-zA-Z0-9-_]*)\\/force",
};

namespace {

// Compiled once, kept for the life of the process.
const std::vector<std::unique_ptr<re2::RE2>>& compiled() {
  static auto* patterns = [] {
    auto* list = new std::vector<std::unique_ptr<re2::RE2>>;
    for (const char* text : RoutePatterns::kPatterns) list->push_back(std::make_unique<re2::RE2>(text));
    return list;
  }();
  return *patterns;
}

}  // namespace

RouteMatch RoutePatterns::match(const OString& path) {
  RouteMatch result;
  std::string text = path.narrow();
  const auto& patterns = compiled();
  for (int i = 0; i < ROUTE_COUNT; ++i) {
    std::string channel, id;
    // The capture count follows the index: none below ROUTE_CHANNEL_PACKAGE_LOG, one (the channel)
    // below ROUTE_GAME_DATA, two from there on; "/abc/ack_event/7" gives route 25, channel "abc",
    // id "7".
    bool matched = i < ROUTE_CHANNEL_PACKAGE_LOG ? re2::RE2::FullMatch(text, *patterns[i])
                   : i < ROUTE_GAME_DATA         ? re2::RE2::FullMatch(text, *patterns[i], &channel)
                                                 : re2::RE2::FullMatch(text, *patterns[i], &channel, &id);
    if (matched) {
      result.route = i;
      result.channel = OString(std::string_view(channel));
      result.id = OString(std::string_view(id));
      return result;
    }
  }
  // With no match, route stays ROUTE_NONE and both captures stay empty.
  return result;
}

// The route table as data: every route's access class against the list
// below, so a route put in the wrong class (or added without one here) fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "tovexe/src/interface/routetable.h"

namespace {

using A = RouteAccess;

// Each listed path is matched as a GET and must yield a row with the listed access class and a
// handler; the rows reached are collected so the second loop can check the reverse, that every
// table row is reached by some listed path.
TEST(RouteTableTest, EveryRouteHasTheAccessClassOfTheList) {
  // Channel routes carry the channel segment "c" and, where the route takes one, the id "g" or
  // "1".
  const std::map<std::string, RouteAccess> expected = {
      {"/version", A::kInformation},
      {"/hardware_id", A::kInformation},
      {"/machine_info", A::kInformation},
      {"/data", A::kInformation},
      {"/package_quarn_log", A::kControl},
      {"/c/package_quarn_log", A::kControl},
      {"/service_stop", A::kControl},
      {"/service_watcher_stop", A::kControl},
      {"/service_watcher_restart", A::kControl},
      {"/modules/download", A::kControl},
      {"/modules/launch", A::kControl},
      {"/system/stop", A::kControl},
      {"/initialise", A::kOpen},
      {"/service_restart", A::kOpen},
      {"/service_reset", A::kOpen},
      {"/modules/list", A::kOpen},
      {"/modules/quickget", A::kOpen},
      {"/system/status", A::kOpen},
      {"/c/installing", A::kChannel},
      {"/c/installed", A::kChannel},
      {"/c/play", A::kChannel},
      {"/c/play/force", A::kChannel},
      {"/c/playing", A::kChannel},
      {"/c/status_update", A::kChannel},
      {"/c/game_data/g", A::kChannel},
      {"/c/ack_success/g", A::kChannel},
      {"/c/ack_failure/g", A::kChannel},
      {"/c/ack_event/1", A::kChannel},
      {"/c/cancel_download/g", A::kChannel},
      {"/c/uninstall/g", A::kChannel},
      {"/c/uninstall/g/force", A::kChannel},
  };
  // Rows are compared by address, so match() and rows() must hand out the same row objects.
  std::set<const RouteRow*> seen;
  for (const auto& [path, access] : expected) {
    RouteMatch match = RouteTable::match(OString(path), HTTP_GET);
    ASSERT_NE(match.row, nullptr) << path;
    EXPECT_EQ(match.row->access, access) << path;
    EXPECT_NE(match.row->handler, nullptr) << path;
    seen.insert(match.row);
  }
  // Every row of the table is one of the listed paths: none escapes the list.
  for (const RouteRow& row : RouteTable::rows()) {
    // A row no listed path reaches fails here with its route and pattern.
    EXPECT_TRUE(seen.count(&row)) << "route " << row.route << " " << row.pattern << " is not in the list";
  }
}

// Each case names the route, channel and id a path and method must yield: "//installed" matches
// with an empty channel, while "/c/game_data/a.b", "/VERSION" and "/version/" match nothing; HEAD
// is taken where GET is, POST on /system/status is not.
TEST(RouteTableTest, CapturesAndMethods) {
  struct Case {
    const char* path;
    OHttpMethod method;
    int route;
    // "" where nothing is captured or nothing matched.
    const char* channel;
    const char* id;
  } cases[] = {
      {"/shop.k-1/uninstall/game_2/force", HTTP_POST, ROUTE_UNINSTALL_FORCE, "shop.k-1", "game_2"},
      {"/shop/ack_event/17", HTTP_DELETE, ROUTE_ACK_EVENT, "shop", "17"},
      {"/shop/play/force", HTTP_GET, ROUTE_PLAY_FORCE, "shop", ""},
      {"//installed", HTTP_GET, ROUTE_INSTALLED, "", ""},
      {"/c/game_data/a.b", HTTP_GET, ROUTE_NONE, "", ""},
      {"/VERSION", HTTP_GET, ROUTE_NONE, "", ""},
      {"/version/", HTTP_GET, ROUTE_NONE, "", ""},
      {"/system/status", HTTP_HEAD, ROUTE_SYSTEM_STATUS, "", ""},
      {"/system/status", HTTP_POST, ROUTE_NONE, "", ""},
      {"/system/stop", HTTP_POST, ROUTE_NONE, "", ""},
      {"/version", HTTP_HEAD, ROUTE_VERSION, "", ""},
  };
  for (const Case& c : cases) {
    RouteMatch match = RouteTable::match(OString(c.path), c.method);
    EXPECT_EQ(match.route, c.route) << c.path;
    // No row must mean ROUTE_NONE, and any other route must come with its row.
    EXPECT_EQ(match.row == nullptr, c.route == ROUTE_NONE) << c.path;
    EXPECT_EQ(match.channel.narrow(), c.channel) << c.path;
    EXPECT_EQ(match.id.narrow(), c.id) << c.path;
  }
}

}  // namespace

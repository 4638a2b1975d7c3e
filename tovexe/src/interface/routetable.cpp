/*
 * Holds the route table as a constant array of rows and matches a request path and method against
 * it. On the first match the rows are compiled into RE2 patterns kept for the process's life,
 * together with the position of each named capture, so match can copy "channel" and "id" out of a
 * positional capture array. match returns the first row in table order whose pattern fits the
 * whole path and whose method mask has the method's bit; rows() exposes the same array.
 */
#include "tovexe/src/interface/routetable.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

#include "tovexe/src/interface/gameroutes.h"
#include "tovexe/src/interface/routehandlers.h"

namespace {

constexpr uint32_t kGet = methodBit(HTTP_GET);
constexpr uint32_t kHead = methodBit(HTTP_HEAD);
// Every method a handler runs for; HEAD is answered from the table alone.
constexpr uint32_t kAny = kGet | methodBit(HTTP_POST) | methodBit(HTTP_DELETE) | kHead;

using A = RouteAccess;
namespace R = RouteHandlers;
namespace G = GameRoutes;

// Named groups let compiled() find each capture by name, wherever it sits in the pattern.
#define CHANNEL "\\/(?P<channel>[a-zA-Z0-9-_.]*)"
#define ID "\\/(?P<id>[a-zA-Z0-9-_]*)"

// Row order decides which row wins when several patterns fit a path; the compiled list follows
// this array index for index.
constexpr RouteRow kRows[] = {
    {ROUTE_VERSION, kAny, "\\/version", A::kInformation, R::version},
    {ROUTE_HARDWARE_ID, kAny, "\\/hardware_id", A::kInformation, R::machineInfo},
    {ROUTE_MACHINE_INFO, kAny, "\\/machine_info", A::kInformation, R::machineInfo},
    {ROUTE_PACKAGE_LOG, kAny, "\\/package_quarn_log", A::kControl, R::packageLog},
    // Registration checks its page itself: only a trusted channel origin may register.
    {ROUTE_INITIALISE, kAny, "\\/initialise", A::kOpen, R::initialise},
    {ROUTE_DATA, kAny, "\\/data", A::kInformation, R::data},
    {ROUTE_SERVICE_STOP, kAny, "\\/service_stop", A::kControl, R::serviceStop},
    {ROUTE_SERVICE_RESTART, kAny, "\\/service_restart", A::kOpen, R::rejectServiceCommand},
    {ROUTE_SERVICE_RESET, kAny, "\\/service_reset", A::kOpen, R::rejectServiceCommand},
    {ROUTE_WATCHER_STOP, kAny, "\\/service_watcher_stop", A::kControl, R::watcherStop},
    {ROUTE_WATCHER_RESTART, kAny, "\\/service_watcher_restart", A::kControl, R::watcherRestart},
    {ROUTE_MODULES_LIST, kAny, "\\/modules\\/list", A::kOpen, R::modulesList},
    {ROUTE_MODULES_DOWNLOAD, kAny, "\\/modules\\/download", A::kControl, R::modulesDownload},
    {ROUTE_MODULES_LAUNCH, kAny, "\\/modules\\/launch", A::kControl, R::modulesLaunch},
    {ROUTE_MODULES_QUICKGET, kAny, "\\/modules\\/quickget", A::kOpen, R::modulesQuickGet},
    {ROUTE_CHANNEL_PACKAGE_LOG, kAny, CHANNEL "\\/package_quarn_log", A::kControl, R::packageLog},
    {ROUTE_INSTALLING, kAny, CHANNEL "\\/installing", A::kChannel, G::installing},
    {ROUTE_INSTALLED, kAny, CHANNEL "\\/installed", A::kChannel, G::installed},
    {ROUTE_PLAY, kAny, CHANNEL "\\/play", A::kChannel, G::play},
    {ROUTE_PLAY_FORCE, kAny, CHANNEL "\\/play/force", A::kChannel, G::playForce},
    {ROUTE_PLAYING, kAny, CHANNEL "\\/playing", A::kChannel, G::playing},
    {ROUTE_STATUS_UPDATE, kAny, CHANNEL "\\/status_update", A::kChannel, G::statusUpdate},
    {ROUTE_GAME_DATA, kAny, CHANNEL "\\/game_data" ID, A::kChannel, G::gameData},
    {ROUTE_ACK_SUCCESS, kAny, CHANNEL "\\/ack_success" ID, A::kChannel, G::ackGame},
    {ROUTE_ACK_FAILURE, kAny, CHANNEL "\\/ack_failure" ID, A::kChannel, G::ackGame},
    {ROUTE_ACK_EVENT, kAny, CHANNEL "\\/ack_event" ID, A::kChannel, G::ackEvent},
    {ROUTE_CANCEL_DOWNLOAD, kAny, CHANNEL "\\/cancel_download" ID, A::kChannel, G::cancelDownload},
    {ROUTE_UNINSTALL, kAny, CHANNEL "\\/uninstall" ID, A::kChannel, G::uninstall},
    {ROUTE_UNINSTALL_FORCE, kAny, CHANNEL "\\/uninstall" ID "\\/force", A::kChannel, G::uninstallForce},
    // The stop that "-service.shutdown" sends: as /service_stop, so an administrator-mode instance ends too.
    {ROUTE_SYSTEM_STATUS, kGet | kHead, "\\/system\\/status", A::kOpen, R::systemStatus},
    {ROUTE_SYSTEM_STOP, kGet, "\\/system\\/stop", A::kControl, R::serviceStop},
};

#undef CHANNEL
#undef ID

// With ROUTE_COUNT at 31, a route added without its row, or a row without its enum value, fails to
// compile.
static_assert(std::size(kRows) == ROUTE_COUNT, "one row per route");

struct Compiled {
  std::unique_ptr<re2::RE2> pattern;
  // RE2 numbers groups from 1 while match stores group 1 in captures[0], so the index is the group
  // number minus one: for ack_event, channel is 0 and id is 1.
  int channel = -1;  // index of the named capture, -1 when none
  int id = -1;
};

// Compiled once, kept for the life of the process.
const std::vector<Compiled>& compiled() {
  static auto* patterns = [] {
    auto* list = new std::vector<Compiled>;
    for (const RouteRow& row : kRows) {
      Compiled c;
      c.pattern = std::make_unique<re2::RE2>(row.pattern);
      for (const auto& [name, index] : c.pattern->NamedCapturingGroups()) {
        if (name == "channel") c.channel = index - 1;
        if (name == "id") c.id = index - 1;
      }
      list->push_back(std::move(c));
    }
    return list;
  }();
  return *patterns;
}

}  // namespace

std::span<const RouteRow> RouteTable::rows() { return kRows; }

RouteMatch RouteTable::match(const OString& path, OHttpMethod method) {
  RouteMatch result;
  std::string text = path.narrow();
  const auto& patterns = compiled();
  for (size_t i = 0; i < patterns.size(); ++i) {
    const Compiled& c = patterns[i];
    std::string captures[2];
    re2::RE2::Arg args[2] = {&captures[0], &captures[1]};
    const re2::RE2::Arg* argp[2] = {&args[0], &args[1]};
    int n = c.pattern->NumberOfCapturingGroups();
    // A row with more than two groups is skipped, since only two capture slots exist; exactly n
    // arguments are passed, so a row without groups is matched with none.
    if (n > 2 || !re2::RE2::FullMatchN(text, *c.pattern, argp, n)) continue;
    // The method is checked after the pattern, so a path whose row refuses the method falls
    // through to later rows; a POST to /system/stop finds no other row and returns a null row.
    if ((kRows[i].methods & methodBit(method)) == 0) continue;
    result.row = &kRows[i];
    result.route = kRows[i].route;
    if (c.channel >= 0) result.channel = OString(std::string_view(captures[c.channel]));
    if (c.id >= 0) result.id = OString(std::string_view(captures[c.id]));
    return result;
  }
  // With no row, row stays null, route stays ROUTE_NONE and the captures stay empty.
  return result;
}

// A request from any local program or web page, over an in-memory socket
// pair. First the request stream alone (request line, headers, body), the
// route table and the payload readers; then, when the route it names changes
// nothing outside the data root, the same bytes to the service's real
// handler, whose one reply must be a whole HTTP reply. The data root is fresh
// for the run and has no channel, so the game routes stop at the origin check.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "formatlib/ojson.h"
#include "fuzz/fuzzsupport.h"
#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/ohttprequeststream.h"
#include "platformlib/ofilemanager.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/interface/accesspolicy.h"
#include "tovexe/src/interface/routehandlers.h"
#include "tovexe/src/interface/routetable.h"
#include "tovexe/src/interface/sockethandler.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

// The client's end. The whole request fits in the pair's buffers (inputs are
// far below them), so it is sent at once and the sending side closed; the
// reply is collected once the handler is done. No thread per connection.
class Peer {
 public:
  Peer(int descriptor, const uint8_t* data, size_t size) : fd_(descriptor) {
    for (size_t sent = 0; sent < size;) {
      ssize_t n = ::send(fd_, data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd_, SHUT_WR);
  }
  ~Peer() { finish(); }
  const std::string& finish() {
    if (fd_ < 0) return reply_;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) reply_.append(buffer, n);
    ::close(fd_);
    fd_ = -1;
    return reply_;
  }

 private:
  int fd_;
  std::string reply_;
};

// The server's end of a fresh pair, as an accepted loopback connection; the peer gets the other end.
std::shared_ptr<OClientSocket> connect(const uint8_t* data, size_t size, std::unique_ptr<Peer>* peer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::fail("socketpair");
  int room = 4 << 20;
  for (int fd : fds) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  peer->reset(new Peer(fds[1], data, size));
  return std::make_shared<OClientSocket>(fds[0], htonl(INADDR_LOOPBACK), 50000);
}

bool changesNothing(const OHttpRequestStream& request, const RouteMatch& match) {
  OHttpMethod method = request.getMethod();
  if (!request.isHostLoopback() || method == HTTP_UNKNOWN || method == HTTP_OPTIONS || method == HTTP_HEAD) return true;
  switch (match.route) {
    case ROUTE_NONE:
    case ROUTE_VERSION:
    case ROUTE_HARDWARE_ID:
    case ROUTE_MACHINE_INFO:
    case ROUTE_DATA:
    case ROUTE_SERVICE_RESTART:
    case ROUTE_SERVICE_RESET:
    case ROUTE_MODULES_LIST:
    case ROUTE_SYSTEM_STATUS:
      return true;
    default: {
      // Game routes answer nobody here: no channel is registered.
      static constexpr OString kOrigin{u"origin"};
      auto origin = request.getHeader(&kOrigin);
      return match.row != nullptr && match.row->access == RouteAccess::kChannel &&
             !AccessPolicy::isOriginAllowed(origin.get(), &match.channel);
    }
  }
}

class Handler : public SocketHandler {
 public:
  using SocketHandler::SocketHandler;
  void runHere() { run(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::makeRoot();
  for (int folder = FOLDER_BASE; folder <= FOLDER_MODULES; ++folder) {
    if (auto path = getFolderPath(folder)) OFileManager::createFolders(path.get());
  }
  initGlobalConfig();
  Tovhost::ProcessState& state = Tovhost::state();
  static constexpr OString kChannels{u"/channels.dat"};
  state.channelDatabase = openDataFile(FOLDER_CONFIG, kChannels);
  ChannelManager::createTables(state.channelDatabase.get());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<Peer> peer;
  bool replay = false;
  {
    OHttpRequestStream request(connect(data, size, &peer));
    request.readRequestHeaders();
    static constexpr OString kOrigin{u"origin"}, kData{u"data"}, kHost{u"host"};
    auto origin = request.getHeader(&kOrigin);
    request.getHeader(&kHost);
    const OString& uri = request.getUri();
    int query = uri.indexOfChar(u'?', 0);
    OString path = query > 0 ? uri.substringInto(0, query) : uri;
    RouteMatch match = uri.isNotEmpty() ? RouteTable::match(path, request.getMethod()) : RouteMatch();
    if (match.route != ROUTE_NONE && (match.route < 0 || match.route >= ROUTE_COUNT)) fuzz::fail("route out of range");
    ChannelManager::hostOfOrigin(origin.get());
    AccessPolicy::isOriginAllowed(origin.get(), &match.channel);
    std::unique_ptr<OString> payload;
    if (request.getMethod() == HTTP_POST) {
      payload = request.readLine();
    } else if (query > 0) {
      payload = RouteCall::getQueryParameter(&uri, &kData);
    }
    if (payload) OJSon::parse(payload.get());
    replay = changesNothing(request, match);
  }
  peer->finish();
  if (!replay) return 0;

  {
    Handler handler(connect(data, size, &peer));
    handler.runHere();
  }
  const std::string& reply = peer->finish();
  if (reply.compare(0, 9, "HTTP/1.0 ") != 0) fuzz::fail("the handler's reply is not an HTTP reply");
  return 0;
}

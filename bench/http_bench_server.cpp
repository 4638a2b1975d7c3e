// A local-interface load target: an OHttpServer whose handlers answer every
// request with a small JSON reply, head and body in one write, the way the
// service answers its routes. Prints "port=<n>" once it listens and serves
// until SIGTERM or SIGINT. With --log-dir the server's lines are written to a
// default log there (write-through, as in the service); without it they are
// formatted and dropped.
//
//   http-bench-server [--port N] [--log-dir DIR]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "corelib/ologger.h"
#include "httpserverlib/ohttprequeststream.h"
#include "httpserverlib/ohttpresponseheader.h"
#include "httpserverlib/ohttpresponsestream.h"
#include "httpserverlib/ohttpserver.h"
#include "platformlib/ostopsignals.h"

namespace {

constexpr OString kContentType{u"Content-Type"};
constexpr OString kJson{u"application/json"};
constexpr OString kContentLength{u"Content-Length"};
constexpr OString kAllowOrigin{u"Access-Control-Allow-Origin"};
constexpr OString kAnyOrigin{u"*"};
constexpr OString kConnection{u"Connection"};
constexpr OString kClosed{u"Closed;"};
constexpr OString kCacheControl{u"Cache-Control"};
constexpr OString kPrivate{u"private, max-age=5"};
constexpr OString kBody{u"{\"status\":\"success\"}"};

class JsonHandler : public OSocketThread {
 public:
  explicit JsonHandler(const std::shared_ptr<OClientSocket>& client)
      : request_(std::make_unique<OHttpRequestStream>(client)),
        response_(client->isValid() ? std::make_unique<OHttpResponseStream>(client) : nullptr) {}

 protected:
  int32_t run() override {
    request_->readRequestHeaders();
    if (response_) {
      OHttpResponseHeader header;
      header.setStatus(200);
      header.addHeader(&kContentType, &kJson);
      header.addHeader(&kContentLength, static_cast<int32_t>(kBody.length()));
      header.addHeader(&kAllowOrigin, &kAnyOrigin);
      header.addHeader(&kConnection, &kClosed);
      header.addHeader(&kCacheControl, &kPrivate);
      auto reply = header.build();
      reply->append(kBody);
      response_->writeNarrow(reply.get());
    }
    response_.reset();
    request_.reset();
    return 0;
  }

 private:
  std::unique_ptr<OHttpRequestStream> request_;
  std::unique_ptr<OHttpResponseStream> response_;
};

class JsonFactory : public OSocketThreadFactory {
 public:
  std::unique_ptr<OSocketThread> create(std::shared_ptr<OClientSocket> client) override {
    return OThread::make<JsonHandler>(client);
  }
};

class BenchServer : public OHttpServer {
 public:
  using OHttpServer::OHttpServer;

 protected:
  void internallyHandleCrash() override {}
};

}  // namespace

int main(int argc, char** argv) {
  int32_t port = 0;
  const char* logDir = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--log-dir") == 0) logDir = argv[i + 1];
  }
  if (logDir != nullptr) {
    // The service logs every request line; so does the benchmark.
    OString folder(logDir);
    OLogger::initialise(&folder, false);
    // The first log opened is the default log, where the server's lines go.
    static constexpr OString kMainLog{u"main"};
    OLOG(&kMainLog, "http-bench-server starting");
  }
  OStopSignals::install();
  // The service's own listen backlog.
  std::unique_ptr<OSocket> socket = OSocket::listen("127.0.0.1", port, OSocket::kMaxBacklog);
  if (!socket) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  int32_t bound = socket->localPort();
  OOwnedThread<BenchServer> server(bound, std::make_unique<OSocketInputStream>(std::move(socket)), std::make_unique<JsonFactory>());
  server.start();
  std::printf("port=%d\n", bound);
  std::fflush(stdout);
  OStopSignals::wait(-1);
  server.stop();
  return 0;
}

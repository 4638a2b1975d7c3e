// A real OHttpServer on 127.0.0.1 with an ephemeral port whose handlers run
// a function the test gives, and a record of what they saw.
#ifndef TOV_HTTPSERVERLIB_TESTS_HTTP_HARNESS_H
#define TOV_HTTPSERVERLIB_TESTS_HTTP_HARNESS_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "httpserverlib/ohttprequeststream.h"
#include "httpserverlib/ohttpresponseheader.h"
#include "httpserverlib/ohttpresponsestream.h"
#include "httpserverlib/ohttpserver.h"
#include "loopback_client.h"

namespace loopback {

// What a handler saw of its request.
struct Seen {
  int32_t method = -1;
  std::string uri;
  std::vector<std::string> lines;
  int64_t remaining = 0;
  bool refused = false;
  bool timedOut = false;
  bool peerClosed = false;
  std::string peer;
  std::string note;  // anything else a test wants to report
};

inline Seen seenOf(const OHttpRequestStream& request) {
  Seen seen;
  seen.method = request.getMethod();
  seen.uri = request.getUri().narrow();
  for (const auto& line : request.getHeaderLines()) seen.lines.push_back(line->narrow());
  seen.remaining = request.getRemainingBody();
  seen.refused = request.isRefused();
  seen.timedOut = request.isTimedOut();
  seen.peerClosed = request.socket()->isPeerClosed();
  if (auto peer = request.getClientSocket()->getPeerAddress()) seen.peer = peer->narrow();
  return seen;
}

// The reply every plain handler sends.
inline std::string replyBytes(int32_t code, const std::string& body) {
  OHttpResponseHeader header;
  header.setStatus(code);
  OString length("Content-Length");
  header.addHeader(&length, static_cast<int32_t>(body.size()));
  return header.build()->narrow() + body;
}

inline bool sendReply(OHttpResponseStream* response, int32_t code, const std::string& body) {
  if (response == nullptr) return false;
  std::string bytes = replyBytes(code, body);
  return response->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())) ==
         static_cast<int>(bytes.size());
}

class Harness;
using Handle = std::function<void(Harness& harness, OHttpRequestStream& request, OHttpResponseStream* response)>;
// Asked with each head that announces a body: false refuses the body unread.
using WantsBody = std::function<bool(std::string_view head)>;

class Harness {
 public:
  explicit Harness(Handle handle, unsigned handlerLimit = OHttpServer::kDefaultHandlerLimit,
                   WantsBody wantsBody = nullptr)
      : handle_(std::move(handle)), wantsBody_(std::move(wantsBody)) {
    auto socket = OSocket::listen("127.0.0.1", 0, OSocket::kMaxBacklog);
    if (!socket) return;
    port_ = socket->localPort();
    server_ = OThread::make<TestServer>(port_, std::make_unique<OSocketInputStream>(std::move(socket)),
                                           std::make_unique<Factory>(this));
    server_->setHandlerLimit(handlerLimit);
    EXPECT_TRUE(server_->start().ok());
  }
  ~Harness() { stop(); }

  int port() const { return port_; }
  bool running() const { return server_ != nullptr; }
  OHttpServer* server() { return server_.get(); }
  void stop() {
    if (!server_) return;
    server_->stop();
    server_.reset();
  }

  // Ordered events of the handlers ("create", "released" and what tests add).
  void record(const std::string& event) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(event);
    }
    cond_.notify_all();
  }
  void record(const Seen& seen) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      seen_.push_back(seen);
    }
    cond_.notify_all();
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  int count(const std::string& event) {
    std::lock_guard<std::mutex> guard(lock_);
    int n = 0;
    for (const auto& e : events_) n += e == event ? 1 : 0;
    return n;
  }
  // Waits (generously) until at least n requests have been seen; the n-th.
  Seen waitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(lock_);
    cond_.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [&] { return seen_.size() >= n; });
    return seen_.size() >= n ? seen_[n - 1] : Seen{};
  }
  bool waitEvents(const std::string& event, int n) {
    std::unique_lock<std::mutex> lock(lock_);
    return cond_.wait_for(lock, std::chrono::milliseconds(kGenerousMs), [&] {
      int k = 0;
      for (const auto& e : events_) k += e == event ? 1 : 0;
      return k >= n;
    });
  }

  // One request, its whole reply, and what the handler saw. The client ends
  // its side after the request, as an HTTP/1.0 client does whose body (if any)
  // runs to the close; otherwise a POST or PUT without a length waits out the
  // server's deadline.
  struct Exchange {
    Client::Reply reply;
    Seen seen;
  };
  Exchange exchange(const std::string& request, bool endInput = true) {
    size_t before = seenCount();
    Client client(port_);
    client.send(request);
    if (endInput) client.shutdownWrite();
    Exchange result;
    result.reply = client.readToClose();
    result.seen = waitSeen(before + 1);
    return result;
  }
  size_t seenCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return seen_.size();
  }

 private:
  class TestServer : public OHttpServer {
   public:
    using OHttpServer::OHttpServer;

   protected:
    void internallyHandleCrash() override {}
  };

  class Handler : public OSocketThread {
   public:
    Handler(Harness* harness, std::shared_ptr<OClientSocket> client)
        : harness_(harness),
          request_(std::make_unique<OHttpRequestStream>(client)),
          response_(client->isValid() ? std::make_unique<OHttpResponseStream>(client) : nullptr) {}
    ~Handler() override { harness_->record("released"); }

   protected:
    int32_t run() override {
      harness_->handle_(*harness_, *request_, response_.get());
      response_.reset();
      request_.reset();
      return 0;
    }

   private:
    Harness* harness_;
    std::unique_ptr<OHttpRequestStream> request_;
    std::unique_ptr<OHttpResponseStream> response_;
  };

  class Factory : public OSocketThreadFactory {
   public:
    explicit Factory(Harness* harness) : harness_(harness) {}
    std::unique_ptr<OSocketThread> create(std::shared_ptr<OClientSocket> client) override {
      harness_->record("create");
      return OThread::make<Handler>(harness_, std::move(client));
    }
    // Like the service: a foreign peer is refused before anything is read,
    // and so is a head naming a foreign Host.
    const Refusal* refusesPeer(OClientSocket& client) override {
      auto peer = client.getPeerAddress();
      return peer && (peer->narrow() == "127.0.0.1" || peer->narrow() == "::1") ? nullptr : &peer_;
    }
    const Refusal* refusesHead(OClientSocket&, std::string_view head) override {
      return head.find("\r\nHost: foreign.example") != std::string_view::npos ? &host_ : nullptr;
    }
    bool wantsBodyOf(OClientSocket&, std::string_view head) override {
      return !harness_->wantsBody_ || harness_->wantsBody_(head);
    }

   private:
    Harness* harness_;
    Refusal peer_{"peer not served", replyBytes(403, "{\"status\":\"forbidden\"}")};
    Refusal host_{"Host not served", replyBytes(403, "{\"status\":\"forbidden\"}")};
  };

  Handle handle_;
  WantsBody wantsBody_;
  int port_ = -1;
  std::unique_ptr<TestServer> server_;
  std::mutex lock_;
  std::condition_variable cond_;
  std::vector<std::string> events_;
  std::vector<Seen> seen_;
};

// The plain handler: read the head, report it, answer 200 "ok".
inline void readAndAnswer(Harness& harness, OHttpRequestStream& request, OHttpResponseStream* response) {
  request.readRequestHeaders();
  harness.record(seenOf(request));
  sendReply(response, 200, "ok");
}

}  // namespace loopback

#endif  // TOV_HTTPSERVERLIB_TESTS_HTTP_HARNESS_H

#include "httpserverlib/ohttpserver.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "corelib/ologger.h"

namespace {

// Process-wide and never freed: handlers outlive the server that started them.
std::mutex& outlivingLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<std::unique_ptr<OSocketThread>>& outliving() {
  static auto* list = new std::vector<std::unique_ptr<OSocketThread>>;
  return *list;
}

}  // namespace

OHttpServer::OHttpServer(int32_t port, std::unique_ptr<OSocketInputStream> listener,
                         std::unique_ptr<OSocketThreadFactory> factory)
    : OThread(kThreadName, THREAD_PRIORITY_LOWEST),
      port_(port),
      listener_(std::move(listener)),
      factory_(std::move(factory)) {}

OHttpServer::~OHttpServer() {
  // run() uses the members below: it must have returned before they go.
  requestStop();
  join();
  std::lock_guard<std::mutex> guard(outlivingLock());
  for (Handler& handler : handlers_) {
    // A handler that outlived the stop still uses its object; it ends on its own.
    if (handler.thread && !handler.thread->isFinished()) outliving().push_back(std::move(handler.thread));
  }
}

void OHttpServer::joinOutlivingHandlers() {
  std::vector<std::unique_ptr<OSocketThread>> handlers;
  {
    std::lock_guard<std::mutex> guard(outlivingLock());
    handlers.swap(outliving());
  }
  for (auto& handler : handlers) handler->join();
}

unsigned OHttpServer::sweep() {
  unsigned running = 0;
  for (Handler& handler : handlers_) {
    if (!handler.thread) continue;
    if (handler.thread->isFinished()) {
      handler.thread.reset();
      handler.client.reset();
    } else {
      ++running;
    }
  }
  return running;
}

void OHttpServer::startHandler(std::unique_ptr<OSocketThread> thread, std::weak_ptr<OClientSocket> client) {
  OSocketThread* started = thread.get();
  Handler entry{std::move(thread), std::move(client)};
  bool placed = false;
  for (Handler& handler : handlers_) {
    if (!handler.thread) {
      handler = std::move(entry);
      placed = true;
      break;
    }
  }
  if (!placed) handlers_.push_back(std::move(entry));
  started->start();
}

int32_t OHttpServer::run() {
  const OSocket* listening = listener_ ? listener_->socket().get() : nullptr;
  bool announce = true;
  while (!stopRequested_.load()) {
    if (sweep() >= handlerLimit_) {
      waitFor(10);  // the next handler to end makes room
      continue;
    }
    if (announce) {
      OLOG(nullptr, "Waiting for connection ...");
      announce = false;
    }
    if (listening == nullptr || !listening->waitReadable(kPollMs)) continue;
    OClientSocket::AcceptResult result = OClientSocket::AcceptResult::kFailed;
    std::shared_ptr<OClientSocket> client = OClientSocket::accept(*listening, &result);
    if (result == OClientSocket::AcceptResult::kNothingPending) continue;
    announce = true;
    if (!client) {
      OLOG(nullptr, "- Got Invalid Socket...");
      waitFor(kAcceptRetryMs);
      continue;
    }
    OLOG(nullptr, "- Got Socket Connection ...");
    OLOG(nullptr, "- Create thread to handle socket");
    std::weak_ptr<OClientSocket> watch = client;
    std::unique_ptr<OSocketThread> thread = factory_ ? factory_->create(std::move(client)) : nullptr;
    if (thread) startHandler(std::move(thread), std::move(watch));
    OLOG(nullptr, "- Create thread to handle socket [Complete]");
  }
  endHandlers();
  return 0;
}

void OHttpServer::endHandlers() {
  for (Handler& handler : handlers_) {
    if (!handler.thread) continue;
    handler.thread->requestStop();
    if (auto client = handler.client.lock()) client->abort();
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandlerEndWaitMs);
  while (sweep() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

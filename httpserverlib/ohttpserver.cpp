#include "httpserverlib/ohttpserver.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "corelib/ologger.h"
#include "httpserverlib/ohttprequeststream.h"
#include "platformlib/osystem.h"

namespace {

constexpr size_t kReadChunk = OSocket::kAheadChunk;
constexpr std::string_view kRun = "OHttpServer::run";

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

int64_t millisUntil(std::chrono::steady_clock::time_point when, std::chrono::steady_clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
  return left < 0 ? 0 : left + 1;
}

}  // namespace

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
    // Time critical (real-time where root): another account's flood runs at
    // normal priority at best, and a loop that does not outpace it leaves the
    // user's connections waiting behind the flood's in the backlog; at a mere
    // niceness it waited seconds of every ten for a processor.
    : OThread(kThreadName, kPriority),
      port_(port),
      listener_(std::move(listener)),
      factory_(std::move(factory)) {}

OHttpServer::~OHttpServer() {
  // run() has returned (the thread is made finished first).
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
  // Each gets the stop's bound; one that is stuck is left to end (and go) on its own.
  for (auto& handler : handlers) handler->requestStop();
  for (auto& handler : handlers) OThread::stopAndDelete(handler);
}

unsigned OHttpServer::sweep() {
  unsigned running = 0;
  bool largeEnded = false;
  for (Handler& handler : handlers_) {
    if (!handler.thread) continue;
    if (handler.thread->isFinished()) {
      handler.thread.reset();
      handler.client.reset();
      largeEnded = largeEnded || handler.large;
      handler.large = false;
    } else {
      ++running;
    }
  }
  // A large body's buffers are gone: their pages go back to the system.
  if (largeEnded) OSystem::releaseFreeMemory();
  return running;
}

void OHttpServer::startHandler(std::shared_ptr<OClientSocket> client, bool large) {
  log_.log(kRun, __LINE__, "- Create thread to handle socket");
  std::weak_ptr<OClientSocket> watch = client;
  std::unique_ptr<OSocketThread> thread = factory_ ? factory_->create(std::move(client)) : nullptr;
  if (thread) {
    OSocketThread* started = thread.get();
    Handler entry{std::move(thread), std::move(watch), large};
    auto free = std::find_if(handlers_.begin(), handlers_.end(), [](const Handler& h) { return !h.thread; });
    if (free != handlers_.end()) {
      *free = std::move(entry);
    } else {
      handlers_.push_back(std::move(entry));
    }
    if (!started->start()) {
      // It never runs: the slot and the connection go now, or they would count as a live handler forever.
      auto it = std::find_if(handlers_.begin(), handlers_.end(), [&](const Handler& h) { return h.thread.get() == started; });
      if (it != handlers_.end()) {
        it->thread.reset();
        it->client.reset();
        it->large = false;
      }
    }
  }
  log_.log(kRun, __LINE__, "- Create thread to handle socket [Complete]");
}

void OHttpServer::startReady() {
  unsigned running = sweep();
  unsigned large = static_cast<unsigned>(
      std::count_if(handlers_.begin(), handlers_.end(), [](const Handler& h) { return h.thread && h.large; }));
  for (auto it = ready_.begin(); it != ready_.end() && running < handlerLimit_;) {
    bool isLarge = (*it)->takenAhead().size() > kLargeRequest;
    if (isLarge && large >= kLargeHandlers) {
      ++it;  // waits for a large one to end; small ones behind it go first
      continue;
    }
    startHandler(std::move(*it), isLarge);
    it = ready_.erase(it);
    ++running;
    if (isLarge) ++large;
  }
}

size_t OHttpServer::gatheredBytes() const {
  size_t total = 0;
  for (const Gathering& g : gathering_) total += g.client->takenAhead().size();
  for (const auto& client : ready_) total += client->takenAhead().size();
  return total;
}

// Mirrors the request stream's reading of the head closely enough to know
// when the request is all there; the stream still decides what it means.
bool OHttpServer::isComplete(Gathering& g) {
  const std::string& bytes = g.client->takenAhead();
  while (g.headEnd == 0) {
    size_t limit = g.lines == 0 ? OHttpRequestStream::kMaxRequestLine : OHttpRequestStream::kMaxHeaderLine;
    size_t newline = bytes.find('\n', g.scanned);
    size_t nul = bytes.find('\0', g.scanned);
    if (nul != std::string::npos && (newline == std::string::npos || nul < newline)) return true;  // ends the head
    if (newline == std::string::npos) return bytes.size() - g.scanned > 2 * static_cast<size_t>(limit);
    std::string_view line(bytes.data() + g.scanned, newline - g.scanned);
    g.scanned = newline + 1;
    if (line.size() > 2 * static_cast<size_t>(limit)) return true;  // refused by the stream
    line = trimmed(line);
    if (line.empty()) {
      g.headEnd = g.scanned;
      if (factory_) g.refusal = factory_->refusesHead(*g.client, std::string_view(bytes.data(), g.headEnd));
      if (g.refusal != nullptr) return true;
      break;
    }
    if (++g.lines > OHttpRequestStream::kMaxHeaderLines + 1) return true;
    if (g.lines == 1) g.toClose = startsWithIgnoreCase(line, "POST ") || startsWithIgnoreCase(line, "PUT ");
    if (startsWithIgnoreCase(line, "Content-Length:")) {
      int64_t value = OHttpRequestStream::parseContentLength(OString(line));
      // Over the cap or negative: refused without its body.
      if (value == OHttpRequestStream::kOverMaxBody || value == OHttpRequestStream::kNegativeLength) return true;
      if (line.size() > 15) g.contentLength = value;
    }
  }
  bool bodyAnnounced = g.contentLength > 0 || (g.contentLength < 0 && g.toClose);
  if (bodyAnnounced && !g.bodyAsked) {
    g.bodyAsked = true;
    if (factory_ && !factory_->wantsBodyOf(*g.client, std::string_view(bytes.data(), g.headEnd))) {
      // Whatever of the body came with the head is dropped; nothing more is read.
      g.client->refuseRest(g.headEnd);
      return true;
    }
  }
  size_t body = bytes.size() - g.headEnd;
  if (g.contentLength >= 0) {
    return body >= static_cast<size_t>(g.contentLength);
  }
  if (g.toClose) return body > static_cast<size_t>(OHttpRequestStream::kMaxBody);
  return true;
}

bool OHttpServer::gather(Gathering& g, Clock::time_point now) {
  for (;;) {
    size_t want = kReadChunk;
    if (g.headEnd != 0 && g.contentLength >= 0) {
      size_t whole = g.headEnd + static_cast<size_t>(g.contentLength);
      size_t have = g.client->takenAhead().size();
      if (have >= whole) return true;
      want = std::min(want, whole - have);
    }
    int64_t n = g.client->receiveAhead(want);
    if (n > 0) {
      if (!g.dataSeen) {
        g.dataSeen = true;
        g.waitEnds = now + std::chrono::milliseconds(OHttpRequestStream::kRequestDeadlineMs);
      }
      if (isComplete(g)) return true;
      continue;
    }
    if (n != OSocket::kWouldBlock) return true;  // closed or failed: the handler reads what there is
    break;
  }
  if (now < g.waitEnds) return false;
  g.client->endInput();  // out of time: the handler gets what came
  return true;
}

void OHttpServer::handOver(std::shared_ptr<OClientSocket> client) {
  // Logged once the connection is known to be served: refused ones are only counted.
  log_.log(kRun, __LINE__, "- Got Socket Connection ...");
  client->releaseSpareAhead();
  ready_.push_back(std::move(client));
}

void OHttpServer::trimWhenIdle(Clock::time_point now) {
  bool busy = !gathering_.empty() || !ready_.empty() ||
              std::any_of(handlers_.begin(), handlers_.end(), [](const Handler& h) { return h.thread != nullptr; });
  if (busy) {
    idleSince_ = now;
    trimmed_ = false;
  } else if (!trimmed_ && now - idleSince_ >= std::chrono::milliseconds(kIdleTrimMs)) {
    // After a burst the freed blocks of its connections lie between live ones:
    // once nothing is going on, their pages go back to the system.
    OSystem::releaseFreeMemory();
    trimmed_ = true;
  }
}

void OHttpServer::refuse(std::shared_ptr<OClientSocket> client, const OSocketThreadFactory::Refusal& refusal,
                         Clock::time_point now) {
  if (!answerer_.offer(client, &refusal.reply)) ORefusalAnswerer::answer(*client, refusal.reply);
  lastRefusal_ = now;
  auto tally = std::find_if(refusals_.begin(), refusals_.end(),
                            [&](const RefusalTally& t) { return *t.cause == refusal.cause; });
  if (tally == refusals_.end()) tally = refusals_.insert(refusals_.end(), RefusalTally{&refusal.cause});
  ++tally->unlogged;
  logRefusals(now, false);
}

void OHttpServer::logRefusals(Clock::time_point now, bool all) {
  for (RefusalTally& tally : refusals_) {
    if (tally.unlogged == 0) continue;
    if (!all && tally.everLogged && now - tally.lastLogged < std::chrono::milliseconds(kRefusalLogMs)) continue;
    char line[256];
    std::snprintf(line, sizeof line, "Refused [%llu] connection(s): %s",
                  static_cast<unsigned long long>(tally.unlogged), tally.cause->c_str());
    log_.log(kRun, __LINE__, line, OLogKind::kFailure);
    tally.unlogged = 0;
    tally.lastLogged = now;
    tally.everLogged = true;
  }
}

void OHttpServer::accept(const OSocket& listening, Taken& taken) {
  // A batch at a time: a flood on the listener never holds up the connections being gathered.
  taken_.clear();
  bool emptied = false;
  while (taken_.size() < kAcceptBatch && gathering_.size() + taken_.size() < kMaxGathering) {
    OClientSocket::AcceptResult result = OClientSocket::AcceptResult::kFailed;
    int cause = 0;
    std::shared_ptr<OClientSocket> client = OClientSocket::accept(listening, &result, &cause);
    if (result == OClientSocket::AcceptResult::kOutOfDescriptors) {
      // Whoever keeps descriptors it can do without gives them back; the reserve serves this connection.
      ODescriptorWait::noteShortage();
      if (reserve_.release()) client = OClientSocket::accept(listening, &result, &cause);
    }
    if (result == OClientSocket::AcceptResult::kNothingPending) {
      emptied = true;
      break;
    }
    if (!client) {
      // The first of a run says why; the run's length is said when an accept succeeds again.
      if (failedAccepts_++ == 0) {
        std::string line = "- Got Invalid Socket: " + OStatus::fromErrno(cause, "accept").message();
        log_.log(kRun, __LINE__, line.c_str(), OLogKind::kFailure);
      }
      acceptPausedUntil_ = Clock::now() + std::chrono::milliseconds(kAcceptRetryMs);
      break;
    }
    if (failedAccepts_ > 1) {
      char line[128];
      std::snprintf(line, sizeof line, "- Accepting again after [%llu] failed accepts",
                    static_cast<unsigned long long>(failedAccepts_));
      log_.log(kRun, __LINE__, line, OLogKind::kFailure);
    }
    failedAccepts_ = 0;
    taken_.push_back(std::move(client));
  }
  taken.emptied = taken.emptied && emptied;
  if (taken_.empty()) return;
  taken.count += taken_.size();
  // The batch's owners are asked of the kernel together.
  takenRaw_.clear();
  for (const auto& client : taken_) takenRaw_.push_back(client.get());
  takenRefusals_.assign(taken_.size(), nullptr);
  if (factory_) factory_->refusesPeers(takenRaw_.data(), takenRaw_.size(), takenRefusals_.data());
  Clock::time_point now = Clock::now();
  // The served ones first, their handlers started: refusals of a flood that
  // came in the same batch wait for them, not they for the refusals.
  bool admitted = false;
  for (size_t i = 0; i < taken_.size(); ++i) {
    if (takenRefusals_[i] != nullptr) continue;
    admitted = true;
    Gathering g;
    g.client = std::move(taken_[i]);
    g.waitEnds = now + std::chrono::milliseconds(OSocketInputStream::kFirstDataWaitMs);
    if (!gather(g, now)) {
      gathering_.push_back(std::move(g));
    } else if (g.refusal != nullptr) {
      refuse(std::move(g.client), *g.refusal, now);
    } else {
      handOver(std::move(g.client));
    }
  }
  if (!ready_.empty()) startReady();
  for (size_t i = 0; i < taken_.size(); ++i) {
    if (takenRefusals_[i] != nullptr) refuse(std::move(taken_[i]), *takenRefusals_[i], now);
  }
  taken_.clear();
  taken.admitted = taken.admitted || admitted;
}

void OHttpServer::keepToBudget(ORealTimeBudget::Spender& spender) {
  int64_t waitMs = spender.charge();
  if (waitMs == 0) return;
  if (Clock::now() - lastRefusal_ < std::chrono::milliseconds(kRefusalsRecentMs)) {
    // The flood gets nothing more until the budget refills; a stop ends the wait.
    waitFor(waitMs);
    return;
  }
  spender.leave();
}

void OHttpServer::pauseAfterRefusals(const Taken& taken, Clock::time_point turnStart) {
  if (taken.count == 0 || taken.admitted) {
    refusalsSince_ = Clock::time_point{};
    return;
  }
  if (refusalsSince_ == Clock::time_point{}) refusalsSince_ = turnStart;
  if (!taken.emptied && Clock::now() - refusalsSince_ < std::chrono::milliseconds(kRefusalRunMs)) return;
  // A user's connection that comes meanwhile waits this long at most; a stop ends the pause.
  waitFor(kRefusalPauseMs);
  refusalsSince_ = Clock::time_point{};
}

int32_t OHttpServer::run() {
  log_.begin();
  // Without its thread the loop answers refusals itself.
  answerer_.begin();
  std::vector<const OSocket*> listening;
  if (listener_ && listener_->socket()) listening.push_back(listener_->socket().get());
  for (const auto& more : moreListeners_) {
    if (more) listening.push_back(more.get());
  }
  bool announce = true;
  ORealTimeBudget::Spender spender(&budget_);
  std::vector<OSocket::Wait> waits;
  while (!stopRequested_.load()) {
    // Taken again once descriptors are free: the next shortage finds it full.
    if (!reserve_.full()) reserve_.refill();
    startReady();
    Clock::time_point now = Clock::now();
    trimWhenIdle(now);
    logRefusals(now, false);
    bool listen = !listening.empty() && gathering_.size() < kMaxGathering && now >= acceptPausedUntil_;
    if (announce && listen) {
      log_.log(kRun, __LINE__, "Waiting for connection ...");
      announce = false;
    }
    bool budgetLeft = gatheredBytes() < kGatherBudget;
    int64_t timeout = kPollMs;
    waits.clear();
    if (listen) {
      for (const OSocket* socket : listening) waits.push_back({socket, true, false});
    }
    const size_t first = waits.size();
    for (const Gathering& g : gathering_) {
      waits.push_back({g.client.get(), budgetLeft || g.headEnd == 0, false});
      timeout = std::min(timeout, millisUntil(g.waitEnds, now));
    }
    if (!ready_.empty()) timeout = std::min<int64_t>(timeout, 10);  // the next handler to end makes room
    if (!listen && !listening.empty()) timeout = std::min(timeout, millisUntil(acceptPausedUntil_, now));
    OSocket::waitAny(waits, timeout);
    now = Clock::now();
    std::vector<bool> done(gathering_.size(), false);
    bool anyDone = false;
    for (size_t i = 0; i < done.size(); ++i) {
      Gathering& g = gathering_[i];
      if (waits[first + i].ready || now >= g.waitEnds) {
        done[i] = gather(g, now);
        anyDone = anyDone || done[i];
      }
    }
    if (anyDone) {
      size_t kept = 0;
      for (size_t i = 0; i < done.size(); ++i) {
        if (done[i]) {
          Gathering& g = gathering_[i];
          if (g.refusal != nullptr) {
            refuse(std::move(g.client), *g.refusal, now);
          } else {
            handOver(std::move(g.client));
          }
        } else {
          if (kept != i) gathering_[kept] = std::move(gathering_[i]);
          ++kept;
        }
      }
      gathering_.resize(kept);
    }
    Taken taken;
    for (size_t i = 0; i < first; ++i) {
      if (waits[i].ready) accept(*waits[i].socket, taken);
    }
    // Refused connections alone are no news for the log.
    if (taken.admitted) announce = true;
    pauseAfterRefusals(taken, now);
    keepToBudget(spender);
  }
  // No more connections: clients that come now are refused at once.
  listener_.reset();
  moreListeners_.clear();
  answerer_.end();
  logRefusals(Clock::now(), true);
  endHandlers();
  log_.stop();
  return 0;
}

void OHttpServer::endHandlers() {
  for (Handler& handler : handlers_) {
    if (!handler.thread) continue;
    handler.thread->requestStop();
    if (auto client = handler.client.lock()) client->abort();
  }
  // While the handlers end: requests still coming in, or complete but not yet
  // handed to a handler, were promised nothing. Their connections close now,
  // without waiting for what their clients still send.
  for (Gathering& g : gathering_) g.client->closeAtOnce();
  for (auto& client : ready_) client->closeAtOnce();
  gathering_.clear();
  ready_.clear();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandlerEndWaitMs);
  while (sweep() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// OHttpServer: the accept loop of the local HTTP/1.0 interface. The loop
// accepts connections and gathers each one's request (head and body) with
// poll, without a thread per connection; a complete request gets its own
// handler thread from the factory, which reads it from what was gathered
// and writes the reply. So a slow client holds a descriptor, never a
// handler, and never holds up the listener. A connection the factory refuses
// (its peer, or its head) is answered and closed at once, without a handler:
// by one fixed answerer thread while it keeps pace, else by the loop itself,
// so a flood of them costs neither threads nor the loop's time for a reply's
// delivery, nor more than a log line a second, nor more than a bounded share
// of one processor (kRealTimeSharePercent). The loop never waits on the disk
// for a log line of its own. It looks at its stop flag at least every
// kPollMs; stopping it also ends the handlers' connections.
#ifndef TOV_HTTPSERVERLIB_OHTTPSERVER_H
#define TOV_HTTPSERVERLIB_OHTTPSERVER_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/ologrelay.h"
#include "httpserverlib/orefusalanswerer.h"
#include "httpserverlib/osocketinputstream.h"
#include "httpserverlib/osocketthread.h"
#include "httpserverlib/osocketthreadfactory.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/orealtimebudget.h"
#include "platformlib/othread.h"

class OHttpServer : public OThread {
 public:
  static constexpr OString kThreadName{u"OHttpServer"};
  static constexpr int kPriority = THREAD_PRIORITY_TIME_CRITICAL;
  static constexpr unsigned kDefaultHandlerLimit = 64;
  static constexpr int64_t kPollMs = 100;
  // Pause after a failed accept, so that running out of descriptors cannot flood the log.
  static constexpr int64_t kAcceptRetryMs = 100;
  // Descriptors the loop holds for its accept when the process has none left: downloads may take every
  // other one, and a page that cannot be answered cannot see them progress.
  static constexpr int kReservedDescriptors = 4;
  // How long a stopping server waits for its handlers to end.
  static constexpr int64_t kHandlerEndWaitMs = 10000;
  // Connections whose requests are still being gathered, at most; further
  // ones wait in the listen backlog.
  static constexpr size_t kMaxGathering = 512;
  // Connections taken from one listener in one turn of the loop, at most.
  static constexpr size_t kAcceptBatch = 64;
  // Bytes gathered and not yet handled, at most; beyond it bodies wait in the kernel.
  static constexpr size_t kGatherBudget = 32u << 20;
  // A request of more bytes than this is large: at most kLargeHandlers of
  // them are handled at once, and free memory is handed back after each.
  static constexpr size_t kLargeRequest = 64u << 10;
  static constexpr unsigned kLargeHandlers = 4;
  // Free memory goes back to the system once the server has been idle this long.
  static constexpr int64_t kIdleTrimMs = 1000;
  // Refusals of one cause are logged at most once in this long.
  static constexpr int64_t kRefusalLogMs = 1000;
  // The loop's pause after turns of refusals alone: once it has emptied the
  // backlog, or after kRefusalRunMs of them without a pause. At the real-time
  // class a flood then keeps it on its processor at most about two thirds of
  // the time, and the normal threads queued there (the user's client, the
  // network's deferred work) get their turn within a few ms.
  static constexpr int64_t kRefusalPauseMs = 1;
  static constexpr int64_t kRefusalRunMs = 2;
  // The accept loop and the refusal answerer, real-time where root, take at
  // most this share of one processor in all (at most kRealTimeBurstUs of it
  // at once): past it, the loop waits for the budget to refill while it has
  // refused connections in the last kRefusalsRecentMs (a flood goes on; a
  // wait of a few ms at the real-time class is sooner over than a turn at
  // the normal class on a busy machine), and otherwise goes on at the normal
  // class (the user's own requests, however many). A flood of refused
  // connections then costs the user's programs no more than that: a fifth,
  // so that with the loop's turns at the normal class the two stay under a
  // quarter of one processor.
  static constexpr int kRealTimeSharePercent = 20;
  static constexpr int64_t kRealTimeBurstUs = 1000;
  static constexpr int64_t kRefusalsRecentMs = 1000;
  // The listen backlog of the server's sockets. At its share the loop refuses
  // some 8,000 connections a second; a flood that comes faster fills the
  // backlog, and a user's connection waits behind at most this many of the
  // flood's (some 30 ms), where the system's largest backlog (4096) held it
  // half a second. A flooder whose connection finds it full waits a second
  // for its next try.
  static constexpr int kListenBacklog = 256;

  // listener: a stream over a socket already bound and listening on port.
  OHttpServer(int32_t port, std::unique_ptr<OSocketInputStream> listener,
              std::unique_ptr<OSocketThreadFactory> factory);
  // Stops the loop first; handlers still running then are left to end on their
  // own (their connections are ended), kept for joinOutlivingHandlers.
  ~OHttpServer() override;
  // Waits for every handler that outlived its server: the process's clean-up
  // calls it before it closes what handlers use.
  static void joinOutlivingHandlers();

  int32_t getPort() const { return port_; }
  // One more listening socket served by the same loop (the same port on
  // another address). Before start().
  void addListener(std::unique_ptr<OSocket> socket) { moreListeners_.push_back(std::move(socket)); }
  // At most this many handlers at once (at least 1); further complete
  // requests wait for one to end. Set before start().
  void setHandlerLimit(unsigned limit) { handlerLimit_ = limit == 0 ? 1 : limit; }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override = 0;

 private:
  using Clock = std::chrono::steady_clock;
  struct Handler {
    std::unique_ptr<OSocketThread> thread;
    std::weak_ptr<OClientSocket> client;  // to end its connection when the server stops
    bool large = false;
  };
  // A connection whose request is still coming in.
  struct Gathering {
    std::shared_ptr<OClientSocket> client;
    Clock::time_point waitEnds;  // the first-data wait, then the request's deadline
    bool dataSeen = false;
    size_t scanned = 0;    // bytes of the head already looked at
    size_t lines = 0;      // head lines seen
    size_t headEnd = 0;    // 0 while the head is incomplete
    int64_t contentLength = -1;
    bool toClose = false;  // a body without a length runs to the client's close
    bool bodyAsked = false;  // the factory was asked whether the body is wanted
    const OSocketThreadFactory::Refusal* refusal = nullptr;  // the head was refused
  };
  struct RefusalTally {
    const std::string* cause;
    uint64_t unlogged = 0;
    Clock::time_point lastLogged{};
    bool everLogged = false;
  };

  // Joins and releases handlers that have ended; answers how many still run.
  unsigned sweep();
  void startHandler(std::shared_ptr<OClientSocket> client, bool large);
  // Starts handlers for complete requests while there is room.
  void startReady();
  struct Taken {
    size_t count = 0;       // connections taken
    bool admitted = false;  // one of them is served
    bool emptied = true;    // the backlog was emptied
  };
  // Takes what is waiting on one listener (a batch at most), adding to taken.
  void accept(const OSocket& listening, Taken& taken);
  // After a turn: pauses when it was one of refusals alone (see kRefusalPauseMs).
  void pauseAfterRefusals(const Taken& taken, Clock::time_point turnStart);
  // After a turn: charges it to the real-time budget; once that is spent,
  // waits for it while refusals are recent, else leaves the real-time class.
  void keepToBudget(ORealTimeBudget::Spender& spender);
  // Has a refused connection answered and closed at once (by the answerer, or
  // here when it is full), and counts it.
  void refuse(std::shared_ptr<OClientSocket> client, const OSocketThreadFactory::Refusal& refusal,
              Clock::time_point now);
  // Logs the counts of causes whose last line is at least kRefusalLogMs old (all: every count left).
  void logRefusals(Clock::time_point now, bool all);
  // A complete request (or one that will get no more bytes) waits for its handler.
  void handOver(std::shared_ptr<OClientSocket> client);
  void trimWhenIdle(Clock::time_point now);
  // Takes what the connection sent; true when its request is complete, or
  // when nothing more will be read from it.
  bool gather(Gathering& g, Clock::time_point now);
  // A request whose body is refused (the factory's wantsBodyOf) is complete
  // at its head's end.
  bool isComplete(Gathering& g);
  size_t gatheredBytes() const;
  void endHandlers();

  int32_t port_;
  std::unique_ptr<OSocketInputStream> listener_;
  std::vector<std::unique_ptr<OSocket>> moreListeners_;
  std::vector<RefusalTally> refusals_;
  std::unique_ptr<OSocketThreadFactory> factory_;
  std::vector<Handler> handlers_;
  std::vector<Gathering> gathering_;
  std::deque<std::shared_ptr<OClientSocket>> ready_;
  // One accept batch: the connections, and the refusals of their peers.
  std::vector<std::shared_ptr<OClientSocket>> taken_;
  std::vector<OClientSocket*> takenRaw_;
  std::vector<const OSocketThreadFactory::Refusal*> takenRefusals_;
  unsigned handlerLimit_ = kDefaultHandlerLimit;
  Clock::time_point acceptPausedUntil_{};
  ODescriptorWait::Reserve reserve_{kReservedDescriptors};
  uint64_t failedAccepts_ = 0;  // in a row, since the last logged one
  Clock::time_point idleSince_{};
  Clock::time_point refusalsSince_{};  // start of the turns of refusals alone since the last pause
  Clock::time_point lastRefusal_{};
  bool trimmed_ = true;
  OOwnedThread<OLogRelay> log_;
  ORealTimeBudget budget_{kRealTimeSharePercent, kRealTimeBurstUs};
  // After factory_: it ends before the refusals' replies go; after budget_, which it spends.
  OOwnedThread<ORefusalAnswerer> answerer_{&budget_};
};

#endif  // TOV_HTTPSERVERLIB_OHTTPSERVER_H

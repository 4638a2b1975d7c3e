// ORefusalAnswerer: answers and closes the connections the accept loop
// refused, from a thread of its own, so that the loop's turn to the next
// connection in the backlog does not wait for each reply's delivery and
// close. At most kCapacity connections wait for it; beyond that, or without
// its thread, the loop answers them itself: a flood grows neither memory nor
// descriptors, and nothing is queued without bound.
#ifndef TOV_HTTPSERVERLIB_OREFUSALANSWERER_H
#define TOV_HTTPSERVERLIB_OREFUSALANSWERER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "httpserverlib/oclientsocket.h"
#include "platformlib/orealtimebudget.h"
#include "platformlib/othread.h"

class ORefusalAnswerer : public OThread {
 public:
  static constexpr OString kThreadName{u"ORefusals"};
  static constexpr size_t kCapacity = 128;
  static constexpr int64_t kIdleWaitMs = 100;
  // While refusals keep coming the thread looks for more every kNapMs on its
  // own, unwoken: a wake from the accept loop for each would let the woken
  // thread take the loop's processor from it, and the loop would fall behind
  // the backlog. After kBusyMs without one it sleeps until an offer wakes it.
  static constexpr int64_t kNapMs = 1;
  static constexpr int64_t kBusyMs = 50;
  // After this long answering without a nap it naps (kNapMs) all the same.
  static constexpr int64_t kBusyRunMs = 2;

  // As high as the accept loop's: it must keep pace with it. Its real-time
  // processor time comes out of budget (none: not held back), which it
  // shares with the loop and which must outlive the thread.
  explicit ORefusalAnswerer(ORealTimeBudget* budget = nullptr, int priority = THREAD_PRIORITY_TIME_CRITICAL)
      : OThread(kThreadName, priority), budget_(budget) {}

  // Sends the whole reply if the send buffer takes it at once and closes the
  // connection at once: nothing waits for a client that does not read.
  static void answer(OClientSocket& client, const std::string& reply);

  // Starts the thread; false when it cannot run (offers are then refused).
  bool begin();
  // Takes a refused connection from client, with its reply (which must
  // outlive the thread); false, leaving client as it was, when kCapacity are
  // waiting or the thread does not run: the caller answers it.
  bool offer(std::shared_ptr<OClientSocket>& client, const std::string* reply);
  // Ends the thread; whatever still waits is answered before it returns.
  void end();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  struct Waiting {
    std::shared_ptr<OClientSocket> client;
    const std::string* reply;
  };
  // Answers every waiting connection; false when none waited.
  bool answerWaiting();

  ORealTimeBudget* budget_;
  std::mutex lock_;
  std::vector<Waiting> waiting_;
  bool taking_ = false;  // offers are taken: the thread runs
  bool asleep_ = false;  // the thread waits for a wake (not a nap)
};

#endif  // TOV_HTTPSERVERLIB_OREFUSALANSWERER_H

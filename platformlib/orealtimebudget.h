// ORealTimeBudget: a share of one processor that threads of the real-time
// class spend together, refilled as time passes (a token bucket of processor
// time). A real-time thread keeps every normal thread of its processor
// waiting while it runs, however much work comes to it (a flood of
// connections from another account): with a budget the threads that share it
// take at most their share of a processor in all, and the user's programs
// keep the rest.
#ifndef TOV_PLATFORMLIB_OREALTIMEBUDGET_H
#define TOV_PLATFORMLIB_OREALTIMEBUDGET_H

#include <chrono>
#include <cstdint>
#include <mutex>

class ORealTimeBudget {
 public:
  // sharePercent of one processor over time; at most burstUs of it at once.
  ORealTimeBudget(int sharePercent, int64_t burstUs);

  // One thread's spending: made and used on that thread alone. Without a
  // budget, or for a thread that is not in the real-time class when it makes
  // its spender (the account may not take the class), nothing is spent and
  // nothing held back.
  class Spender {
   public:
    explicit Spender(ORealTimeBudget* budget);
    // Charges the processor time the thread used since its last charge while
    // it was real-time. Answers 0 while budget is left (a thread that had
    // left the class is back in it); else the ms until it has refilled, the
    // thread's class as it was.
    int64_t charge();
    // Leaves the real-time class for the normal one until a charge finds budget again.
    void leave();
    bool isRealTime() const { return realTime_; }

   private:
    ORealTimeBudget* budget_;
    bool active_;
    bool realTime_;
    int64_t lastNs_;
  };

  // The processor time the calling thread has used, in ns.
  static int64_t threadProcessorNs();

 private:
  using Clock = std::chrono::steady_clock;
  // Takes usedNs from the budget; answers the ns still missing (0: some is left).
  int64_t spend(int64_t usedNs);

  const int sharePercent_;
  const int64_t burstNs_;
  std::mutex lock_;
  int64_t creditNs_;
  Clock::time_point refilled_;
};

#endif  // TOV_PLATFORMLIB_OREALTIMEBUDGET_H

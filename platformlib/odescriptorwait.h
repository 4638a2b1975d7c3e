// ODescriptorWait: a file call made again while the process (or the system)
// has no descriptor left. Other files close within moments, so the shortage
// is waited out, 50 ms at first and twice as long each time up to 1 s, instead
// of failing the file; the caller's pause ends the wait when it stops. Any
// other failure is the answer at once.
#ifndef TOV_PLATFORMLIB_ODESCRIPTORWAIT_H
#define TOV_PLATFORMLIB_ODESCRIPTORWAIT_H

#include <cstdint>
#include <functional>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

class ODescriptorWait {
 public:
  static constexpr int64_t kFirstPauseMs = 50;
  static constexpr int64_t kLongestPauseMs = 1000;

  // Waits up to ms (a wake may end it sooner); false when the caller is
  // stopping, which ends the wait with the last answer.
  using Pause = std::function<bool(int64_t ms)>;

  // call, again while it fails for want of a descriptor, until it gets one or
  // pause answers false; its last answer. The first shortage is logged with
  // what is being opened.
  static OStatus retry(const std::function<OStatus()>& call, const Pause& pause, const OString& what);

  // A pause for callers that have no stop of their own: sleeps, and answers
  // false once totalMs have gone by since it was made.
  static Pause within(int64_t totalMs);

  // Whether count descriptors can be had at once now: opens them and closes
  // them again. The open's failure when the process or the system has too
  // few left (EMFILE, ENFILE); success otherwise. Asked after a library call
  // that failed without saying why (a resolver or a TLS trust store that
  // could not be loaded), to tell a shortage from a real failure.
  static OStatus probe(int count = 1);

  // Descriptors that bulk work (a download's files and connections) leaves
  // to the rest of the process: the local interface's connections and what
  // serving them opens.
  static constexpr int kLeftForOthers = 4;
  // For this long after the last shortage met, bulk work leaves descriptors to others.
  static constexpr int64_t kRoomWatchMs = 60000;
  // Within kRoomWatchMs of the last shortage met, a shortage when taking
  // count more descriptors now would leave fewer than leftForOthers() free;
  // success otherwise. Bulk work asks it before each open, inside retry(),
  // so that it waits as for a shortage.
  static OStatus roomFor(int count);
  static int leftForOthers();
  // Tests that take every descriptor but one set 0, to reach the waits of
  // the opens themselves (another thread may take the last ones between the
  // question and the open).
  static void setLeftForOthers(int count);

  // Shortages met so far by this process (each failed try of retry() and
  // each accept that found no descriptor). Holders of descriptors they can
  // do without, such as connections kept alive for a next request, compare
  // it with the count they last saw and give them back when it has moved:
  // otherwise threads that each wait for a descriptor while others keep idle
  // ones wait for ever.
  static uint64_t shortages();
  static void noteShortage();

  // Holds count descriptors that no other open can take, for a caller that
  // must still get one when the process has none left (a listener's accept):
  // it gives them back just before its own open and takes them again later.
  class Reserve {
   public:
    explicit Reserve(int count) : count_(count) {}
    ~Reserve() { release(); }
    Reserve(const Reserve&) = delete;
    Reserve& operator=(const Reserve&) = delete;
    // Takes what is missing of the count while descriptors can be had; whether all are held.
    bool refill();
    // Gives back every descriptor held; whether any was.
    bool release();
    bool full() const { return static_cast<int>(held_.size()) == count_; }

   private:
    const int count_;
    std::vector<int> held_;
  };
};

#endif  // TOV_PLATFORMLIB_ODESCRIPTORWAIT_H

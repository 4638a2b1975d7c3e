// ODescriptorWait: a file call made again while the process (or the system)
// has no descriptor left. Other files close within moments, so the shortage
// is waited out, 50 ms at first and twice as long each time up to 1 s, instead
// of failing the file; the caller's pause ends the wait when it stops. Any
// other failure is the answer at once.
#ifndef TOV_PLATFORMLIB_ODESCRIPTORWAIT_H
#define TOV_PLATFORMLIB_ODESCRIPTORWAIT_H

#include <cstdint>
#include <functional>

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
};

#endif  // TOV_PLATFORMLIB_ODESCRIPTORWAIT_H

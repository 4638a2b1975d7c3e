// OMutex: a named machine-wide marker of a running instance: a shared flock
// on $TOV_ROOT/var/lib/tov-platform/locks/<name>, held until release or death.
// Existence testers take turns on an exclusive flock of the locks folder. Locks
// and their folder are this account's alone (0600 in 0700): other accounts can
// neither hold nor test them, and learn of a running service from its port or
// its status file. Every wait on a lock is bounded; a time-out reads as held.
#ifndef TOV_PLATFORMLIB_OMUTEX_H
#define TOV_PLATFORMLIB_OMUTEX_H

#include <memory>

#include "corelib/ostring.h"

class OMutex {
 public:
  static std::unique_ptr<OMutex> create(const OString* name);
  // True when some process of this account holds a mutex of that name, or the test timed out.
  static bool doesExist(const OString* name);
  void release();
  ~OMutex();

 private:
  explicit OMutex(int fd) : fd_(fd) {}
  int fd_;
};

#endif  // TOV_PLATFORMLIB_OMUTEX_H

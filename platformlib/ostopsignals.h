// OStopSignals: SIGTERM and SIGINT (and SIGPWR, the system's shutdown) as a
// request to stop in order, for the modes that serve until told to stop.
#ifndef TOV_PLATFORMLIB_OSTOPSIGNALS_H
#define TOV_PLATFORMLIB_OSTOPSIGNALS_H

class OStopSignals {
 public:
  // Replaces the handlers of those signals; later signals are only noted.
  static void install();
  // Waits until a stop signal arrives or timeoutMs passes (negative: no limit).
  // Returns the signal, or 0 on time-out.
  static int wait(int timeoutMs);
  // Sends the stop to this process (tests, and code that wants the same path).
  static void raiseStop();
  // Readable while a stop signal waits to be taken by wait(0), for a poll
  // loop that has other things to watch; -1 before install.
  static int descriptor();
};

#endif  // TOV_PLATFORMLIB_OSTOPSIGNALS_H

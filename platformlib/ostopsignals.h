// OStopSignals: the signals of the modes that serve until told to stop.
// SIGTERM, SIGINT, SIGHUP and SIGQUIT (and SIGPWR, the system's shutdown)
// ask for the orderly stop; SIGUSR1, SIGUSR2, SIGALRM and SIGVTALRM are only
// noted; SIGXFSZ is ignored, so a write past the file-size limit fails with
// its cause instead of ending the process. Every signal taken is logged by
// name (the log and the event log) on the thread that takes it.
#ifndef TOV_PLATFORMLIB_OSTOPSIGNALS_H
#define TOV_PLATFORMLIB_OSTOPSIGNALS_H

class OStopSignals {
 public:
  // Replaces the handlers of those signals; later signals are only noted.
  static void install();
  // Waits until a stop signal arrives or timeoutMs passes (negative: no limit).
  // Returns the stop signal, or 0 on time-out; the signals that are only noted
  // are logged on the way and do not end the wait.
  static int wait(int timeoutMs);
  // Sends the stop to this process (tests, and code that wants the same path).
  static void raiseStop();
  // Readable while a signal waits to be taken by wait(0), for a poll loop
  // that has other things to watch; -1 before install.
  static int descriptor();
};

#endif  // TOV_PLATFORMLIB_OSTOPSIGNALS_H

// OFaultGuard: turns fatal signals into crash reports. A thread that runs
// under guard() leaves a fault through a jump back to its guard (and an
// exception through a catch there) and ends while the process lives on; a fault anywhere else is reported and then
// re-raised with its default action, so the exit status tells the truth.
#ifndef TOV_PLATFORMLIB_OFAULTGUARD_H
#define TOV_PLATFORMLIB_OFAULTGUARD_H

#include <signal.h>

#include <cstdint>

class OFaultGuard {
 public:
  // Windows exception codes used in crash reports.
  static constexpr uint32_t ACCESS_VIOLATION = 0xC0000005;
  static constexpr uint32_t INTEGER_DIVIDE_BY_ZERO = 0xC0000094;
  static constexpr uint32_t FLOAT_INVALID = 0xC0000090;
  static constexpr uint32_t ILLEGAL_INSTRUCTION = 0xC000001D;
  static constexpr uint32_t STACK_OVERFLOW = 0xC00000FD;
  // A C++ exception that left a guarded body.
  static constexpr uint32_t CPP_EXCEPTION = 0xE06D7363;

  // Called from the signal handler: must be async-signal-safe.
  // threadName is null outside a guarded thread.
  using Reporter = void (*)(const char* threadName, uint32_t code, const siginfo_t* info, const void* ucontext);

  // Sets the reporter for faults (installed by the crash-report layer).
  static void setReporter(Reporter reporter);
  // Installs the handlers for SIGSEGV, SIGBUS, SIGFPE and SIGILL once per process
  // and an alternate stack for the calling thread.
  static void installProcessHandlers();
  // Gives the calling thread an alternate signal stack.
  static void prepareThread();
  // Takes the calling thread's alternate stack away again (its last act).
  static void releaseThread();

  // Runs body(arg) on the calling thread; returns true when it returned
  // normally, false when a fault or an exception ended it (the report is
  // written by then).
  static bool guard(const char* threadName, void (*body)(void*), void* arg);

  // The Windows code for a signal.
  static uint32_t codeFor(int signal, const siginfo_t* info, bool stackOverflow);
};

#endif  // TOV_PLATFORMLIB_OFAULTGUARD_H

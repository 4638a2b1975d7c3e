// OSystemReport: crash reports in the "crash" log, and event-log entries.
// The report writer runs inside signal handlers, so it allocates nothing and
// takes no locks: it formats into a stack buffer and appends to the file.
#ifndef TOV_DEBUGLIB_OSYSTEMREPORT_H
#define TOV_DEBUGLIB_OSYSTEMREPORT_H

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "platformlib/oeventlog.h"

class OSystemReport {
 public:
  // Process-wide handlers: faults, SIGABRT, SIGINT/SIGTERM, terminate, pure
  // calls and allocation failure. Call once from the main thread at start.
  static void installHandlers();

  // One line in the "crash" log under "OSystemReport::log" line 33; '%' is not interpreted.
  static void log(const OString* text);
  template <typename... Args>
  static void logFormat(const OString* format, const Args&... args) {
    auto text = OString::format(format, args...);
    if (text) log(text.get());
  }

  // Writes a whole report for a fault. threadName null: outside any guarded
  // thread (the first line names the signal). Async-signal-safe. Returns 1.
  static int reportThreadException(const char* threadName, uint32_t exceptionCode, const siginfo_t* info,
                                   const void* ucontext);
  // Writes the report body for the caller's own state (no exception).
  static void logException(const char* firstLine);
  // "0x<address>\t<symbol>+0x<offset> at <file>(<line>)", as far as known.
  static std::unique_ptr<OString> describeAddress(uintptr_t address);

  template <typename... Args>
  static void logEvent(uint16_t eventType, const OString* format, const Args&... args) {
    if (format == nullptr) return;
    auto text = OString::format(format, args...);
    if (!text) return;
    OEventLog::report(OEventLog::source(), eventType, OEventLog::source(), *text);
  }
  template <typename... Args>
  static void logEvent(uint16_t eventType, const char* format, const Args&... args) {
    if (format == nullptr) return;
    OString f(format);
    logEvent(eventType, &f, args...);
  }

  // Symbol lookup and the fault reporter; runs before main in every program.
  static void prepare();

  // Where reports go: the log folder and whether names are dated (set with the logs).
  static void setCrashLogFolder(const OString& folder, bool daily);

  // The size of the allocation this thread is making, for the report of one
  // that fails; the program's operator new keeps it (see autoregister/).
  using SizeSource = size_t (*)();
  static void setRequestedSizeSource(SizeSource source);
};

#endif  // TOV_DEBUGLIB_OSYSTEMREPORT_H

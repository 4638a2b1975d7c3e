// OLogger: the log call every component uses. Lines are formatted here; the
// files behind the log names belong to the file back end in debuglib, which
// registers itself, so the lower libraries can log without depending on it.
#ifndef TOV_CORELIB_OLOGGER_H
#define TOV_CORELIB_OLOGGER_H

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "ostring.h"

// What a line reports. A log file's day ends at its size limit; routine
// lines stop at three quarters of it, so that a flood of them (a page's
// requests) leaves the last quarter to the lines that report a failure or a
// refusal.
enum class OLogKind { kRoutine, kFailure };

// Where finished lines go. One per process.
class OLogBackend {
 public:
  virtual ~OLogBackend() = default;
  // logName null: the log created first; dropped when there is none.
  virtual void writeLine(const OString* logName, const OString& line) = 0;
  // A line of the given kind; a back end without a limit writes every kind alike.
  virtual void writeKind(const OString* logName, const OString& line, OLogKind kind) {
    (void)kind;
    writeLine(logName, line);
  }
  // Lines whose writer must not wait on the disk: they go out with the next
  // flush of their log, whoever makes it; flushQueued() makes one if none came.
  virtual void queueLine(const OString* logName, const OString& line, OLogKind kind = OLogKind::kRoutine) {
    writeKind(logName, line, kind);
  }
  virtual void flushQueued(const OString* logName) { (void)logName; }
};

class OLogger {
 public:
  template <typename... Args>
  static void log(const OString* logName, const char* sourceFile, std::string_view function, int line,
                  const OString* format, const Args&... args) {
    logAs(OLogKind::kRoutine, logName, sourceFile, function, line, format, args...);
  }
  template <typename... Args>
  static void log(const OString* logName, const char* sourceFile, std::string_view function, int line,
                  const char* format, const Args&... args) {
    logAs(OLogKind::kRoutine, logName, sourceFile, function, line, format, args...);
  }
  template <typename... Args>
  static void logAs(OLogKind kind, const OString* logName, const char* sourceFile, std::string_view function,
                    int line, const OString* format, const Args&... args) {
    (void)sourceFile;
    if (format == nullptr) return;
    auto message = OString::format(format, args...);
    write(logName, function, line, message.get(), kind);
  }
  template <typename... Args>
  static void logAs(OLogKind kind, const OString* logName, const char* sourceFile, std::string_view function,
                    int line, const char* format, const Args&... args) {
    if (format == nullptr) return;
    OString f(format);
    logAs(kind, logName, sourceFile, function, line, &f, args...);
  }

  // Builds "[time - 'function:line] message" + CRLF and hands it to the back end.
  static void write(const OString* logName, std::string_view function, int line, const OString* message,
                    OLogKind kind = OLogKind::kRoutine);
  // Lines that belong together (a request's head): one call, each message its
  // own line, all handed over at once, so they share one disk flush and stay
  // whole and in order among other writers' lines.
  static void writeLines(const OString* logName, std::string_view function, int line,
                         const std::vector<OString>& messages, OLogKind kind = OLogKind::kRoutine);
  // The line write() would hand over, stamped now, for a caller that hands it over later.
  // Every line passes here: its message, whoever composed it, shows no
  // secret of a URL, no control character, and at most OLogText::kMaxLine
  // units before "... [N bytes]".
  static std::unique_ptr<OString> formatLine(std::string_view function, int line, const OString* message);

  // "%d-%2d-%d %2d:%2d:%2d" of the given UTC seconds.
  static std::unique_ptr<OString> timeStamp(int64_t utcSeconds);

  // The clock lines are stamped with and days are counted by (UTC seconds).
  // Settable so tests can cross midnight without waiting for it.
  static int64_t now();
  static void setClock(std::function<int64_t()> clock);

  static void setBackend(OLogBackend* backend);
  static OLogBackend* backend();

  // Implemented by the file back end (debuglib).
  static void initialise(const OString* folder, bool daily);
  static void shutdown();

  // "Class::method" out of __PRETTY_FUNCTION__, so call sites need not repeat it.
  static std::string_view qualifiedName(std::string_view prettyFunction);
};

// OLOG(logName, format, args...): logName is a const OString* or nullptr (default log).
#define OLOG(logName, ...) \
  ::OLogger::log((logName), __FILE__, ::OLogger::qualifiedName(__PRETTY_FUNCTION__), __LINE__, __VA_ARGS__)
// OLOG_AT: the same with an explicit operation name.
#define OLOG_AT(logName, function, ...) ::OLogger::log((logName), __FILE__, (function), __LINE__, __VA_ARGS__)
// The same for a line that reports a failure or a refusal (OLogKind::kFailure).
#define OLOG_FAILURE(logName, ...)                                                                          \
  ::OLogger::logAs(::OLogKind::kFailure, (logName), __FILE__, ::OLogger::qualifiedName(__PRETTY_FUNCTION__), \
                   __LINE__, __VA_ARGS__)
#define OLOG_FAILURE_AT(logName, function, ...) \
  ::OLogger::logAs(::OLogKind::kFailure, (logName), __FILE__, (function), __LINE__, __VA_ARGS__)

#endif  // TOV_CORELIB_OLOGGER_H

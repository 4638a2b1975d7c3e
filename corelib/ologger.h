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

// Where finished lines go. One per process.
class OLogBackend {
 public:
  virtual ~OLogBackend() = default;
  // logName null: the log created first; dropped when there is none.
  virtual void writeLine(const OString* logName, const OString& line) = 0;
  // Lines whose writer must not wait on the disk: they go out with the next
  // flush of their log, whoever makes it; flushQueued() makes one if none came.
  virtual void queueLine(const OString* logName, const OString& line) { writeLine(logName, line); }
  virtual void flushQueued(const OString* logName) { (void)logName; }
};

class OLogger {
 public:
  template <typename... Args>
  static void log(const OString* logName, const char* sourceFile, std::string_view function, int line,
                  const OString* format, const Args&... args) {
    (void)sourceFile;
    if (format == nullptr) return;
    auto message = OString::format(format, args...);
    write(logName, function, line, message.get());
  }
  template <typename... Args>
  static void log(const OString* logName, const char* sourceFile, std::string_view function, int line,
                  const char* format, const Args&... args) {
    if (format == nullptr) return;
    OString f(format);
    log(logName, sourceFile, function, line, &f, args...);
  }

  // Builds "[time - 'function:line] message" + CRLF and hands it to the back end.
  static void write(const OString* logName, std::string_view function, int line, const OString* message);
  // Lines that belong together (a request's head): one call, each message its
  // own line, all handed over at once, so they share one disk flush and stay
  // whole and in order among other writers' lines.
  static void writeLines(const OString* logName, std::string_view function, int line,
                         const std::vector<OString>& messages);
  // The line write() would hand over, stamped now, for a caller that hands it over later.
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

#endif  // TOV_CORELIB_OLOGGER_H

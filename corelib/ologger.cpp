#include "corelib/ologger.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "corelib/ologtext.h"

namespace {

std::atomic<OLogBackend*> gBackend{nullptr};
// Held shared while a line is handed to the back end, so a back end that is
// replaced (a test's capture going out of scope) is never called afterwards.
std::shared_mutex& backendUse() {
  static auto* use = new std::shared_mutex;  // never freed: threads may log during exit
  return *use;
}

// The clock is replaced only by tests, before threads log; a mutex keeps the
// swap safe anyway. Leaked on purpose: threads may log while the process exits.
std::mutex& clockLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::function<int64_t()>& clockFunction() {
  static auto* clock = new std::function<int64_t()>;
  return *clock;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

int64_t OLogger::now() {
  {
    std::lock_guard<std::mutex> guard(clockLock());
    if (clockFunction()) return clockFunction()();
  }
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void OLogger::setClock(std::function<int64_t()> clock) {
  std::lock_guard<std::mutex> guard(clockLock());
  clockFunction() = std::move(clock);
}

void OLogger::setBackend(OLogBackend* backend) {
  std::unique_lock<std::shared_mutex> exclusive(backendUse());
  gBackend.store(backend);
}

OLogBackend* OLogger::backend() { return gBackend.load(); }

std::unique_ptr<OString> OLogger::timeStamp(int64_t utcSeconds) {
  int64_t days = utcSeconds >= 0 ? utcSeconds / 86400 : (utcSeconds - 86399) / 86400;
  int64_t secs = utcSeconds - days * 86400;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  static constexpr OString kFormat{u"%d-%2d-%d %2d:%2d:%2d"};
  return OString::format(&kFormat, year, month, day, secs / 3600, (secs / 60) % 60, secs % 60);
}

void OLogger::write(const OString* logName, std::string_view function, int line, const OString* message,
                    OLogKind kind) {
  if (message == nullptr) return;
  if (gBackend.load() == nullptr) return;
  auto text = formatLine(function, line, message);
  std::shared_lock<std::shared_mutex> use(backendUse());
  OLogBackend* sink = gBackend.load();
  if (sink != nullptr) sink->writeKind(logName, *text, kind);
}

void OLogger::writeLines(const OString* logName, std::string_view function, int line,
                         const std::vector<OString>& messages, OLogKind kind) {
  if (messages.empty() || gBackend.load() == nullptr) return;
  OString text;
  for (const OString& message : messages) text.append(formatLine(function, line, &message).get());
  std::shared_lock<std::shared_mutex> use(backendUse());
  OLogBackend* sink = gBackend.load();
  if (sink != nullptr) sink->writeKind(logName, text, kind);
}

std::unique_ptr<OString> OLogger::formatLine(std::string_view function, int line, const OString* message) {
  auto stamp = timeStamp(now());
  static constexpr OString kLine{u"[%S - '%S:%D] %S"};
  static constexpr OString kCrLf{u"\r\n"};
  OString fn{function};
  OString shown;
  if (message != nullptr) {
    // What a message carries from outside neither shows a secret of a URL nor
    // starts a line of its own; the line's own ending is kept. Cut last, so
    // no cut can leave part of a secret where the redaction no longer sees it.
    OString body = message->endsWith(&kCrLf) ? message->substringInto(0, static_cast<int>(message->length()) - 2)
                                             : *message;
    shown = OLogText::clip(OLogText::escapeControls(OLogText::redactUrls(body)), OLogText::kMaxLine);
  }
  auto text = OString::format(&kLine, stamp, fn, line, &shown);
  text->append(&kCrLf);
  return text;
}

std::string_view OLogger::qualifiedName(std::string_view pretty) {
  // "ret ns::Class::method(args) const" -> "ns::Class::method"
  size_t paren = std::string_view::npos;
  int depth = 0;
  for (size_t i = 0; i < pretty.size(); ++i) {
    char c = pretty[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      paren = i;
      break;
    }
  }
  if (paren == std::string_view::npos) return pretty;
  size_t start = paren;
  depth = 0;
  while (start > 0) {
    char c = pretty[start - 1];
    if (c == '>') ++depth;
    else if (c == '<') --depth;
    else if (c == ' ' && depth == 0) break;
    --start;
  }
  std::string_view name = pretty.substr(start, paren - start);
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  return name;
}

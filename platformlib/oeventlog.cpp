/*
 * Writes event-log entries. Each report() turns line breaks in the message into spaces, formats
 * one tab-separated line (time stamp, source, type word, first string, message) and appends it to
 * the state folder's log file. When /dev/log exists, it also sends the message to syslog with the
 * source as ident. The process's default source is an atomic pointer that setSource swaps, and a
 * null pointer restores EVENT_SOURCE.
 */
#include "platformlib/oeventlog.h"

#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <mutex>

#include "corelib/ologger.h"
#include "platformlib/ofileoutputstream.h"
#include "platformlib/oplatformpaths.h"

namespace {

const char* typeWord(uint16_t type) {
  switch (type) {
    case OEventLog::EVENTLOG_ERROR_TYPE: return "Error";
    case OEventLog::EVENTLOG_WARNING_TYPE: return "Warning";
    default: return "Information";
  }
}

// Atomic so that source() can be read on one thread while another thread sets it.
std::atomic<const OString*> gSource{&EVENT_SOURCE};

int syslogLevel(uint16_t type) {
  switch (type) {
    case OEventLog::EVENTLOG_ERROR_TYPE: return LOG_ERR;
    case OEventLog::EVENTLOG_WARNING_TYPE: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

}  // namespace

void OEventLog::setSource(const OString* source) { gSource.store(source != nullptr ? source : &EVENT_SOURCE); }

const OString& OEventLog::source() { return *gSource.load(); }

std::string OEventLog::path() { return OPlatformPaths::platformState() + "/eventlog.log"; }

bool OEventLog::report(const OString& source, uint16_t eventType, const OString& first, const OString& second) {
  // Control characters would let an entry forge further lines.
  OString text(second);
  // Each CR and LF becomes a space, so "a\r\nb" turns into "a  b" and the entry stays on one line.
  for (char16_t bad : {u'\r', u'\n'}) {
    OString from(&bad, 1), to(u" ");
    text.replaceAll(&from, &to);
  }
  auto stamp = OLogger::timeStamp(OLogger::now());
  auto line = OString::format("%s\t%s\t%s\t%s\t%s\n", stamp, source, typeWord(eventType), first, text);
  // The folder is made before the open, so the first entry on a fresh machine has somewhere to go.
  OPlatformPaths::ensureFolder(OPlatformPaths::platformState());
  OString file(path());
  auto out = OFileOutputStream::openForAppend(&file, false);
  // The return value reflects only the file write; the syslog outcome is not checked.
  bool written = out && out->writeNarrow(line.get());

  struct stat st;
  if (stat("/dev/log", &st) == 0) {
    static std::mutex syslogLock;  // openlog keeps the ident pointer
    std::lock_guard<std::mutex> guard(syslogLock);
    std::string ident = source.narrow();
    // openlog and closelog around each message let the ident follow this call's source. The lock
    // stops another thread from changing the ident between this openlog and syslog.
    openlog(ident.c_str(), LOG_PID, LOG_DAEMON);
    syslog(syslogLevel(eventType), "%s", text.narrow().c_str());
    closelog();
  }
  return written;
}

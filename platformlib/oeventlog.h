// OEventLog: the machine's event log: one line appended to
// $TOV_ROOT/var/lib/tov-platform/eventlog.log, and to syslog when /dev/log exists.
#ifndef TOV_PLATFORMLIB_OEVENTLOG_H
#define TOV_PLATFORMLIB_OEVENTLOG_H

#include <cstdint>

#include "corelib/ostring.h"

// The event source of a program that names none of its own.
inline constexpr OString EVENT_SOURCE{u"Veridu"};

class OEventLog {
 public:
  static constexpr uint16_t EVENTLOG_ERROR_TYPE = 1;
  static constexpr uint16_t EVENTLOG_WARNING_TYPE = 2;
  static constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 4;

  // Writes one entry with the source and its strings; false when nothing could be written.
  static bool report(const OString& source, uint16_t eventType, const OString& first, const OString& second);
  static std::string path();

  // The source this process's service entries go under, and the syslog ident:
  // each service program names its own at start, so an administrator can tell
  // which service wrote an entry. The text must live as long as the process.
  static void setSource(const OString* source);
  static const OString& source();
};

#endif  // TOV_PLATFORMLIB_OEVENTLOG_H

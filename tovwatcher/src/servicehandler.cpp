#include "tovwatcher/src/servicehandler.h"

#include "debuglib/osystemreport.h"
#include "tovwatcher/src/overviewthread.h"

void ServiceHandler::OnStart(uint32_t, const OString* const*) {
  startOverviewThread();
  OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, "Service OnStart [%d]", 4);
}

void ServiceHandler::OnStop() {
  if (OverviewThread* thread = overviewThread()) {
    // The loop's wait wakes at once, so this returns promptly; a stuck thread
    // costs the stop's bound, never a hang.
    thread->stop();
  }
  OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, "Service OnStop [%d]", 4);
}

// Starting and stopping the watcher through its own program, and the common
// end of every stop of the service.
#ifndef TOV_TOVEXE_WATCHERCONTROL_H
#define TOV_TOVEXE_WATCHERCONTROL_H

#include "corelib/ostring.h"

inline constexpr OString WATCHER_START_SWITCH{u"-service.start=true"};
inline constexpr OString WATCHER_SHUTDOWN_SWITCH{u"-service.shutdown=true"};

namespace Tovhost {

// Run TovWatcher.exe with its switch and wait for it; true when it was started.
bool onStartWatcher();
bool onStopWatcher();
// The watcher's service name, from the version block of the watcher program; empty without one.
OString watcherServiceName();
// Stops the watcher, asks the service manager to stop this service, records the shutdown.
void stopServiceAndRecordShutdown();

}  // namespace Tovhost

#endif  // TOV_TOVEXE_WATCHERCONTROL_H

// TovWatcher's modes: install, remove, start and stop its own service, run
// as that service, or run the watch loop in the foreground.
#ifndef TOV_TOVWATCHER_WATCHERMODES_H
#define TOV_TOVWATCHER_WATCHERMODES_H

#include "corelib/ocommandline.h"
#include "corelib/ostring.h"

inline constexpr OString SWITCH_SERVICE_INSTALL{u"service.install"};
inline constexpr OString SWITCH_SERVICE_UNINSTALL{u"service.uninstall"};
inline constexpr OString SWITCH_SERVICE_RUN{u"service.run"};
inline constexpr OString SWITCH_SERVICE_START{u"service.start"};
inline constexpr OString SWITCH_SERVICE_SHUTDOWN{u"service.shutdown"};
inline constexpr OString SWITCH_SERVICE_RUNLOCAL{u"service.runlocal"};
// Nothing of the system creates it; its existence keeps the watcher from installing and running.
inline constexpr OString WATCHER_MUTEX_NAME{u"Global\\TovMutexWatcherHandleUnique1077"};

// The watcher's own service: the names of its version block.
struct WatcherNames {
  OString serviceName;
  OString displayName;
};

// Reads the names; both stay empty (and a line is logged) when either is missing.
WatcherNames readWatcherNames();
// Runs the mode of the first switch present, in their order of precedence.
void runWatcher(const OCommandLine& commandLine, const WatcherNames& names);

void installWatcherService(const WatcherNames& names);
void uninstallWatcherService(const WatcherNames& names);
void runWatcherService(const WatcherNames& names);
void startWatcherService(const WatcherNames& names);
void stopWatcherService(const WatcherNames& names);
void runWatcherInProcess();

#endif  // TOV_TOVWATCHER_WATCHERMODES_H

// TovWatcher's modes: install, remove, start and stop its own service, run
// as that service, or run the watch loop in the foreground.
#ifndef TOV_TOVWATCHER_WATCHERMODES_H
#define TOV_TOVWATCHER_WATCHERMODES_H

#include "corelib/ocommandline.h"
#include "corelib/ostring.h"
#include "platformlib/oadminexit.h"

inline constexpr OString SWITCH_SERVICE_INSTALL{u"service.install"};
inline constexpr OString SWITCH_SERVICE_UNINSTALL{u"service.uninstall"};
inline constexpr OString SWITCH_SERVICE_RUN{u"service.run"};
inline constexpr OString SWITCH_SERVICE_START{u"service.start"};
inline constexpr OString SWITCH_SERVICE_SHUTDOWN{u"service.shutdown"};
inline constexpr OString SWITCH_SERVICE_RUNLOCAL{u"service.runlocal"};
// Nothing of the system creates it; its existence keeps the watcher from installing and running.
inline constexpr OString WATCHER_MUTEX_NAME{u"Global\\TovMutexWatcherHandleUnique1077"};

// The event-log source and syslog ident of the watcher's entries.
inline constexpr OString WATCHER_EVENT_SOURCE{u"TovWatcher"};
// Words Quarn also prints come with Quarn's code (OAdminExit); the stop's own words with the watcher's.
inline constexpr int EXIT_WATCHER_USAGE = OAdminExit::kUsage;
inline constexpr int EXIT_WATCHER_FAILED = 1;
// A stop that found nothing to stop (not installed, not running).
inline constexpr int EXIT_WATCHER_NOTHING_DONE = 3;

// The watcher's own service: the names of its version block.
struct WatcherNames {
  OString serviceName;
  OString displayName;
};

// Reads the names; both stay empty (and a line is logged) when either is missing.
WatcherNames readWatcherNames();
// The first argument that is none of the watcher's switches, or null.
const char* unknownWatcherArgument(int argc, const char* const* argv);
// The short usage on standard error, naming the argument that was not understood.
void printWatcherUsage(const char* unknown);
// Runs the mode of the first switch present, in their order of precedence; the exit code.
int runWatcher(const OCommandLine& commandLine, const WatcherNames& names);

// 0 (also when it is installed already), OAdminExit::kInstallIncomplete when a program the
// installed service needs is missing, OAdminExit::kRunning when the watcher runs.
int installWatcherService(const WatcherNames& names);
// 0, also when the service is not installed.
int uninstallWatcherService(const WatcherNames& names);
void runWatcherService(const WatcherNames& names);
// 0 once the service has left start pending; OAdminExit::kNotInstalled, kAlreadyRunning or
// kStartFailed otherwise.
int startWatcherService(const WatcherNames& names);
// 0 once the service has left stop pending; EXIT_WATCHER_NOTHING_DONE when it is not installed or
// not running; EXIT_WATCHER_FAILED when the request failed.
int stopWatcherService(const WatcherNames& names);
void runWatcherInProcess();

#endif  // TOV_TOVWATCHER_WATCHERMODES_H

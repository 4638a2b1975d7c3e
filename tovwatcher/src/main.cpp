// TovWatcher's entry point.
#include "corelib/ocommandline.h"
#include "platformlib/oeventlog.h"
#include "tovwatcher/src/watchermodes.h"

int main(int argc, char** argv) {
  OEventLog::setSource(&WATCHER_EVENT_SOURCE);
  // Before anything is done: a mistyped switch must not run the default mode.
  if (const char* unknown = unknownWatcherArgument(argc, argv)) {
    printWatcherUsage(unknown);
    return EXIT_WATCHER_USAGE;
  }
  OCommandLine commandLine;
  commandLine.parse(argc, argv);
  return runWatcher(commandLine, readWatcherNames());
}

// TovWatcher's entry point.
#include "corelib/ocommandline.h"
#include "tovwatcher/src/watchermodes.h"

int main(int argc, char** argv) {
  OCommandLine commandLine;
  commandLine.parse(argc, argv);
  runWatcher(commandLine, readWatcherNames());
  return 0;
}

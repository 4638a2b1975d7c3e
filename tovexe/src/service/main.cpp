// Quarn's entry point: initialise, guard the command-line part, clean up.
#include <exception>

#include "corelib/ocommandline.h"
#include "corelib/ologger.h"
#include "debuglib/osystemreport.h"
#include "platformlib/oeventlog.h"
#include "platformlib/ofaultguard.h"
#include "platformlib/osystem.h"
#include "tovexe/src/service/tovhost.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

struct Arguments {
  int argc;
  char** argv;
};

void actualMain(int argc, char** argv) {
  OCommandLine commandLine;
  if (!commandLine.parse(argc, argv)) {
    OLOG_FAILURE_AT(&LOG_MAIN, "ActualWinMain", "Unable to process command line arguments, or arguments empty/bad");
    return;
  }
  OString whole;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) whole.appendChar(u' ');
    whole.appendNarrow(argv[i]);
  }
  OLOG_AT(&LOG_MAIN, "ActualWinMain", "Launched with [%s]", whole);
  Tovhost::startup(commandLine);
}

void guardedMain(void* data) {
  auto* args = static_cast<Arguments*>(data);
  try {
    if (Tovhost::checkForRequiredFiles()) actualMain(args->argc, args->argv);
  } catch (...) {
    // Thrown and not caught by the command-line part: a report, then exit code 255.
    OSystemReport::logException("<--- SEH REPORT FOLLOWS (Code 0xe06d7363) for Thread(UnknownThread) --->");
    Tovhost::state().exitCode.store(255);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OEventLog::setSource(&QUARN_EVENT_SOURCE);
  // Connection threads come and go by the hundred; four arenas serve them
  // without each burst leaving pages behind in dozens of arenas.
  OSystem::limitAllocatorArenas(4);
  // Before anything is created: a mistyped switch must not start a service's worth of work.
  if (const char* unknown = Tovhost::unknownArgument(argc, argv)) {
    Tovhost::printUsage(unknown);
    return EXIT_USAGE;
  }
  OCommandLine commandLine;
  commandLine.parse(argc, argv);
  Tovhost::initialise(Tovhost::startsWatcher(commandLine));
  OSystemReport::installHandlers();
  Arguments args{argc, argv};
  // A fault in the command-line part is reported, and the process still cleans up.
  if (!OFaultGuard::guard(nullptr, guardedMain, &args)) Tovhost::state().exitCode.store(255);
  Tovhost::cleanup();
  return Tovhost::state().exitCode.load();
}

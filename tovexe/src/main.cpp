// Quarn's entry point.
#include "corelib/ocommandline.h"
#include "corelib/ologger.h"
#include "debuglib/osystemreport.h"
#include "tovexe/src/tovhost.h"
#include "tovexe/src/tovhoststate.h"

int main(int argc, char** argv) {
  Tovhost::initialise();
  OSystemReport::installHandlers();
  OCommandLine commandLine;
  if (commandLine.parse(argc, argv)) {
    OString whole;
    // argv[0] is skipped and the arguments are joined with single spaces, so "a" "b c" is logged
    // as [a b c].
    for (int i = 1; i < argc; ++i) {
      if (i > 1) whole.appendChar(u' ');
      whole.appendNarrow(argv[i]);
    }
    OLOG_AT(&LOG_MAIN, "ActualWinMain", "Launched with [%s]", whole);
    Tovhost::startup(commandLine);
  } else {
    OLOG_AT(&LOG_MAIN, "ActualWinMain", "Unable to process command line arguments, or arguments empty/bad");
  }
  // Cleanup runs whether or not the command line parsed, and the exit code is read from the shared
  // state only afterwards.
  Tovhost::cleanup();
  return Tovhost::state().exitCode.load();
}

// Installs the log file back end and the crash reporter before main, so every
// program and test logs to files and reports crashes in any thread.
#include "corelib/ologger.h"
#include "debuglib/ologfile.h"
#include "debuglib/osystemreport.h"

namespace {

const bool kRegistered = [] {
  OLogger::setBackend(&OLogFiles::instance());
  OSystemReport::prepare();
  return true;
}();

}  // namespace

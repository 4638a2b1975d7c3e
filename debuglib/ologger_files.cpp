// The file back end's side of OLogger: setting the folder and shutting down.
#include <cstdlib>
#include <mutex>

#include "corelib/ologger.h"
#include "debuglib/odebugthread.h"
#include "debuglib/ologfile.h"

namespace {

std::mutex gDebugLock;
ODebugThread* gDebugThread = nullptr;

}  // namespace

void OLogger::initialise(const OString* folder, bool daily) {
  std::lock_guard<std::mutex> guard(gDebugLock);
  if (gDebugThread != nullptr) return;
  OString chosen;
  if (folder != nullptr) {
    chosen = *folder;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    chosen = OString(tmp != nullptr && *tmp != 0 ? tmp : "/tmp");
  }
  OLogFiles::instance().configure(chosen, daily);
  if (daily) {
    gDebugThread = new ODebugThread;
    gDebugThread->start();
  }
}

void OLogger::shutdown() {
  {
    std::lock_guard<std::mutex> guard(gDebugLock);
    if (gDebugThread != nullptr) {
      gDebugThread->stop();
      delete gDebugThread;
      gDebugThread = nullptr;
    }
  }
  OLogFiles::instance().closeAll();
}

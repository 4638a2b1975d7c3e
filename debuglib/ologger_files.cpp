// The file back end's side of OLogger: setting the folder and shutting down.
#include <mutex>

#include "corelib/ologger.h"
#include "debuglib/odebugthread.h"
#include "debuglib/ologfile.h"
#include "platformlib/ofilemanager.h"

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
    // The interactive user's temporary folder, else the system's.
    auto temp = OFileManager::getFolder(OFileManager::FOLDER_TEMP, true);
    if (!temp) temp = OFileManager::getFolder(OFileManager::FOLDER_TEMP, false);
    if (temp) chosen = *temp;
    while (chosen.length() > 1 && chosen.endsWithChar(u'/')) chosen = chosen.substringInto(0, static_cast<int>(chosen.length()) - 1);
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
  OLogFiles::instance().shutdown();
}

// The file back end's side of OLogger: setting the folder and shutting down.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "corelib/ologger.h"
#include "debuglib/odebugthread.h"
#include "debuglib/ologfile.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/ouseraccount.h"

namespace {

constexpr const char* kMaxFileBytesKey = "log_file_max_bytes";

std::mutex gDebugLock;
ODebugThread* gDebugThread = nullptr;

// A user who may not write the machine-wide logs folder (it belongs to the
// service's account) logs into a folder of their own home instead.
OString writableLogFolder(const OString& folder) {
  if (folder.isEmpty()) return folder;
  OFileManager::createFolders(&folder);
  if (::faccessat(AT_FDCWD, folder.narrow().c_str(), W_OK, AT_EACCESS) == 0) return folder;
  const char* homeVariable = std::getenv("HOME");
  std::string home = homeVariable != nullptr && homeVariable[0] == '/' ? homeVariable : std::string();
  if (home.empty()) {
    auto account = OUserAccount::current();
    if (account) home = account->home;
  }
  if (home.empty() || home[0] != '/') return folder;
  OString own(std::string_view{home + "/.local/state/Kelo Tovlink/logs"});
  return OFileManager::createFolders(&own) ? own : folder;
}

}  // namespace

void OLogger::initialise(const OString* folder, bool daily) {
  // Read before any lock: reading the settings may log.
  const int64_t maxBytes =
      OPlatformSettings::load()->count(kMaxFileBytesKey, static_cast<int64_t>(OLogFiles::kDefaultMaxFileBytes));
  std::lock_guard<std::mutex> guard(gDebugLock);
  if (gDebugThread != nullptr) return;
  OString chosen;
  if (folder != nullptr) {
    chosen = writableLogFolder(*folder);
  } else {
    // The interactive user's temporary folder, else the system's.
    auto temp = OFileManager::getFolder(OFileManager::FOLDER_TEMP, true);
    if (!temp) temp = OFileManager::getFolder(OFileManager::FOLDER_TEMP, false);
    if (temp) chosen = *temp;
    while (chosen.length() > 1 && chosen.endsWithChar(u'/')) chosen = chosen.substringInto(0, static_cast<int>(chosen.length()) - 1);
  }
  OLogFiles::instance().setMaxFileBytes(static_cast<uint64_t>(maxBytes));
  OLogFiles::instance().configure(chosen, daily);
  // The read above had no log to say the file's mistakes in.
  OPlatformSettings::sayMistakesAgain();
  if (daily) {
    gDebugThread = OThread::make<ODebugThread>().release();
    (void)gDebugThread->start();  // a failed start is logged; lines are still written by their callers
  }
}

void OLogger::shutdown() {
  {
    std::lock_guard<std::mutex> guard(gDebugLock);
    if (gDebugThread != nullptr) {
      OThread::stopAndDelete(gDebugThread);
      gDebugThread = nullptr;
    }
  }
  OLogFiles::instance().shutdown();
}

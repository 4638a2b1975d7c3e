// Modules: optional add-on packages fetched over HTTPS from the maker's module
// servers, recorded in modules.dat and unpacked by the module thread.
#ifndef TOV_TOVEXE_MODULES_H
#define TOV_TOVEXE_MODULES_H

#include <memory>
#include <mutex>
#include <vector>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "platformlib/othread.h"

class Database;
class OFileDownload;

inline constexpr OString MODULES_FILE_NAME{u"/modules.dat"};
inline constexpr OString TABLE_MODULES{u"modules"};
inline constexpr OString SQL_CREATE_MODULES{
    u"CREATE TABLE modules (ID INTEGER PRIMARY KEY AUTOINCREMENT, module_id TEXT NULL, module_version TEXT NOT NULL, "
    u"module_status TEXT NOT NULL, module_path TEXT NOT NULL, module_srcurl TEXT NOT NULL, "
    u"module_destzip TEXT NOT NULL, module_crc32 TEXT)"};
inline constexpr OString MODULE_STATUS_DOWNLOADING{u"downloading"};
inline constexpr OString MODULE_STATUS_READY{u"ready"};
inline constexpr OString MODULE_STATUS_FAILED{u"failed"};

namespace Modules {

struct ModuleDownload {
  std::unique_ptr<OFileDownload> download;
  int32_t rowId = 0;
  int32_t attempts = 0;
};

class ModuleLibrary;

class ModuleThread : public OThread {
 public:
  static constexpr int32_t kMaxRetries = 2;
  explicit ModuleThread(ModuleLibrary& modules) : OThread(OString(u"ModuleThread")), modules_(modules) {}
  // One look at the first queue entry (run() does this every second).
  void handleFirstEntry();
  // The pause before unpacking a finished archive (tests shorten it).
  int64_t unpackDelayMs = 2000;

 protected:
  int32_t run() override;
  void internallyHandleCrash() override;

 private:
  void unpack(ModuleDownload& entry);

  ModuleLibrary& modules_;
};

// The modules: modules.dat, the download queue and the module thread. The
// game library owns it; nothing of it is process-wide.
class ModuleLibrary {
 public:
  ModuleLibrary();
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  // Opens modules.dat, starts the module thread once and re-queues unfinished downloads.
  void start();
  // Stops and releases the module thread and its downloads; later downloads are
  // refused. modules.dat stays open for handlers that still ask.
  void stop();
  bool downloadModule(const OString* module, const OString* version, const OString* url);
  // Queues the row's download when its URL is allowed; otherwise marks the row failed.
  bool queueDownload(int32_t rowId, const OString* url, const OString* archive);
  std::unique_ptr<OJSon> listModules();
  std::unique_ptr<OString> getModulePath(const OString* module, const OString* version);
  ModuleThread* moduleThread() { return thread_.get(); }
  Database* database() { return database_.get(); }
  // Queue entries waiting (for tests and the status of the thread).
  size_t queueLength();

 private:
  friend class ModuleThread;
  void setStatus(int32_t rowId, const OString* status);

  std::mutex queueLock_;
  std::vector<std::unique_ptr<ModuleDownload>> queue_;
  bool stopped_ = false;  // under queueLock_
  std::unique_ptr<Database> database_;
  std::unique_ptr<ModuleThread> thread_;
};

// An https URL whose host lies under a module host suffix, with no port or an
// allowed one, no user part and no backslash.
bool isAllowedModuleUrl(const OString* url);
// Module name and version are one plain folder name each.
bool isSafeName(const OString* module, const OString* version);
// The module folder of a version: <base>/modules/<module>/<version>/
std::unique_ptr<OString> moduleFolder(const OString* module, const OString* version);

}  // namespace Modules

#endif  // TOV_TOVEXE_MODULES_H

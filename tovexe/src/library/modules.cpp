/*
 * Keeps a table of add-on modules in modules.dat, downloads each module's zip archive over HTTPS
 * and unpacks it into a folder per module and version. downloadModule checks the URL and names,
 * inserts or revives a row in the "downloading" state and hands a download to queueDownload.
 * queueDownload appends it to a queue that it shares with ModuleThread under queueLock_. The
 * thread looks at the front entry of the queue once a second, restarts failed transfers and, on
 * completion, extracts the archive into the row's module_path and sets the row to "ready" or
 * "failed". start() must run first: it opens the database, starts the thread and re-queues rows
 * left "downloading". stop() ends the thread before dropping the queue.
 */
#include "tovexe/src/library/modules.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "corelib/opathrules.h"
#include "formatlib/ounzip.h"
#include "networklib/ofiledownload.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/tovfolders.h"

namespace {

constexpr OString kData{u"data"};
constexpr OString kId{u"ID"};
constexpr OString kStatus{u"module_status"};
constexpr OString kSrcUrl{u"module_srcurl"};
constexpr OString kDestZip{u"module_destzip"};
constexpr OString kPath{u"module_path"};
constexpr const char* kHttps = "https://";
constexpr const char* kModulePorts = "module_ports";

// Both look up the row of one module id and version pair; the count decides between reviving that
// row and inserting a new one.
constexpr OString kCountVersion{u"SELECT ID FROM modules WHERE module_id = ? AND module_version = ?"};
constexpr OString kSelectVersion{
    u"SELECT ID, module_status, module_srcurl, module_destzip FROM modules WHERE module_id = ? AND module_version = ?"};
constexpr OString kInsert{
    u"INSERT INTO modules (module_id, module_version, module_srcurl, module_path, module_destzip, module_status) "
    u"VALUES (?, ?, ?, ?, ?, ?)"};
constexpr OString kSetStatus{u"UPDATE modules SET module_status = ? WHERE ID = ?"};
// start() re-queues the rows still in this state, so downloads cut off by a stop or exit resume.
constexpr OString kSelectDownloading{u"SELECT ID, module_srcurl, module_destzip FROM modules WHERE module_status = ?"};
constexpr OString kSelectById{u"SELECT module_path FROM modules WHERE ID = ?"};
constexpr OString kList{
    u"SELECT module_id AS module_name, module_version, module_status FROM modules"};
constexpr OString kPathOfVersion{
    u"SELECT module_path FROM modules WHERE module_status = ? AND module_id = ? AND module_version = ?"};
// Only "ready" rows have a usable path; when no version is asked for, the first row of this
// descending order is taken.
constexpr OString kPathOfNewest{
    u"SELECT module_path FROM modules WHERE module_status = ? AND module_id = ? ORDER BY module_version DESC"};

std::unique_ptr<OString> modulesRoot() {
  auto base = getFolderPath(FOLDER_MODULES);
  return base;
}

// Reads key from the first row of the list under kData, then climbs back out of the row and the
// list; null when there is no document, no list or no first row.
std::unique_ptr<OString> firstText(OJSon* doc, const OString* key) {
  if (doc == nullptr || !doc->selectKey(&kData) || !doc->selectIndex(0)) return nullptr;
  auto value = doc->getString(key);
  doc->selectParent();
  doc->selectParent();
  return value;
}

// Every redirect of a module download must lead to an allowed module URL too.
std::unique_ptr<OFileDownload> startDownload(const OString* url, const OString* archive) {
  auto download = OFileDownload::create(url, archive, nullptr, 1, 0);
  // Null when the download can't be created or started.
  if (!download) return nullptr;
  download->setRedirectCheck([](const std::string& next) {
    OString text(std::string_view{next});
    return Modules::isAllowedModuleUrl(&text);
  });
  if (!download->start()) return nullptr;
  return download;
}

// No '@', ':' or other sign passes, so an authority like "user@host" leaves the host invalid.
bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// The authority of a module URL: a host name under one of the module host
// suffixes and at most a port from "module_ports". Nothing else, so no other
// parser can read another host out of it.
bool isAllowedAuthority(const std::string& authority, const OPlatformSettings& settings) {
  // Splits at the first colon: "files.example.org:8443" gives host "files.example.org" and port
  // "8443"; with "user:pw@host" the port part "pw@host" is not all digits and is refused.
  size_t colon = authority.find(':');
  std::string host = authority.substr(0, colon);
  if (host.empty() || !std::all_of(host.begin(), host.end(), isHostCharacter)) return false;
  if (colon != std::string::npos) {
    std::string port = authority.substr(colon + 1);
    // At most five digits keeps std::stoi within int; the port must also be listed in
    // "module_ports", which defaults to 443 alone, so ":8443" passes only when the settings name
    // it.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return false;
    auto allowed = settings.numberList(kModulePorts, {443});
    if (std::find(allowed.begin(), allowed.end(), std::stoi(port)) == allowed.end()) return false;
  }
  // Host and suffix are compared lowercased; the host must end with the suffix and be longer than
  // it, so a host equal to a suffix is refused, and null or empty suffix entries never match.
  std::transform(host.begin(), host.end(), host.begin(), ::tolower);
  auto suffixes = settings.moduleHostSuffixes();
  for (const auto& entry : *suffixes) {
    std::string suffix = entry ? entry->narrow() : std::string();
    std::transform(suffix.begin(), suffix.end(), suffix.begin(), ::tolower);
    if (!suffix.empty() && host.size() > suffix.size() &&
        host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace Modules {

ModuleLibrary::ModuleLibrary() = default;

ModuleLibrary::~ModuleLibrary() { stop(); }

void ModuleLibrary::setStatus(int32_t rowId, const OString* status) {
  // Does nothing before start() has opened modules.dat.
  if (database_) database_->execute(&kSetStatus, {status, rowId});
}

size_t ModuleLibrary::queueLength() {
  std::lock_guard<std::mutex> guard(queueLock_);
  return queue_.size();
}

std::unique_ptr<OString> moduleFolder(const OString* module, const OString* version) {
  auto root = modulesRoot();
  if (!root) return nullptr;
  // For module "a" and version "1.0" this gives "<root>/a/1.0/"; null when the modules root is
  // unknown.
  return OString::format("%s/%s/%s/", root, module, version);
}

bool isAllowedModuleUrl(const OString* url) {
  if (url == nullptr) return false;
  std::string text = url->narrow();
  size_t start = std::char_traits<char>::length(kHttps);
  // A backslash anywhere is read as a slash by some parsers and not by others.
  if (text.compare(0, start, kHttps) != 0 || text.find('\\') != std::string::npos) return false;
  size_t end = text.find_first_of("/?#", start);
  return isAllowedAuthority(text.substr(start, end == std::string::npos ? std::string::npos : end - start),
                            *OPlatformSettings::load());
}

bool ModuleLibrary::queueDownload(int32_t rowId, const OString* url, const OString* archive) {
  // Stored rows are checked again: the settings may have narrowed since.
  if (!isAllowedModuleUrl(url)) {
    OLOG_FAILURE_AT(nullptr, "Modules::queueDownload", "Module url refused [%s]", url ? OLogText::url(*url) : OString());
    setStatus(rowId, &MODULE_STATUS_FAILED);
    return false;
  }
  std::lock_guard<std::mutex> guard(queueLock_);
  // After a stop nothing would ever take it from the queue.
  if (stopped_) return false;
  // The download is started before the entry is queued, and a null download is queued too; the
  // thread marks such a row failed on its next look. A refusal after stop leaves the row's status
  // as it was, so a "downloading" row is picked up by the next start().
  auto entry = std::make_unique<ModuleDownload>();
  entry->download = startDownload(url, archive);
  entry->rowId = rowId;
  queue_.push_back(std::move(entry));
  return true;
}

bool isSafeName(const OString* module, const OString* version) {
  return OPathRules::isSafeComponent(module) && OPathRules::isSafeComponent(version);
}

bool ModuleLibrary::downloadModule(const OString* module, const OString* version, const OString* url) {
  if (!isAllowedModuleUrl(url)) return false;
  // The id and version become folder names: one plain component each.
  if (!isSafeName(module, version)) {
    OLOG_FAILURE_AT(nullptr, "Modules::downloadModule", "Module name or version refused [%s] [%s]",
                    module ? OLogText::clip(*module) : OString(), version ? OLogText::clip(*version) : OString());
    return false;
  }
  Database* db = database_.get();
  if (db == nullptr) return false;
  // An existing row for this id and version may only be revived when its status reads "failed" in
  // any case; its stored URL and archive are then used, and the url argument only had to pass the
  // check above.
  if (db->executeCountResults(&kCountVersion, {module, version}) > 0) {
    auto rows = db->executeForJson(&kSelectVersion, {module, version}, &kData);
    auto status = firstText(rows.get(), &kStatus);
    if (!status || !status->equalsIgnoreCase(&MODULE_STATUS_FAILED)) {
      OLOG_FAILURE_AT(nullptr, "Modules::downloadModule", "Unable to attempt to re-download as status is not set as failed");
      return false;
    }
    auto id = firstText(rows.get(), &kId);
    auto storedUrl = firstText(rows.get(), &kSrcUrl);
    auto archive = firstText(rows.get(), &kDestZip);
    if (!id || !storedUrl || !archive) return false;
    int32_t rowId = id->toInt(0);
    setStatus(rowId, &MODULE_STATUS_DOWNLOADING);
    return queueDownload(rowId, storedUrl.get(), archive.get());
  }
  auto folder = moduleFolder(module, version);
  auto root = modulesRoot();
  if (!folder || !root) return false;
  // The archive sits beside the module folders: module "a" version "1.0" downloads to
  // "<root>/a-1.0.zip" and unpacks into "<root>/a/1.0/".
  auto archive = OString::format("%s/%s-%s.zip", root, module, version);
  int64_t rowId = 0;
  // The new row's id comes back through rowId and is narrowed to the 32 bits the queue keeps.
  if (!db->execute(&kInsert, {module, version, url, folder, archive, MODULE_STATUS_DOWNLOADING}, &rowId)) return false;
  return queueDownload(static_cast<int32_t>(rowId), url, archive.get());
}

void ModuleLibrary::start() {
  // Each call retries opening modules.dat while it is not open, but starting the thread and
  // re-queueing happen only while no thread exists.
  if (!database_) {
    database_ = openDataFile(FOLDER_CONFIG, MODULES_FILE_NAME);
    if (database_) database_->createTableIfMissing(&TABLE_MODULES, &SQL_CREATE_MODULES);
  }
  if (thread_) return;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    // Cleared before the thread is made so queueDownload accepts the resumed rows below.
    stopped_ = false;
  }
  thread_ = OThread::make<ModuleThread>(*this);
  (void)thread_->start();
  if (!database_) return;
  auto rows = database_->executeForJson(&kSelectDownloading, {MODULE_STATUS_DOWNLOADING}, &kData);
  if (!rows || !rows->selectKey(&kData)) return;
  // selectIndex enters row i and selectParent returns to the list, so each index is read from the
  // list; the loop ends at the first missing index, and queueDownload checks each stored URL
  // again.
  for (int i = 0; rows->selectIndex(i); ++i) {
    auto id = rows->getString(&kId);
    auto url = rows->getString(&kSrcUrl);
    auto archive = rows->getString(&kDestZip);
    rows->selectParent();
    OLOG_AT(nullptr, "Modules::ModuleLibrary::start", "Resuming module download url[%s] to [%s]",
            url ? OLogText::url(*url) : OString(), archive);
    // A row without an id is queued as row 0.
    queueDownload(id ? id->toInt(0) : 0, url.get(), archive.get());
  }
}

void ModuleLibrary::stop() {
  // The thread is stopped first because handleFirstEntry uses the front entry outside queueLock_;
  // the entries are then swapped out under the lock and destroyed with queued after it is
  // released.
  if (thread_) OThread::stopAndDelete(thread_);
  std::vector<std::unique_ptr<ModuleDownload>> queued;
  {
    std::lock_guard<std::mutex> guard(queueLock_);
    stopped_ = true;
    queued.swap(queue_);
  }
}

std::unique_ptr<OJSon> ModuleLibrary::listModules() {
  Database* db = database_.get();
  if (db == nullptr) return nullptr;
  return db->executeForJson(&kList, {}, &kData);
}

std::unique_ptr<OString> ModuleLibrary::getModulePath(const OString* module, const OString* version) {
  Database* db = database_.get();
  if (db == nullptr || module == nullptr) return nullptr;
  std::unique_ptr<OJSon> rows;
  // An empty version counts as none and picks the newest ready row.
  if (version != nullptr && version->isNotEmpty()) {
    rows = db->executeForJson(&kPathOfVersion, {MODULE_STATUS_READY, module, version}, &kData);
  } else {
    rows = db->executeForJson(&kPathOfNewest, {MODULE_STATUS_READY, module}, &kData);
  }
  auto path = firstText(rows.get(), &kPath);
  // An empty stored path is reported as null, like a missing row.
  return path && path->isNotEmpty() ? std::move(path) : nullptr;
}

// ---- the module thread ----

int32_t ModuleThread::run() {
  while (!isStopRequested()) {
    handleFirstEntry();
    waitFor(1000);
  }
  return 0;
}

void ModuleThread::internallyHandleCrash() { OLOG_FAILURE_AT(nullptr, "Modules::ModuleThread::internallyHandleCrash", "Module Thread went pop"); }

void ModuleThread::handleFirstEntry() {
  ModuleDownload* entry = nullptr;
  {
    std::lock_guard<std::mutex> guard(modules_.queueLock_);
    // Only the raw pointer is taken under the lock. It stays valid afterwards because entries
    // leave the queue only through removeFirst on this thread and through stop() after this thread
    // has ended. Appends move the owning pointers, not the entry itself.
    if (!modules_.queue_.empty()) entry = modules_.queue_.front().get();
  }
  if (entry == nullptr) return;
  // The front entry is moved out under the lock; gone is declared before the guard, so the entry
  // and its download are destroyed after the lock is released.
  auto removeFirst = [this] {
    std::unique_ptr<ModuleDownload> gone;
    std::lock_guard<std::mutex> guard(modules_.queueLock_);
    if (!modules_.queue_.empty()) {
      gone = std::move(modules_.queue_.front());
      modules_.queue_.erase(modules_.queue_.begin());
    }
  };
  OFileDownload* download = entry->download.get();
  OFileDownloadState downloadState = download != nullptr ? download->getState() : FILE_DOWNLOAD_FAILED;
  if (downloadState == FILE_DOWNLOAD_FAILED) {
    // A missing download, a 404 or a failure after kMaxRetries restarts ends the row as "failed":
    // attempts goes 0, 1, 2, so a transfer that keeps failing with a 500 runs three times.
    if (download == nullptr || download->getErrorCode() == 404 || entry->attempts >= kMaxRetries) {
      modules_.setStatus(entry->rowId, &MODULE_STATUS_FAILED);
      removeFirst();
      return;
    }
    // URL and destination are copied before reset destroys the download they come from; the new
    // download gets the redirect check again, and a null one fails the row on the next tick.
    OString url(download->getUrl()), archive(download->getDestination());
    entry->download.reset();
    entry->download = startDownload(&url, &archive);
    ++entry->attempts;
    return;
  }
  // Any other state is still in progress and is looked at again on the next tick.
  if (downloadState == FILE_DOWNLOAD_COMPLETE) {
    unpack(*entry);
    removeFirst();
  }
}

// The target folder comes from the row's module_path; without a matching row the caller still
// drops the entry and the status is left unchanged.
void ModuleThread::unpack(ModuleDownload& entry) {
  OLOG_AT(nullptr, "Modules::ModuleThread::run", "Module Downloaded");
  Database* db = modules_.database();
  auto rows = db != nullptr ? db->executeForJson(&kSelectById, {entry.rowId}, &kData) : nullptr;
  if (!rows || !rows->selectKey(&kData)) {
    OLOG_FAILURE_AT(nullptr, "Modules::ModuleThread::run", "Module Downloaded (SQL Failed with no matching result)");
    return;
  }
  if (!rows->selectIndex(0)) return;
  auto path = rows->getString(&kPath);
  if (!path) return;
  OLOG_AT(nullptr, "Modules::ModuleThread::run", "Module path: %s", path);
  // A trailing separator is added so the path reads as a folder.
  if (!path->endsWithChar(u'/') && !path->endsWithChar(u'\\')) path->appendChar(u'/');
  if (waitFor(unpackDelayMs)) return;  // stopping: the row stays "downloading" and resumes next start
  OLOG_AT(nullptr, "Modules::ModuleThread::run", "Module path: %s (Creating folders)", path);
  OFileManager::createFolders(path.get());
  OLOG_AT(nullptr, "Modules::ModuleThread::run", "Module path: %s (Extracting Data)", path);
  OString archive(entry.download->getDestination());
  OString errors;
  uint64_t done = 0;
  bool ok = OUnZip::extractAll(path.get(), &archive, &errors, &done);
  if (ok) {
    OLOG_AT(nullptr, "Modules::ModuleThread::run", "Module path: %s (COMPLETED)", path);
  } else {
    OLOG_FAILURE_AT(nullptr, "Modules::ModuleThread::run", "Module path: %s (FAILED)", path);
  }
  // The archive is deleted whether or not extraction succeeded, so a failed row's next download
  // fetches it again.
  OFileManager::deleteFile(&archive);
  modules_.setStatus(entry.rowId, ok ? &MODULE_STATUS_READY : &MODULE_STATUS_FAILED);
}

}  // namespace Modules

#include "debuglib/ologfile.h"

#include <algorithm>

#include "corelib/ostringutils.h"
#include "debuglib/osystemreport.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformpaths.h"

namespace {

int64_t dayOf(int64_t utcSeconds) { return utcSeconds >= 0 ? utcSeconds / 86400 : (utcSeconds - 86399) / 86400; }

}  // namespace

OLogFiles& OLogFiles::instance() {
  static auto* files = new OLogFiles;  // never freed: threads may log during exit
  return *files;
}

OString OLogFiles::folder() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  return folder_;
}

bool OLogFiles::daily() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  return daily_;
}

void OLogFiles::configure(const OString& folder, bool daily) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  folder_ = folder;
  daily_ = daily;
  OSystemReport::setCrashLogFolder(folder_, daily_);
}

OString OLogFiles::pathFor(const OString& logName, int64_t utcSeconds) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  // Without a folder the logs lie at the machine root (the TOV_ROOT prefix).
  OString path = folder_.isNotEmpty() ? folder_ : OString(std::string_view(OPlatformPaths::root()));
  if (!path.endsWithChar(u'/')) path.append(&LOG_PATH_SEPARATOR);
  auto base = logName.isNotEmpty() ? OString::format(&LOG_FILE_NAME_FORMAT, logName)
                                   : std::make_unique<OString>(LOG_DEFAULT_FILE_NAME);
  path.append(base.get());
  if (daily_) {
    auto stamp = OLogger::timeStamp(utcSeconds);  // "Y-M-D h:m:s", split for the date
    auto parts = stamp->split(u' ');
    auto ymd = (*parts)[0]->split(u'-');
    auto date = OString::format(&LOG_DATE_FORMAT, (*ymd)[0]->toInt(0), (*ymd)[1]->toInt(0), (*ymd)[2]->toInt(0));
    path.append(date.get());
  }
  path.append(&LOG_FILE_SUFFIX);
  return path;
}

void OLogFile::open() {
  OLogFiles& files = OLogFiles::instance();
  OString path = files.pathFor(name, OLogger::now());
  file.reset();
  file = OFileOutputStream::openForAppend(&path, true);
  if (name.isEmpty()) return;

  auto base = OString::format(&LOG_FILE_NAME_FORMAT, name);
  OString folder = files.folder();
  if (folder.isEmpty()) folder = OString(std::string_view(OPlatformPaths::root() + "/"));
  OString pattern(*base);
  pattern.appendNarrow("*.log");
  auto names = OFileManager::listFiles(&folder, &pattern);
  if (!names) return;
  auto inFolder = [&folder](const OString& fileName) {
    OString full(folder);
    if (!full.endsWithChar(u'/')) full.append(&LOG_PATH_SEPARATOR);
    full.append(&fileName);
    return full;
  };
  if (names->size() > kFilesKept) {
    std::sort(names->begin(), names->end(), [](const auto& a, const auto& b) {
      return OStringUtils::compareForSort(a.get(), b.get()) < 0;
    });
    for (size_t i = 0; i + kFilesKept < names->size(); ++i) {
      OString old = inFolder(*(*names)[i]);
      if (OFileManager::doesFileExist(&old)) OFileManager::deleteFile(&old);
    }
  }
  OString undated = inFolder(*base);
  undated.append(&LOG_FILE_SUFFIX);
  if (!undated.equals(&path) && OFileManager::doesFileExist(&undated)) OFileManager::deleteFile(&undated);
}

OLogFile* OLogFiles::find(const OString* logName) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  if (logName == nullptr) return logs_.empty() ? nullptr : logs_.front();
  for (OLogFile* log : logs_) {
    if (log->name == *logName) return log;
  }
  auto* log = new OLogFile(*logName);
  {
    std::lock_guard<std::recursive_mutex> own(log->lock);
    log->open();
  }
  logs_.push_back(log);
  if (openedDay_ < 0) openedDay_ = dayOf(OLogger::now());
  return log;
}

void OLogFiles::writeLine(const OString* logName, const OString& line) {
  OLogFile* log = find(logName);
  if (log == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(log->lock);
  if (log->file) log->file->writeNarrow(&line);
}

void OLogFiles::reopenIfDayChanged() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  int64_t today = dayOf(OLogger::now());
  if (today == openedDay_) return;
  for (OLogFile* log : logs_) {
    std::lock_guard<std::recursive_mutex> own(log->lock);
    log->open();
  }
  openedDay_ = today;
}

void OLogFiles::closeAll() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  for (OLogFile* log : logs_) {
    {
      std::lock_guard<std::recursive_mutex> own(log->lock);
      log->file.reset();
    }
    delete log;
  }
  logs_.clear();
  openedDay_ = -1;
}

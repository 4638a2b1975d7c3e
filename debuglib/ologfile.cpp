#include "debuglib/ologfile.h"

#include <algorithm>

#include "corelib/ostringutils.h"
#include "debuglib/osystemreport.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformpaths.h"

namespace {

constexpr std::string_view kAppend = "OLogFile::append";
constexpr OString kLimitReached{u"This log reached its limit of %d bytes for the day: its further lines of the day are dropped"};
constexpr OString kRoutineLimitReached{
    u"This log reached three quarters of its limit of %d bytes for the day: its further lines of the day are "
    u"dropped, save those that report a failure or a refusal"};
constexpr OString kLinesDropped{u"%d log lines were dropped: they could not be written"};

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
  shutDown_ = false;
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

void OLogFile::open(bool onlyIfUnopened) {
  OLogFiles& files = OLogFiles::instance();
  OString path = files.pathFor(name, OLogger::now());
  // Not write-through: append() flushes each batch with one sync instead.
  std::unique_ptr<OFileOutputStream> fresh = OFileOutputStream::openPrivateForAppend(&path, false);
  bool opened = false;
  {
    std::unique_lock<std::mutex> guard(lock_);
    waitIdle(guard);
    if (onlyIfUnopened && (file_ || closed_)) {
      fresh.reset();  // a reopening or a close came first
      return;
    }
    fresh.swap(file_);
    closed_ = false;
    opened = file_ != nullptr;
    fileBytes_ = acceptedBytes_ = file_ ? file_->position() : 0;
    // The day's file already at its limit said so when it got there.
    capped_ = file_ && fileBytes_ >= files.maxFileBytes();
    routineCapped_ = file_ && fileBytes_ >= OLogFiles::routineBytes(files.maxFileBytes());
    if (!file_) nextOpen_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReopenDelayMs);
  }
  fresh.reset();  // the old file, closed outside the lock
  if (name.isEmpty() || (onlyIfUnopened && !opened)) return;
  prune(name, path);
  // Crash reports are written beside the logs without a log object: their
  // files follow the same rule whenever a log is pruned.
  if (!name.equals(&LOG_CRASH)) prune(LOG_CRASH, files.pathFor(LOG_CRASH, OLogger::now()));
}

void OLogFile::reopenIfDue() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (file_ || closed_ || std::chrono::steady_clock::now() < nextOpen_) return;
    // One writer tries; the others count their lines meanwhile.
    nextOpen_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReopenDelayMs);
  }
  open(true);
}

void OLogFile::dropWhileUnopened(const std::string& bytes) {
  droppedLines_ += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

void OLogFile::prune(const OString& logName, const OString& currentPath) {
  OLogFiles& files = OLogFiles::instance();
  auto base = OString::format(&LOG_FILE_NAME_FORMAT, logName);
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
  if (!undated.equals(&currentPath) && OFileManager::doesFileExist(&undated)) OFileManager::deleteFile(&undated);
}

bool OLogFile::add(const std::string& bytes, OLogKind kind, std::unique_lock<std::mutex>& lock) {
  (void)lock;
  if (isCapped(kind)) return false;
  const uint64_t limit = OLogFiles::instance().maxFileBytes();
  const bool routine = kind == OLogKind::kRoutine;
  const uint64_t bound = routine ? OLogFiles::routineBytes(limit) : limit;
  if (acceptedBytes_ + bytes.size() > bound) {
    (routine ? routineCapped_ : capped_) = true;
    auto notice = OString::format(routine ? &kRoutineLimitReached : &kLimitReached, limit);
    std::string line = OLogger::formatLine(kAppend, __LINE__, notice.get())->narrow();
    pending_.append(line);
    ++pendingLines_;
    acceptedBytes_ += line.size();
    return false;
  }
  pending_.append(bytes);
  pendingLines_ += static_cast<uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  acceptedBytes_ += bytes.size();
  return true;
}

OLogFile::Result OLogFile::append(const std::string& bytes, OLogKind kind) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!file_ && !closed_) {
    guard.unlock();
    reopenIfDue();
    guard.lock();
  }
  if (!file_) {
    if (closed_) return Result::kClosed;
    dropWhileUnopened(bytes);
    return Result::kFailed;
  }
  if (isCapped(kind)) return Result::kDropped;
  const uint64_t mine = batch_;
  const bool taken = add(bytes, kind, guard);
  waitFlushed(guard, mine);
  if (!taken) return Result::kDropped;
  return failed(mine) ? Result::kFailed : Result::kWritten;
}

bool OLogFile::queue(const std::string& bytes, OLogKind kind) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!file_ && !closed_) {
    guard.unlock();
    reopenIfDue();
    guard.lock();
  }
  if (!file_) {
    if (closed_) return false;
    dropWhileUnopened(bytes);
    return true;
  }
  add(bytes, kind, guard);
  return true;
}

void OLogFile::flushPending() {
  std::unique_lock<std::mutex> guard(lock_);
  if (!pending_.empty()) waitFlushed(guard, batch_);
}

void OLogFile::waitFlushed(std::unique_lock<std::mutex>& lock, uint64_t batch) {
  while (flushedBatch_ < batch) {
    if (flushing_) {
      flushed_[batch % 2].wait(lock);
    } else {
      flush(lock);  // this writer takes its own lines and every line that came while it waited
    }
  }
}

void OLogFile::flush(std::unique_lock<std::mutex>& lock) {
  flushing_ = true;
  std::string bytes;
  bytes.swap(pending_);
  const uint64_t lines = pendingLines_;
  pendingLines_ = 0;
  const uint64_t batch = batch_++;
  // What failed writes lost is said first, on a line of its own.
  std::string prefix = torn_ ? "\r\n" : "";
  if (droppedLines_ > 0) {
    auto notice = OString::format(&kLinesDropped, droppedLines_);
    prefix += OLogger::formatLine(kAppend, __LINE__, notice.get())->narrow();
  }
  if (!prefix.empty()) bytes.insert(0, prefix);
  // Nobody replaces or closes the file while flushing_ is set.
  OFileOutputStream* file = file_.get();
  lock.unlock();
  const Written written = writeShared(file, bytes);
  const uint64_t size = bytes.size();
  bytes = std::string();  // a large batch is not kept until the next one
  lock.lock();
  if (written.ok) {
    droppedLines_ = 0;
    torn_ = false;
  } else {
    failedBatches_.push_back(batch);
    if (failedBatches_.size() > kFailuresKept) failedBatches_.erase(failedBatches_.begin());
    droppedLines_ += lines;
    torn_ = !written.whole;
  }
  // What the file holds now, other processes' lines included, counts toward the day's limit.
  if (written.sized) {
    fileBytes_ = written.size;
  } else if (written.ok) {
    fileBytes_ += size;
  }
  acceptedBytes_ = fileBytes_ + pending_.size();
  flushedBatch_ = batch;
  flushing_ = false;
  flushed_[batch % 2].notify_all();
  // One writer of the batch gathered meanwhile writes it.
  if (!pending_.empty()) flushed_[(batch + 1) % 2].notify_one();
  idle_.notify_all();
}

OLogFile::Written OLogFile::writeShared(OFileOutputStream* file, const std::string& bytes) {
  Written out;
  if (file == nullptr) return out;
  // Under the file's lock the size before the write is where this write
  // starts: a cut-back takes these bytes and nothing another process wrote.
  const bool locked = file->lockExclusive(kFileLockWaitMs);
  uint64_t before = 0;
  const bool known = locked && file->sizeOnDisk(&before);
  const int length = static_cast<int>(bytes.size());
  const int done = file->write(reinterpret_cast<const uint8_t*>(bytes.data()), length);
  out.ok = done == length && file->sync();
  // A write that failed part way (a full disk) is cut back to the last whole line;
  // without the lock its whole lines stay and a torn one is ended by the next write.
  if (!out.ok && done > 0) out.whole = known ? file->truncate(before) : done == length;
  out.sized = file->sizeOnDisk(&out.size);
  if (locked) file->unlock();
  return out;
}

void OLogFile::waitIdle(std::unique_lock<std::mutex>& lock) {
  while (flushing_ || !pending_.empty()) {
    if (flushing_) {
      idle_.wait(lock);
    } else {
      flush(lock);
    }
  }
}

bool OLogFile::failed(uint64_t batch) const {
  for (uint64_t b : failedBatches_) {
    if (b == batch) return true;
  }
  return false;
}

void OLogFile::close() {
  std::unique_ptr<OFileOutputStream> old;
  {
    std::unique_lock<std::mutex> guard(lock_);
    waitIdle(guard);
    old.swap(file_);
    closed_ = true;
  }
}

OLogFile* OLogFiles::find(const OString* logName) {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  if (shutDown_) return nullptr;
  if (logName == nullptr) return logs_.empty() ? nullptr : logs_.front();
  for (OLogFile* log : logs_) {
    if (log->name == *logName) return log;
  }
  OLogFile* log = nullptr;
  for (auto it = retired_.begin(); it != retired_.end(); ++it) {
    if ((*it)->name == *logName) {
      log = *it;
      retired_.erase(it);
      break;
    }
  }
  if (log == nullptr) log = new OLogFile(*logName);
  log->open();
  logs_.push_back(log);
  if (openedDay_ < 0) openedDay_ = dayOf(OLogger::now());
  return log;
}

void OLogFiles::writeLine(const OString* logName, const OString& line) { write(logName, line); }

void OLogFiles::writeKind(const OString* logName, const OString& line, OLogKind kind) { write(logName, line, kind); }

void OLogFiles::queueLine(const OString* logName, const OString& line, OLogKind kind) {
  std::string bytes = line.narrow();
  for (int attempt = 0; attempt < 2; ++attempt) {
    OLogFile* log = find(logName);
    if (log == nullptr || log->queue(bytes, kind)) return;
  }
}

void OLogFiles::flushQueued(const OString* logName) {
  OLogFile* log = find(logName);
  if (log != nullptr) log->flushPending();
}

bool OLogFiles::write(const OString* logName, const OString& line, OLogKind kind) {
  std::string bytes = line.narrow();
  // A log closed under this writer (pruning, a new day) is looked up again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    OLogFile* log = find(logName);
    if (log == nullptr) return false;
    OLogFile::Result result = log->append(bytes, kind);
    if (result != OLogFile::Result::kClosed) return result == OLogFile::Result::kWritten;
  }
  return false;
}

void OLogFiles::reopenIfDayChanged() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  int64_t today = dayOf(OLogger::now());
  if (today == openedDay_) return;
  for (OLogFile* log : logs_) log->open();
  openedDay_ = today;
}

void OLogFiles::closeAll() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  for (OLogFile* log : logs_) {
    log->close();
    retired_.push_back(log);
  }
  logs_.clear();
  openedDay_ = -1;
}

void OLogFiles::shutdown() {
  std::lock_guard<std::recursive_mutex> guard(listLock_);
  shutDown_ = true;
  closeAll();
}

// OLogFile: one named log and its file. The file back end keeps every log
// object it ever made for the life of the process (closing only closes the
// file), so a writer holding one never sees it freed.
#ifndef TOV_DEBUGLIB_OLOGFILE_H
#define TOV_DEBUGLIB_OLOGFILE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ostring.h"
#include "platformlib/ofileoutputstream.h"

inline constexpr OString LOG_PATH_SEPARATOR{u"/"};
inline constexpr OString LOG_FILE_NAME_FORMAT{u"zx.%s.log"};
inline constexpr OString LOG_DEFAULT_FILE_NAME{u"zx.log"};
inline constexpr OString LOG_DATE_FORMAT{u"-[%4d-%2d-%2d]"};
inline constexpr OString LOG_FILE_SUFFIX{u".log"};
inline constexpr OString LOG_CRASH{u"crash"};

class OLogFile {
 public:
  explicit OLogFile(const OString& logName) : name(logName) {}
  // (Re)opens the file for the current day and prunes old files of this log.
  // onlyIfUnopened: only when the log has no file and was not closed meanwhile.
  void open(bool onlyIfUnopened = false);
  // Appends whole lines and returns once they are on the disk. Writers that
  // arrive while one of them writes and flushes are written and flushed
  // together by the next of them (group commit), so the cost per line falls
  // under load; a flush wakes only the writers whose lines it wrote. Other
  // processes (the program's command-line switches) append to the same daily
  // file: each write holds the file's lock, and a write that fails is cut
  // back to the size the file had under that lock, so the file never holds
  // part of a line and never loses another process's. Without the lock (its
  // wait timed out) nothing is cut back and the next write ends the torn
  // line. The next write that works first says how many lines were lost;
  // a file that could not be opened (a full disk) is opened again at most
  // once a second, its lines counted meanwhile. Routine lines stop at three
  // quarters of the day's size limit and failure lines at the limit; at
  // each one line says so and later lines of those kinds are dropped (kDropped).
  enum class Result { kWritten, kClosed, kFailed, kDropped };
  Result append(const std::string& bytes, OLogKind kind = OLogKind::kRoutine);
  // Appends without waiting: the lines go out with the next flush. False
  // when the file is closed.
  bool queue(const std::string& bytes, OLogKind kind = OLogKind::kRoutine);
  // Returns once every line appended so far is on the disk.
  void flushPending();
  // Writes what was appended, then closes the file; appends fail until open().
  void close();

  const OString name;
  static constexpr unsigned kFilesKept = 11;
  static constexpr size_t kFailuresKept = 64;
  // How long a write waits for another process's write to the same file.
  static constexpr int64_t kFileLockWaitMs = 2000;
  // Between two attempts to open a file that could not be opened.
  static constexpr int64_t kReopenDelayMs = 1000;

 private:
  struct Written {
    bool ok = false;     // written and on the disk
    bool whole = true;   // the file ends with a whole line
    bool sized = false;  // size holds the file's size afterwards
    uint64_t size = 0;
  };
  // Appends and syncs bytes holding the file's lock between processes.
  static Written writeShared(OFileOutputStream* file, const std::string& bytes);
  // Runs with lock held on entry and exit; writes the pending bytes with the lock released.
  void flush(std::unique_lock<std::mutex>& lock);
  // Waits until no flush runs and nothing is pending; afterwards none starts while lock is held.
  void waitIdle(std::unique_lock<std::mutex>& lock);
  // Waits until the batch is on the disk, flushing it when nobody else does.
  void waitFlushed(std::unique_lock<std::mutex>& lock, uint64_t batch);
  bool failed(uint64_t batch) const;
  // Opens the file again when it could not be opened before and the last attempt is kReopenDelayMs old.
  void reopenIfDue();
  // Lines that find no open file: counted for the next line that is written. Lock held.
  void dropWhileUnopened(const std::string& bytes);
  // Takes bytes into the next batch; false when they are dropped. Lock held.
  bool add(const std::string& bytes, OLogKind kind, std::unique_lock<std::mutex>& lock);
  // Whether lines of the kind are dropped for the rest of the day. Lock held.
  bool isCapped(OLogKind kind) const { return capped_ || (kind == OLogKind::kRoutine && routineCapped_); }
  // Deletes all but the newest kFilesKept files of the log, and its undated
  // file unless that is the one in use.
  static void prune(const OString& logName, const OString& currentPath);

  std::mutex lock_;
  // Writers of batch b wait on flushed_[b % 2]: at most two batches are
  // open at once (the one being written and the one gathering behind it).
  std::condition_variable flushed_[2];
  std::condition_variable idle_;
  std::unique_ptr<OFileOutputStream> file_;
  std::string pending_;
  uint64_t pendingLines_ = 0;
  uint64_t batch_ = 1;        // the batch that pending_ becomes
  uint64_t flushedBatch_ = 0; // every batch up to this one has been written
  bool flushing_ = false;
  std::vector<uint64_t> failedBatches_;  // the latest batches whose write failed
  uint64_t fileBytes_ = 0;      // the file's size: what it held at open and every batch written since
  uint64_t acceptedBytes_ = 0;  // fileBytes_ and the bytes on their way
  bool capped_ = false;         // the day's limit was reached: lines are dropped
  bool routineCapped_ = false;  // three quarters of it were reached: routine lines are dropped
  uint64_t droppedLines_ = 0;   // lines lost to failed writes, not yet reported
  bool torn_ = false;           // a failed write could not be cut back
  bool closed_ = false;         // close() ran: writers look the log up again
  std::chrono::steady_clock::time_point nextOpen_{};  // an unopened file is tried again from then on
};

// The process's log files: the back end behind OLogger.
class OLogFiles : public OLogBackend {
 public:
  static OLogFiles& instance();
  void writeLine(const OString* logName, const OString& line) override;
  void writeKind(const OString* logName, const OString& line, OLogKind kind) override;
  void queueLine(const OString* logName, const OString& line, OLogKind kind = OLogKind::kRoutine) override;
  void flushQueued(const OString* logName) override;
  // writeKind that tells whether the line is on the disk.
  bool write(const OString* logName, const OString& line, OLogKind kind = OLogKind::kRoutine);

  // Bytes each log's file of a day may reach ("log_file_max_bytes"); routine
  // lines stop at routineBytes() of them.
  static constexpr uint64_t kDefaultMaxFileBytes = 64ull << 20;
  static uint64_t routineBytes(uint64_t maxBytes) { return maxBytes - maxBytes / 4; }
  void setMaxFileBytes(uint64_t bytes) { maxFileBytes_.store(bytes); }
  uint64_t maxFileBytes() const { return maxFileBytes_.load(); }

  // Reopens every log when the UTC day differs from the day of the last open.
  // The debug thread calls it every 5 s; tests call it after moving the clock.
  void reopenIfDayChanged();

  OString folder();
  bool daily();
  // Also ends a shutdown: lines are taken again.
  void configure(const OString& folder, bool daily);
  // "folder/zx.<name>.log[-[date]].log" for the given UTC time.
  OString pathFor(const OString& logName, int64_t utcSeconds);
  // Closes and forgets every log; the next line to a name opens it again
  // (and prunes its old files).
  void closeAll();
  // closeAll, and every later line is dropped until configure(). Safe while
  // other threads write: a line is either on the disk or dropped.
  void shutdown();

 private:
  OLogFile* find(const OString* logName);
  std::recursive_mutex listLock_;
  std::vector<OLogFile*> logs_;     // open logs, the default one first
  std::vector<OLogFile*> retired_;  // closed logs, kept because writers may still hold them
  OString folder_;
  bool daily_ = false;
  bool shutDown_ = false;
  int64_t openedDay_ = -1;
  std::atomic<uint64_t> maxFileBytes_{kDefaultMaxFileBytes};
};

#endif  // TOV_DEBUGLIB_OLOGFILE_H

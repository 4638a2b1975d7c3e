// OLogFile: one named log and its file. The file back end keeps every log
// opened in this process; none is removed before shutdown.
#ifndef TOV_DEBUGLIB_OLOGFILE_H
#define TOV_DEBUGLIB_OLOGFILE_H

#include <memory>
#include <mutex>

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
  void open();

  OString name;
  std::unique_ptr<OFileOutputStream> file;
  std::recursive_mutex lock;

  static constexpr unsigned kFilesKept = 11;
};

// The process's log files: the back end behind OLogger.
class OLogFiles : public OLogBackend {
 public:
  static OLogFiles& instance();
  void writeLine(const OString* logName, const OString& line) override;

  // Reopens every log when the UTC day differs from the day of the last open.
  // The debug thread calls it every 5 s; tests call it after moving the clock.
  void reopenIfDayChanged();

  OString folder();
  bool daily();
  void configure(const OString& folder, bool daily);
  // "folder/zx.<name>.log[-[date]].log" for the given UTC time.
  OString pathFor(const OString& logName, int64_t utcSeconds);
  // Closes and forgets every log (shutdown).
  void closeAll();

 private:
  OLogFile* find(const OString* logName);
  std::recursive_mutex listLock_;
  std::vector<OLogFile*> logs_;
  OString folder_;
  bool daily_ = false;
  int64_t openedDay_ = -1;
};

#endif  // TOV_DEBUGLIB_OLOGFILE_H

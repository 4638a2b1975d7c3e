/*
 * Keeps the start-up history database in the shared process state. One mutex orders the opening,
 * each recorded start and the final close, and a missing database turns every later call into a
 * no-op.
 */
#include "tovexe/src/process/startuphistory.h"

#include <mutex>

#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

// With 30 kept, the trim runs at open before this start's row is added, so the table holds up to
// 31 rows until the next open.
constexpr OString kTrim{u"DELETE FROM startups WHERE ID NOT IN (SELECT ID FROM startups ORDER BY ID DESC LIMIT ?)"};
constexpr OString kInsertStarted{u"INSERT INTO startups (RESULT, TOVVERSION) VALUES (?, ?)"};
constexpr OString kInsertFailed{u"INSERT INTO startups (RESULT, NOTES, TOVVERSION) VALUES (?, ?, ?)"};
constexpr OString kShutdown{
    u"UPDATE startups SET SHUTDOWN=datetime('NOW') WHERE ID = (SELECT MAX(ID) FROM startups);"};

// Two stop sequences of one process must write and close once.
std::mutex& historyLock() {
  // Allocated and never deleted, so it stays usable while the process is ending.
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace

bool openStartupHistory() {
  auto db = openDataFile(FOLDER_LOGS, STARTUP_FILE_NAME);
  if (db) {
    db->createTableIfMissing(&TABLE_STARTUPS, &SQL_CREATE_STARTUPS);
    db->execute(&kTrim, {STARTUP_ROWS_KEPT});
  }
  std::lock_guard<std::mutex> guard(historyLock());
  Tovhost::state().startupDatabase = std::move(db);
  return true;
}

bool recordStartup(bool started, const OString* notes) {
  std::lock_guard<std::mutex> guard(historyLock());
  Database* db = Tovhost::state().startupDatabase.get();
  if (db == nullptr) return false;
  const OString& version = Tovhost::state().version;
  if (started) return db->execute(&kInsertStarted, {1, version});
  return db->execute(&kInsertFailed, {1, notes, version});
}

void recordShutdownAndClose() {
  std::lock_guard<std::mutex> guard(historyLock());
  auto& db = Tovhost::state().startupDatabase;
  if (!db) return;
  db->execute(&kShutdown);
  db.reset();
}

#include "tovexe/src/process/database.h"

#include <sqlite3.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "corelib/ologger.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/oprivatefile.h"

namespace {

constexpr OString kLog{u"database"};
constexpr int kBusyTimeoutMs = 5000;
constexpr int kShortWaits = 200;  // 1 ms each, then 10 ms each until kBusyTimeoutMs

// SQLite's own timeout sleeps up to 100 ms a try, so a page's poll that meets an
// install's commit (a lock held for a few milliseconds) would wait a tenth of a
// second, and the install's next commit behind the poll as long. Short sleeps
// first, the same 5 s in all.
int waitForLock(void*, int tries) {
  if (tries < kShortWaits) {
    sqlite3_sleep(1);
    return 1;
  }
  if (kShortWaits + (tries - kShortWaits) * 10 >= kBusyTimeoutMs) return 0;
  sqlite3_sleep(10);
  return 1;
}

using ConnectionLock = std::lock_guard<std::recursive_mutex>;

class Statement {
 public:
  ~Statement() { reset(); }
  void reset() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  // Prepares and binds every value; false when either fails.
  bool prepare(sqlite3* db, const OString* text, const Database::Values& values) {
    std::string sql = text->narrow();
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &stmt_, nullptr) != SQLITE_OK) {
      return false;
    }
    if (stmt_ == nullptr) return false;  // only blanks or comments
    for (size_t i = 0; i < values.size(); ++i) {
      const Database::Value& v = values[i];
      int index = static_cast<int>(i) + 1;
      int rc;
      if (v.isInteger()) {
        rc = sqlite3_bind_int64(stmt_, index, v.integer());
      } else if (v.isText()) {
        rc = sqlite3_bind_text(stmt_, index, v.text().data(), static_cast<int>(v.text().size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt_, index);
      }
      if (rc != SQLITE_OK) return false;
    }
    return true;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void logStatementError(const char* operation, sqlite3* db, const OString* statement) {
  OLOG_FAILURE_AT(&kLog, operation, "Database query prepare error [%s] for statement [%s]", sqlite3_errmsg(db), statement);
}

// The longest a call waits for a free descriptor: a busy process frees one within moments, and a caller
// (a page's request among them) is answered within the bound all the same.
constexpr int64_t kDescriptorWaitMs = 30000;

// rc as a status; SQLite could not open a file (the database, its journal) for want of a descriptor
// carries that errno, so that it is waited out.
OStatus statusOf(sqlite3* db, int rc, const std::string& context) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return OStatus::success();
  int primary = rc & 0xff;
  int err = db != nullptr ? sqlite3_system_errno(db) : 0;
  if ((primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) && (err == EMFILE || err == ENFILE)) {
    return OStatus::fromErrno(err, context);
  }
  return OStatus::fromCode(static_cast<uint32_t>(rc), context + ": " + sqlite3_errstr(rc));
}

}  // namespace

std::unique_ptr<Database> Database::open(const OString* path) {
  if (path == nullptr) return nullptr;
  std::string file = path->narrow();
  sqlite3* db = nullptr;
  int rc = SQLITE_OK;
  ODescriptorWait::retry(
      [&] {
        // The games' and channels' state is the service's alone; SQLite gives a
        // journal the mode of its database, and one an older version left is brought along.
        if (!OPrivateFile::prepare(path) && (errno == EMFILE || errno == ENFILE)) {
          return OStatus::fromErrno(errno, "open " + file);
        }
        for (const char* suffix : {"-journal", "-wal", "-shm"}) {
          OString journal(*path);
          journal.appendNarrow(suffix);
          OPrivateFile::restrict(&journal);
        }
        sqlite3_close(db);
        db = nullptr;
        // FULLMUTEX: connections are shared between threads whatever the global mode.
        rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
        return statusOf(db, rc, "open " + file);
      },
      ODescriptorWait::within(kDescriptorWaitMs), *path);
  if (rc != SQLITE_OK) {
    OLOG_FAILURE_AT(&kLog, "Database::open", "Unable to open channel database: %s due to error [%s]", path,
                    db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
  }
  // Two connections share games.dat: a write that meets the other's read waits instead of failing.
  sqlite3_busy_handler(db, waitForLock, nullptr);
  OLOG_AT(&kLog, "Database::open", "Database Opened: %s", path);
  // SQLite falls back to reading a file it cannot open for writing: the service serves on from it.
  if (sqlite3_db_readonly(db, "main") == 1) {
    OLOG_AT(&kLog, "Database::open", "Data file %s can only be read for now: its changes wait until it can be written",
            path);
  }
  return std::unique_ptr<Database>(new Database(db, file));
}

Database::~Database() { sqlite3_close_v2(db_); }

bool Database::writable() {
  if (sqlite3_db_readonly(db_, "main") != 1) return true;
  // A transaction's statements stay on the connection that began it.
  if (!sqlite3_get_autocommit(db_)) return false;
  sqlite3* fresh = nullptr;
  int rc = sqlite3_open_v2(path_.c_str(), &fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK || sqlite3_db_readonly(fresh, "main") != 0) {
    sqlite3_close(fresh);
    return false;
  }
  sqlite3_busy_handler(fresh, waitForLock, nullptr);
  sqlite3_close_v2(db_);
  db_ = fresh;
  OString shown{std::string_view(path_)};
  OLOG_AT(&kLog, "Database::open", "Data file %s can be written again: opened anew for writing", &shown);
  return true;
}

Database::Integrity Database::checkIntegrity(std::string* detail) {
  ConnectionLock hold(lock_);
  auto damage = [](int rc) { return (rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT; };
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, "PRAGMA integrity_check", -1, &stmt, nullptr);
  Integrity result = Integrity::kUnknown;
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    std::string first = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    result = first == "ok" ? Integrity::kSound : Integrity::kDamaged;
    if (detail != nullptr) *detail = first;
  } else {
    if (damage(rc)) result = Integrity::kDamaged;
    if (detail != nullptr) *detail = sqlite3_errmsg(db_);
  }
  sqlite3_finalize(stmt);
  return result;
}

bool Database::createTableIfMissing(const OString* table, const OString* createStatement) {
  return tableExists(table) || execute(createStatement);
}

bool Database::tableExists(const OString* table) {
  if (table == nullptr) return false;
  static constexpr OString kQuery{u"SELECT name FROM sqlite_master WHERE type='table' AND name=?;"};
  static constexpr OString kData{u"data"};
  auto result = executeForJson(&kQuery, {table}, &kData);
  if (!result->selectKey(&kData)) return false;
  return result->size() == 1;
}

bool Database::execute(const OString* statement, const Values& values, int64_t* rowId) {
  return run(statement, values, rowId) >= 0;
}

int64_t Database::executeChanges(const OString* statement, const Values& values) {
  return run(statement, values, nullptr);
}

int64_t Database::run(const OString* statement, const Values& values, int64_t* rowId) {
  if (statement == nullptr) return -1;
  int64_t changed = -1;
  // A write opens its journal: without a free descriptor it is run again once there is one, the connection
  // left to others meanwhile (unless a transaction holds it).
  OString file{std::string_view(path_)};
  OStatus ran = ODescriptorWait::retry([&] { return runOnce(statement, values, rowId, &changed); },
                                       ODescriptorWait::within(kDescriptorWaitMs), file);
  if (ran.outOfDescriptors()) logStatementError("Database::execute", db_, statement);
  return changed;
}

OStatus Database::runOnce(const OString* statement, const Values& values, int64_t* rowId, int64_t* changed) {
  ConnectionLock lock(lock_);
  const bool inTransaction = !sqlite3_get_autocommit(db_);
  Statement st;
  int rc = SQLITE_OK;
  bool prepared = st.prepare(db_, statement, values);
  // A change on a connection that could only read: the file may be writable again by now.
  if (prepared && !inTransaction && !sqlite3_stmt_readonly(st.get()) && sqlite3_db_readonly(db_, "main") == 1) {
    st.reset();
    writable();
    prepared = st.prepare(db_, statement, values);
  }
  if (prepared) {
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    }
  } else {
    rc = sqlite3_errcode(db_);
    if (rc == SQLITE_OK) rc = SQLITE_ERROR;
  }
  if (rc != SQLITE_DONE) {
    OStatus status = statusOf(db_, rc, "run");
    // A transaction the failure ended is not run again statement by statement.
    if (status.outOfDescriptors() && !(inTransaction && sqlite3_get_autocommit(db_))) return status;
    logStatementError("Database::execute", db_, statement);
    return OStatus::fromCode(static_cast<uint32_t>(rc), "run");
  }
  if (rowId != nullptr) *rowId = sqlite3_last_insert_rowid(db_);
  *changed = sqlite3_changes64(db_);
  sqlite3_db_cacheflush(db_);
  return OStatus::success();
}

bool Database::transaction(const std::function<bool()>& work) {
  static constexpr OString kBegin{u"BEGIN IMMEDIATE"}, kCommit{u"COMMIT"}, kRollback{u"ROLLBACK"};
  ConnectionLock lock(lock_);
  // BEGIN writes nothing itself: a connection that could only read is made a writing one before it.
  writable();
  if (!execute(&kBegin)) return false;
  if (work() && execute(&kCommit)) return true;
  if (!sqlite3_get_autocommit(db_)) execute(&kRollback);
  return false;
}

int32_t Database::executeCountResults(const OString* statement, const Values& values) {
  if (statement == nullptr) return 0;
  ConnectionLock lock(lock_);
  Statement st;
  if (!st.prepare(db_, statement, values)) {
    logStatementError("Database::executeCountResults", db_, statement);
    return 0;
  }
  int32_t count = 0;
  while (sqlite3_step(st.get()) == SQLITE_ROW) ++count;
  return count;
}

std::unique_ptr<DatabaseQueryJson> Database::executeForJson(const OString* statement, const Values& values,
                                                            const OString* key) {
  static constexpr OString kStatus{u"status"};
  static constexpr OString kFailed{u"failed"};
  static constexpr OString kSuccess{u"success"};
  auto document = OJSon::createObject();
  document->setString(&kStatus, &kFailed);
  if (statement == nullptr || key == nullptr) return document;

  ConnectionLock lock(lock_);
  Statement st;
  if (!st.prepare(db_, statement, values)) {
    logStatementError("Database::executeForJson", db_, statement);
    return document;
  }
  document->createArray(key);
  int columns = sqlite3_column_count(st.get());
  std::vector<OString> names;
  names.reserve(static_cast<size_t>(columns));
  for (int c = 0; c < columns; ++c) names.emplace_back(sqlite3_column_name(st.get(), c));
  document->setString(&kStatus, &kSuccess);

  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    OJSon row;
    for (int c = 0; c < columns; ++c) {
      const OString* name = &names[static_cast<size_t>(c)];
      int type = sqlite3_column_type(st.get(), c);
      switch (type) {
        case SQLITE_INTEGER:
          row.setInt64(name, sqlite3_column_int64(st.get(), c));
          break;
        case SQLITE_FLOAT:
          row.setDouble(name, sqlite3_column_double(st.get(), c));
          break;
        case SQLITE_TEXT: {
          const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), c));
          OString value{std::string_view(text != nullptr ? text : "",
                                         static_cast<size_t>(sqlite3_column_bytes(st.get(), c)))};
          row.setString(name, &value);
          break;
        }
        case SQLITE_NULL:
          break;
        default:
          OLOG_FAILURE_AT(&kLog, "Database::executeForJson", "Unable to handle sqlite3 column type [%d] in sql request [%s]",
                          type, statement);
          break;
      }
    }
    if (row.size() > 0) {
      document->putDocument(key, &row);
    } else {
      OLOG_AT(nullptr, "Database::executeForJson", "No Object to add");
    }
  }
  return document;
}

/*
 * Keeps the registry in two SQLite tables, keys as a tree of rows linked by parent id and values
 * keyed by key id and name, and turns SQLite results into Windows error codes. open creates the
 * file with owner-only mode, opens it, and lays down the schema only when the file's user_version
 * is below the current one. Every later method runs prepared Statements over the one connection,
 * and each write runs inside an IMMEDIATE Transaction that rolls back unless committed. Writes
 * check the key's existence inside that same transaction, so a key another process has deleted
 * fails with ERROR_KEY_DELETED instead of being written below.
 */
#include "platformlib/oregistrystore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "corelib/ologger.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/oplatformpaths.h"

namespace {

// The schema's version in the file's user_version; 0 is a new file (or one
// written before the version was kept).
constexpr int kSchemaVersion = 1;
// Key names are unique per parent without regard to case, through NOCASE in the UNIQUE constraint,
// and value names are unique per key in the same way. The four roots get the fixed ids 1 to 4 with
// parent 0, and INSERT OR IGNORE makes a rerun leave them as they are. The last statement stamps
// version 1, matching kSchemaVersion, and prepare reads that stamp to skip all of this.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL,"
    " name TEXT NOT NULL COLLATE NOCASE, UNIQUE(parent, name));"
    "CREATE TABLE IF NOT EXISTS reg_values(key_id INTEGER NOT NULL, name TEXT NOT NULL COLLATE NOCASE,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key_id, name));"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name) VALUES (1, 0, 'HKEY_CLASSES_ROOT'),"
    " (2, 0, 'HKEY_LOCAL_MACHINE'), (3, 0, 'HKEY_USERS'), (4, 0, 'HKEY_CURRENT_CONFIG');"
    "PRAGMA user_version = 1;";

uint32_t codeFor(int rc) {
  // Only the low byte is tested, so an extended result such as SQLITE_BUSY_SNAPSHOT (517, low byte
  // 5) maps as plain SQLITE_BUSY. Anything not listed, SQLITE_CORRUPT and SQLITE_NOTADB among
  // them, becomes ERROR_BADDB.
  switch (rc & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return 0;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return OErrorCodes::ERROR_ACCESS_DENIED;
    case SQLITE_FULL:
      return OErrorCodes::ERROR_DISK_FULL;
    case SQLITE_NOMEM:
      return OErrorCodes::ERROR_NOT_ENOUGH_MEMORY;
    // Another process holds the store past the busy timeout: not a damaged store.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return OErrorCodes::ERROR_SHARING_VIOLATION;
    default:
      return ORegistryStore::ERROR_BADDB;
  }
}

// One prepared statement; every value is bound.
class Statement {
 public:
  // A prepare failure stays in rc_, so later binds do nothing and step returns that failure, and
  // callers need to check only step's result. index_ fills placeholders left to right, so bind
  // calls must follow the order of the ? marks.
  Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement& bind(int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, ++index_, v);
    return *this;
  }
  Statement& bind(const std::string& text) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bindBlob(const std::string& data) {
    if (rc_ == SQLITE_OK)
      rc_ = sqlite3_bind_blob(stmt_, ++index_, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int step() {
    // After an error or SQLITE_DONE, further calls return that same code without stepping again.
    // Only a row lets the next call advance.
    if (rc_ != SQLITE_OK && rc_ != SQLITE_ROW) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string text(int column) const {
    // Reads the column as raw bytes with its byte count, so names and data keep any embedded zero
    // bytes. A NULL column gives an empty string.
    const void* p = sqlite3_column_blob(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_;
  int index_ = 0;
};

// Rolls back unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, waiting up to the busy timeout, so no other
  // writer can change what the reads inside see before the commit.
  explicit Transaction(sqlite3* db) : db_(db) { rc_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); }
  ~Transaction() {
    // Rolls back only a transaction that began and never reached commit, so an early return from
    // any step undoes every row written so far.
    if (rc_ == SQLITE_OK && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  uint32_t begun() const { return codeFor(rc_); }
  uint32_t commit() { return codeFor(commitStatus()); }
  // The SQLite results of BEGIN and COMMIT.
  int beginStatus() const { return rc_; }
  int commitStatus() {
    done_ = true;
    return sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
  int rc_;
  bool done_ = false;
};

int schemaVersion(sqlite3* db, int* version) {
  Statement s(db, "PRAGMA user_version");
  int rc = s.step();
  if (rc != SQLITE_ROW) return rc;
  *version = static_cast<int>(s.integer(0));
  return SQLITE_OK;
}

// Only a new file is written to here: opening an existing one takes no write
// lock, so a read never waits for another process's write. WAL lets readers
// go on while a writer holds its transaction.
int prepare(sqlite3* db) {
  int version = 0;
  int rc = schemaVersion(db, &version);
  // A file already at the current version returns here without taking a lock or changing the
  // journal mode.
  if (rc != SQLITE_OK || version >= kSchemaVersion) return rc;
  // The WAL setting is stored in the file, so later opens by any process keep it.
  rc = sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  Transaction t(db);
  if (t.beginStatus() != SQLITE_OK) return t.beginStatus();
  // Another process may have made it while this one waited for the lock.
  rc = schemaVersion(db, &version);
  if (rc != SQLITE_OK || version >= kSchemaVersion) return rc;
  // A failure part-way through the schema batch returns, and the destructor rolls back.
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  return t.commitStatus();
}

}  // namespace

std::string ORegistryStore::path() { return OPlatformPaths::platformState() + "/registry.db"; }

std::unique_ptr<ORegistryStore> ORegistryStore::open(OStatus* status) {
  std::string file = path();
  OPlatformPaths::ensureFolder(OPlatformPaths::platformState());
  // Created here so that it is never readable by others, not even for a moment.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_NOFOLLOW makes a symlink in the last position fail here, and the failure is reported with
  // its errno.
  if (fd < 0) {
    *status = OStatus::fromErrno(errno, "open " + file);
    return nullptr;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_CREATE is not passed, so the file made above must still exist. FULLMUTEX
  // serializes calls from several threads on the one connection.
  int rc =
      sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (rc == SQLITE_OK) {
    // Each statement waits up to 5000 ms for another process's lock before failing with
    // SQLITE_BUSY, which codeFor reports as ERROR_SHARING_VIOLATION.
    sqlite3_busy_timeout(db, 5000);
    rc = prepare(db);
  }
  if (rc != SQLITE_OK) {
    // sqlite3_open_v2 can hand back a handle even when it fails, so the message is taken from that
    // handle when there is one, and the handle is closed in either case.
    OLOG_FAILURE_AT(nullptr, "ORegistryStore::open", "Unable to open %s: %s", file.c_str(), db ? sqlite3_errmsg(db) : "");
    sqlite3_close(db);
    *status = OStatus::fromCode(codeFor(rc), "open " + file);
    return nullptr;
  }
  *status = OStatus::success();
  return std::unique_ptr<ORegistryStore>(new ORegistryStore(db));
}

ORegistryStore::~ORegistryStore() { sqlite3_close(db_); }

uint32_t ORegistryStore::findKey(int64_t parent, const std::string& name, int64_t* id) {
  Statement s(db_, "SELECT id FROM reg_keys WHERE parent = ? AND name = ?");
  int rc = s.bind(parent).bind(name).step();
  if (rc == SQLITE_ROW) {
    *id = s.integer(0);
    return 0;
  }
  // No row means no child of that name, matched without regard to case. The result is
  // ERROR_FILE_NOT_FOUND, which findOrCreate takes as its cue to insert.
  return rc == SQLITE_DONE ? OErrorCodes::ERROR_FILE_NOT_FOUND : codeFor(rc);
}

uint32_t ORegistryStore::findOrCreate(int64_t parent, const std::string& name, int64_t* id) {
  uint32_t error = findKey(parent, name, id);
  if (error != OErrorCodes::ERROR_FILE_NOT_FOUND) return error;
  Statement s(db_, "INSERT INTO reg_keys(parent, name) VALUES (?, ?)");
  int rc = s.bind(parent).bind(name).step();
  // The find and this insert run inside createKeys' transaction, so another writer cannot add the
  // same name in between and trip UNIQUE(parent, name).
  if (rc != SQLITE_DONE) return codeFor(rc);
  // Read inside the same transaction as the insert.
  *id = sqlite3_last_insert_rowid(db_);
  return 0;
}

uint32_t ORegistryStore::createKeys(int64_t parent, const std::vector<std::string>& names, int64_t* id) {
  Transaction t(db_);
  if (uint32_t error = t.begun()) return error;
  if (uint32_t error = keyExists(parent)) return error;
  // Example: parent 2 with names {"Software", "Maker"} finds or makes Software under key 2, then
  // Maker under that, and *id becomes Maker's id. An empty list commits at once and gives parent
  // itself. On any failure *id is unchanged and inserted levels roll back.
  int64_t current = parent;
  for (const std::string& name : names) {
    if (uint32_t error = findOrCreate(current, name, &current)) return error;
  }
  if (uint32_t error = t.commit()) return error;
  *id = current;
  return 0;
}

uint32_t ORegistryStore::keyExists(int64_t id) {
  Statement s(db_, "SELECT 1 FROM reg_keys WHERE id = ?");
  int rc = s.bind(id).step();
  if (rc == SQLITE_ROW) return 0;
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : codeFor(rc);
}

uint32_t ORegistryStore::deleteKey(int64_t id) {
  // Ids 1 to 4 are the roots, so this refuses every root and any id at or below 0 without touching
  // the store.
  if (id <= CURRENT_CONFIG) return OErrorCodes::ERROR_ACCESS_DENIED;
  Transaction t(db_);
  if (uint32_t error = t.begun()) return error;
  // A missing key is reported as ERROR_FILE_NOT_FOUND, like a path that is not there.
  if (uint32_t error = keyExists(id)) return error == ERROR_KEY_DELETED ? OErrorCodes::ERROR_FILE_NOT_FOUND : error;
  Statement children(db_, "SELECT 1 FROM reg_keys WHERE parent = ? LIMIT 1");
  int rc = children.bind(id).step();
  if (rc == SQLITE_ROW) return OErrorCodes::ERROR_ACCESS_DENIED;
  if (rc != SQLITE_DONE) return codeFor(rc);
  // Values go first and the key row after them, and both are undone together if either step fails.
  Statement values(db_, "DELETE FROM reg_values WHERE key_id = ?");
  rc = values.bind(id).step();
  if (rc != SQLITE_DONE) return codeFor(rc);
  Statement key(db_, "DELETE FROM reg_keys WHERE id = ?");
  rc = key.bind(id).step();
  if (rc != SQLITE_DONE) return codeFor(rc);
  return t.commit();
}

uint32_t ORegistryStore::listSubKeys(int64_t id, std::vector<std::pair<int64_t, std::string>>* children) {
  // Rows are appended to whatever *children already holds. ORDER BY uses the column's NOCASE
  // collation, so "alpha" sorts before "Beta". Rows appended before a failing step stay in the
  // vector.
  if (uint32_t error = keyExists(id)) return error;
  Statement s(db_, "SELECT id, name FROM reg_keys WHERE parent = ? ORDER BY name");
  s.bind(id);
  int rc;
  while ((rc = s.step()) == SQLITE_ROW) children->emplace_back(s.integer(0), s.text(1));
  return rc == SQLITE_DONE ? 0 : codeFor(rc);
}

uint32_t ORegistryStore::setValue(int64_t key, const std::string& name, uint32_t type, const std::string& data) {
  Transaction t(db_);
  if (uint32_t error = t.begun()) return error;
  if (uint32_t error = keyExists(key)) return error;
  // An upsert keeps the spelling the value was created with, as the system does.
  Statement s(db_,
              "INSERT INTO reg_values(key_id, name, type, data) VALUES (?, ?, ?, ?)"
              " ON CONFLICT(key_id, name) DO UPDATE SET type = excluded.type, data = excluded.data");
  // A new name is stored with the spelling given. A name that matches an existing one without
  // regard to case keeps that row and its spelling, and only type and data are replaced.
  int rc = s.bind(key).bind(name).bind(static_cast<int64_t>(type)).bindBlob(data).step();
  if (rc != SQLITE_DONE) return codeFor(rc);
  return t.commit();
}

uint32_t ORegistryStore::queryValue(int64_t key, const std::string& name, uint32_t* type, std::string* data) {
  if (uint32_t error = keyExists(key)) return error;
  Statement s(db_, "SELECT type, data FROM reg_values WHERE key_id = ? AND name = ?");
  int rc = s.bind(key).bind(name).step();
  // A key that exists without this value gives ERROR_FILE_NOT_FOUND, unlike ERROR_KEY_DELETED for
  // a missing key, and *type and *data change only on success.
  if (rc == SQLITE_DONE) return OErrorCodes::ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return codeFor(rc);
  *type = static_cast<uint32_t>(s.integer(0));
  *data = s.text(1);
  return 0;
}

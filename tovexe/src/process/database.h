// Database: the service's one way into its SQLite files. Every statement gets
// its values as bound parameters; nothing from outside enters statement text.
// Each call prepares, runs and finalises its statement while holding the
// connection's own mutex, so a connection may be shared between threads and
// an insert's row id is never another thread's.
#ifndef TOV_TOVEXE_SRC_DATABASE_H
#define TOV_TOVEXE_SRC_DATABASE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "platformlib/ostatus.h"

struct sqlite3;

// {"status": "success" | "failed", <key>: [one object per row]}
using DatabaseQueryJson = OJSon;

class Database {
 public:
  // One bound value: text (one byte per code unit), a signed 64-bit integer,
  // or NULL for a null text.
  class Value {
   public:
    Value(const OString* text) : isText_(text != nullptr), text_(text != nullptr ? text->narrow() : "") {}  // NOLINT
    Value(const OString& text) : Value(&text) {}                                                        // NOLINT
    Value(const std::unique_ptr<OString>& text) : Value(text.get()) {}                                  // NOLINT
    Value(const char* text) : isText_(text != nullptr), text_(text != nullptr ? text : "") {}           // NOLINT
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    Value(T integer) : isInteger_(true), integer_(static_cast<int64_t>(integer)) {}  // NOLINT

    bool isText() const { return isText_; }
    bool isInteger() const { return isInteger_; }
    const std::string& text() const { return text_; }
    int64_t integer() const { return integer_; }

   private:
    bool isText_ = false;
    bool isInteger_ = false;
    std::string text_;
    int64_t integer_ = 0;
  };
  using Values = std::vector<Value>;

  // Opens read-write, creating the file when missing; null (logged) on failure. A
  // process without a free descriptor is waited out for a while, at the open and
  // at each change (which opens the journal). A file that cannot be written now
  // (its folder or disk read-only) is opened for reading; the first change after
  // it can be written again opens it anew for writing.
  static std::unique_ptr<Database> open(const OString* path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  enum class Integrity { kSound, kDamaged, kUnknown };
  // The file's integrity check. kDamaged: not a database, or the check found
  // a fault (detail says which); kUnknown: the check could not run (busy, an
  // I/O error), which says nothing about the file.
  Integrity checkIntegrity(std::string* detail);

  bool tableExists(const OString* table);
  // Runs the create statement when the table is missing; true when the table is there afterwards.
  bool createTableIfMissing(const OString* table, const OString* createStatement);
  // Runs the statement to completion; rowId receives the last inserted row id.
  bool execute(const OString* statement, const Values& values = {}, int64_t* rowId = nullptr);
  // Runs a change to completion; the number of rows it changed, or -1 when it failed.
  // Lets a conditional update tell whether its condition still held.
  int64_t executeChanges(const OString* statement, const Values& values = {});
  // Rows the query yields; 0 when it does not prepare.
  int32_t executeCountResults(const OString* statement, const Values& values = {});
  // Never null.
  std::unique_ptr<DatabaseQueryJson> executeForJson(const OString* statement, const Values& values,
                                                    const OString* key);
  // Runs work as one write transaction, taken before its first read: commits
  // when work answers true, else rolls back. The connection stays held for
  // the whole length, so no other thread's statement lands inside it.
  bool transaction(const std::function<bool()>& work);

 private:
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  // The statement's changed rows, or -1 when it failed.
  int64_t run(const OString* statement, const Values& values, int64_t* rowId);
  // One try of run: *changed set on success; a failure for want of a descriptor is not logged.
  OStatus runOnce(const OString* statement, const Values& values, int64_t* rowId, int64_t* changed);
  // A connection that could only read is replaced by one that writes, when the file
  // can be written now; never inside a transaction. True when the connection writes.
  bool writable();

  // Held across every call (prepare, steps, the error text, the row id), so
  // another thread's statement cannot fall between, and across the swap of
  // a read-only connection for a writing one.
  std::recursive_mutex lock_;
  sqlite3* db_;
  const std::string path_;
};

#endif  // TOV_TOVEXE_SRC_DATABASE_H

/*
 * Tests the SQLite-backed Database class and openDataFile. The DatabaseTest fixture opens
 * games.dat in the data folder under a fresh temp root and creates a table t. Each test then goes
 * through the run, query and count helpers, which turn C strings into OString and call execute,
 * executeForJson and executeCountResults. The tests cover opening and logging, replacing a damaged
 * file, waiting for file descriptors, bound values, 64-bit integers, the shape of the JSON query
 * document, contention between connections and threads, and a file that becomes writable after it
 * was opened read-only. Most cases check both a result and exact log lines, read through
 * LogCapture by category and text.
 */
#include "tovexe/src/process/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corelib/ostringoutputstream.h"
#include "formatlib/tests/testsupport.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/tovfolders.h"

namespace fs = std::filesystem;

namespace {

// The document as OJSon::write prints it; compact below takes its layout out for comparison.
std::string written(const OJSon& json) {
  OStringOutputStream out;
  json.write(&out);
  return out.text->narrow();
}

// The document's text without blanks and line ends, for compact comparison.
std::string compact(const OJSon& json) {
  std::string text = written(json), out;
  bool inString = false;
  for (char c : text) {
    // A quote flips whether we are inside a string, so blanks inside string values survive: {"a
    // b": 1} becomes {"a b":1}.
    if (c == '"') inString = !inString;
    if (inString || (c != ' ' && c != '\n')) out.push_back(c);
  }
  return out;
}

// Each test gets its own temp root, an open connection in db and an empty table t.
class DatabaseTest : public TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    // The folder must exist first: OpenFailuresGiveNull shows that open gives null when a folder
    // is missing.
    fs::create_directories(path("var/lib/Kelo Tovlink"));
    file = opath("var/lib/Kelo Tovlink/games.dat");
    db = Database::open(&file);
    ASSERT_NE(db, nullptr);
    // The columns cover each storage class: an integer key, UNIQUE text for constraint failures,
    // integer, real and blob.
    ASSERT_TRUE(run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, r REAL, b BLOB);"));
  }
  // rowId, when given, receives the id of the inserted row if the statement succeeds.
  bool run(const char* sql, const Database::Values& values = {}, int64_t* rowId = nullptr) {
    OString s(sql);
    return db->execute(&s, values, rowId);
  }
  // key names the member that holds the array of rows in the returned document.
  std::unique_ptr<DatabaseQueryJson> query(const char* sql, const Database::Values& values = {},
                                           const char* key = "data") {
    OString s(sql), k(key);
    return db->executeForJson(&s, values, &k);
  }
  // The number of result rows. CountResults shows that a failed statement also gives 0.
  int32_t count(const char* sql, const Database::Values& values = {}) {
    OString s(sql);
    return db->executeCountResults(&s, values);
  }

  OString file;
  std::unique_ptr<Database> db;
};

// ---- opening ----

TEST_F(DatabaseTest, OpenLogsAndCreatesTheFile) {
  // SetUp's open already created the file. The second open must log exactly one entry line and one
  // line naming the opened path.
  EXPECT_TRUE(fs::exists(path("var/lib/Kelo Tovlink/games.dat")));
  LogCapture log;
  OString other = opath("var/lib/Kelo Tovlink/other.dat");
  EXPECT_NE(Database::open(&other), nullptr);
  EXPECT_EQ(log.count("database", "Database::open:"), 1u);
  EXPECT_EQ(log.count("database", "Database Opened: " + path("var/lib/Kelo Tovlink/other.dat")), 1u);
}

TEST_F(DatabaseTest, OpenFailuresGiveNull) {
  LogCapture log;
  // A null path gives null without writing a single database log line.
  EXPECT_EQ(Database::open(nullptr), nullptr);
  EXPECT_EQ(log.count("database", ""), 0u);
  OString missingFolder = opath("no/such/folder/x.dat");
  EXPECT_EQ(Database::open(&missingFolder), nullptr);
  EXPECT_EQ(log.count("database", "Unable to open channel database: " + path("no/such/folder/x.dat") +
                                      " due to error [unable to open database file]"),
            1u);
}

// A data file that is not a database, or whose pages are damaged, is set
// aside whole with the date and a new, empty one takes its place; a sound
// file is opened as it is.
TEST_F(DatabaseTest, DamagedDataFileIsSetAsideAndReplaced) {
  // openDataFile takes a folder id and a name that starts with a slash, as in "/channels.dat".
  std::string config = getFolderPath(FOLDER_CONFIG)->narrow();
  fs::create_directories(config);
  // A real database with enough rows to span many pages, then one page overwritten.
  auto damagedPages = [&](const std::string& file) {
    {
      OString f(std::string_view(file.c_str()));
      auto made = Database::open(&f);
      OString create(u"CREATE TABLE g (id INTEGER PRIMARY KEY, name TEXT)"), add(u"INSERT INTO g (name) VALUES (?)");
      ASSERT_TRUE(made->execute(&create));
      ASSERT_TRUE(made->transaction([&] {
        for (int i = 0; i < 400; ++i) {
          // 400 rows of 100 bytes each come to about 40000 bytes, far more than the five 4096-byte
          // pages the check below demands.
          if (!made->execute(&add, {std::string(100, 'a' + i % 26).c_str()})) return false;
        }
        return true;
      }));
    }
    std::string bytes = readFile(file);
    ASSERT_GT(bytes.size(), 5u * 4096);
    // Overwrites the first 200 bytes of the fourth page, at offset 12288, assuming 4096-byte
    // pages.
    for (size_t i = 3 * 4096; i < 3 * 4096 + 200; ++i) bytes[i] = static_cast<char>(0xA5);
    writeFile(file, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string&)> damage;
  } cases[] = {
      {"not a database", [&](const std::string& file) { writeFile(file, std::string(8192, 'x')); }},
      {"a database with a damaged page", damagedPages},
      {"a header only", [&](const std::string& file) { writeFile(file, "SQLite format 3"); }},
  };
  // Each case starts from an empty config folder, so any file starting "channels.dat.damaged-"
  // that is found belongs to this case.
  for (const Case& c : cases) {
    std::string file = config + "/channels.dat";
    for (const auto& entry : fs::directory_iterator(config)) fs::remove(entry.path());
    c.damage(file);
    // The damaged bytes are kept to show that the set-aside file holds them unchanged.
    std::string original = readFile(file);
    LogCapture log;
    bool replaced = false;
    OString name(u"/channels.dat");
    auto opened = openDataFile(FOLDER_CONFIG, name, &replaced);
    ASSERT_NE(opened, nullptr) << c.name;
    EXPECT_TRUE(replaced) << c.name;
    OString create(u"CREATE TABLE fresh (x)");
    EXPECT_TRUE(opened->execute(&create)) << c.name;
    std::string aside;
    for (const auto& entry : fs::directory_iterator(config)) {
      std::string n = entry.path().filename().string();
      // rfind at position 0 is a prefix test.
      if (n.rfind("channels.dat.damaged-", 0) == 0) aside = entry.path().string();
    }
    ASSERT_FALSE(aside.empty()) << c.name;
    EXPECT_EQ(readFile(aside), original) << c.name;
    // The reason in parentheses varies by case, so the line is matched in two pieces around it.
    EXPECT_EQ(log.count("main", "Data file " + file + " is damaged ("), 1u) << c.name;
    EXPECT_EQ(log.count("main", "): renamed to " + aside + " and a new one created"), 1u) << c.name;
  }
  // A sound file is opened as it is, and a new one is no damage.
  LogCapture log;
  // replaced starts true, so the checks below prove that openDataFile clears it rather than
  // leaving it alone.
  bool replaced = true;
  OString name(u"/channels.dat"), fresh(u"/new.dat");
  EXPECT_NE(openDataFile(FOLDER_CONFIG, name, &replaced), nullptr);
  EXPECT_FALSE(replaced);
  // A file that did not exist yet is created, and that does not count as a replacement.
  EXPECT_NE(openDataFile(FOLDER_CONFIG, fresh, &replaced), nullptr);
  EXPECT_FALSE(replaced);
  EXPECT_EQ(log.count("main", "is damaged"), 0u);
}

// ---- statements ----

// Takes every descriptor the process may still open, the way a busy process
// runs out of them; gives them back when released or gone.
class DescriptorsTaken {
 public:
  // Fills the descriptor table up to the current soft limit.
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // A low limit: filling a limit of a million would take a while.
    rlimit low = saved_;
    // Only the soft limit is lowered, to at most 1024; the hard limit stays, so setrlimit can
    // raise it back later.
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 1024);
    setrlimit(RLIMIT_NOFILE, &low);
    // dup(0) is called until it fails, so this relies on descriptor 0 being open.
    for (int fd; (fd = dup(0)) >= 0;) taken_.push_back(fd);
    // Full only when the last failure was EMFILE, meaning the process limit was reached and not
    // some other error.
    full_ = errno == EMFILE;
  }
  ~DescriptorsTaken() { release(); }
  bool full() const { return full_; }
  // Can be called twice, as the tests do and then the destructor does: the second call closes
  // nothing and restores the saved limit again.
  void release() {
    for (int fd : taken_) close(fd);
    taken_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
  bool full_ = false;
};

// A process without a free descriptor for a moment: a data file's open and a
// change (which opens the journal) wait until one is free, instead of failing.
TEST_F(DatabaseTest, OpenAndChangesWaitForAFreeDescriptor) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own checks open a pipe to probe memory: with every
  // descriptor taken they report errors that are not there.
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  // A file that does not exist yet, for the open case.
  OString other = opath("var/lib/Kelo Tovlink/other.dat");
  struct Case {
    const char* name;
    std::function<bool()> work;
  } cases[] = {
      {"a change", [&] { return run("INSERT INTO t (name) VALUES ('waited');"); }},
      {"a transaction", [&] { return db->transaction([&] { return run("INSERT INTO t (name) VALUES ('within');"); }); }},
      {"an open", [&] { return Database::open(&other) != nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    // The work runs on another thread, so this one can watch the log and free descriptors while it
    // waits.
    auto done = std::async(std::launch::async, c.work);
    bool waits = false;
    // Polls up to 6000 times every 10 ms, about a minute, for exactly one waiting line in any
    // category.
    for (int i = 0; i < 6000 && !waits; ++i) {
      waits = log.count("", "waits for a file descriptor: ") == 1;
      if (!waits) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(waits);
    // The work must still be running: it waited, instead of failing or finishing without a
    // descriptor.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    taken.release();
    EXPECT_TRUE(done.get());
    // No prepare error is logged, so the shortage was waited out and not reported as a failure.
    EXPECT_EQ(log.count("database", "Database query prepare error"), 0u);
  }
  // The change and the transaction each inserted their row once descriptors were free again.
  EXPECT_EQ(count("SELECT * FROM t WHERE name IN ('waited', 'within');"), 2);
  EXPECT_TRUE(fs::exists(path("var/lib/Kelo Tovlink/other.dat")));
}

TEST_F(DatabaseTest, TableExistsBindsTheName) {
  // If these names were spliced into the SQL they would match t or drop it. Bound as values, they
  // are just names of tables that do not exist.
  OString t("t"), missing("missing"), hostile("t' OR '1'='1"), drop("x'); DROP TABLE t; --");
  EXPECT_TRUE(db->tableExists(&t));
  EXPECT_FALSE(db->tableExists(&missing));
  EXPECT_FALSE(db->tableExists(&hostile));
  EXPECT_FALSE(db->tableExists(&drop));
  EXPECT_FALSE(db->tableExists(nullptr));
  // t still being there shows the DROP text was never executed.
  EXPECT_TRUE(db->tableExists(&t));
}

TEST_F(DatabaseTest, ExecuteWritesRowIdOfTheInsert) {
  int64_t first = -1, second = -1;
  // Consecutive inserts into the INTEGER PRIMARY KEY table get consecutive ids, and each is
  // written through rowId.
  ASSERT_TRUE(run("INSERT INTO t (name) VALUES (?);", {"a"}, &first));
  ASSERT_TRUE(run("INSERT INTO t (name) VALUES (?);", {"b"}, &second));
  EXPECT_EQ(second, first + 1);
  auto row = query("SELECT name FROM t WHERE id=?;", {second});
  OString data("data"), name("name");
  ASSERT_TRUE(row->selectKey(&data));
  ASSERT_TRUE(row->selectIndex(0));
  EXPECT_EQ(row->getString(&name)->narrow(), "b");
}

TEST_F(DatabaseTest, FailingStatementsAreLoggedAndAnswerFalse) {
  struct Case {
    const char* name;
    const char* sql;
    Database::Values values;
    const char* message;
  };
  // This row makes the second case fail on the UNIQUE constraint.
  ASSERT_TRUE(run("INSERT INTO t (name) VALUES ('taken');"));
  // The cases fail at different stages: prepare, step, bind, or an empty statement. All are logged
  // with the same "Database query prepare error [" prefix, the method and the statement. The empty
  // message in the last case matches any line.
  const Case cases[] = {
      {"syntax error", "INSERT INTO nowhere VALUES (1);", {}, "no such table: nowhere"},
      {"step fails on a constraint", "INSERT INTO t (name) VALUES (?);", {"taken"}, "UNIQUE constraint failed"},
      {"more values than parameters", "INSERT INTO t (name) VALUES (?);", {"x", "y"}, "column index out of range"},
      {"nothing to run", "  -- only a comment", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // The -7 sentinel shows that a failed execute leaves rowId untouched.
    int64_t rowId = -7;
    EXPECT_FALSE(run(c.sql, c.values, &rowId));
    EXPECT_EQ(rowId, -7);
    auto lines = log.find("database", "Database query prepare error [");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Database::execute:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string("for statement [") + c.sql + "]"), std::string::npos) << lines[0];
  }
  EXPECT_FALSE(db->execute(nullptr));
  // Only the 'taken' row is left: none of the failing cases inserted anything.
  EXPECT_EQ(count("SELECT * FROM t;"), 1);
}

TEST_F(DatabaseTest, ValuesAreBoundNeverSpliced) {
  // An apostrophe, injection text, a two-byte UTF-8 character and the empty text. Each must be
  // stored and then found by equality.
  const char* texts[] = {"it's", "'); DROP TABLE t; --", "caf\xc3\xa9", ""};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(run("INSERT INTO t (name) VALUES (?);", {text}));
    auto rows = query("SELECT name FROM t WHERE name=?;", {text});
    OString data("data"), name("name");
    ASSERT_TRUE(rows->selectKey(&data));
    // Exactly one row each, because the texts differ and name is UNIQUE.
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_TRUE(rows->selectIndex(0));
    EXPECT_EQ(rows->getString(&name)->narrow(), text);
  }
  EXPECT_EQ(count("SELECT * FROM t;"), 4);
  // A null text binds SQL NULL.
  ASSERT_TRUE(run("INSERT INTO t (name, n) VALUES (?, 1);", {static_cast<const OString*>(nullptr)}));
  EXPECT_EQ(count("SELECT * FROM t WHERE name IS NULL;"), 1);
}

TEST_F(DatabaseTest, IntegersTravelAsSigned64Bit) {
  // 2^32 and 2^31 would change if cut to 32 bits, and the two extremes test the full signed range.
  const int64_t values[] = {0, -1, 4294967296LL, 2147483648LL, INT64_MAX, INT64_MIN};
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    // The table is emptied each time, so the one row read back holds this value.
    ASSERT_TRUE(run("DELETE FROM t;"));
    ASSERT_TRUE(run("INSERT INTO t (n) VALUES (?);", {v}));
    EXPECT_EQ(count("SELECT * FROM t WHERE n=?;", {v}), 1);
    auto rows = query("SELECT n FROM t;");
    OString data("data"), n("n");
    ASSERT_TRUE(rows->selectKey(&data));
    ASSERT_TRUE(rows->selectIndex(0));
    EXPECT_EQ(rows->getInt64(&n), v);
  }
}

TEST_F(DatabaseTest, CountResults) {
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(run("INSERT INTO t (name) VALUES (?);", {name}));
  EXPECT_EQ(count("SELECT * FROM t;"), 3);
  EXPECT_EQ(count("SELECT * FROM t WHERE name=?;", {"b"}), 1);
  EXPECT_EQ(count("SELECT * FROM t WHERE name=?;", {"zz"}), 0);
  LogCapture log;
  // A statement that does not prepare counts 0 and logs one line naming the method.
  EXPECT_EQ(count("SELECT * FROM nowhere;"), 0);
  EXPECT_EQ(log.count("database", "Database::executeCountResults:"), 1u);
  EXPECT_EQ(db->executeCountResults(nullptr), 0);
}

// ---- query documents ----

TEST_F(DatabaseTest, QueryDocumentsExactly) {
  // Row 1 fills n and r. Row 2 leaves r NULL and holds 2^32 with a UTF-8 name.
  ASSERT_TRUE(run("INSERT INTO t (id, name, n, r) VALUES (1, 'a', -1, 2.5);"));
  ASSERT_TRUE(run("INSERT INTO t (id, name, n) VALUES (2, 'caf\xc3\xa9', 4294967296);"));
  struct Case {
    const char* name;
    const char* sql;
    const char* key;
    const char* expected;
  };
  // The expected texts show how the document is built. Members are sorted by name bytes, whatever
  // the column order. NULL columns are left out, and a row that ends up empty is dropped (row 2 in
  // the r case). A status member is always added. A failure gives only status "failed" and no
  // array.
  const Case cases[] = {
      {"no rows", "SELECT * FROM t WHERE id=99;", "games", R"({"games":[],"status":"success"})"},
      {"columns in byte order, NULL left out", "SELECT n, name, id, r FROM t WHERE id=1;", "data",
       R"({"data":[{"id":1,"n":-1,"name":"a","r":2.5}],"status":"success"})"},
      {"64-bit integer", "SELECT n FROM t WHERE id=2;", "data", R"({"data":[{"n":4294967296}],"status":"success"})"},
      {"alias names the member", "SELECT name AS zname, id AS a FROM t WHERE id=1;", "installed",
       R"({"installed":[{"a":1,"zname":"a"}],"status":"success"})"},
      {"later column of one name stands", "SELECT 1 AS x, 2 AS x;", "data", R"({"data":[{"x":2}],"status":"success"})"},
      {"row without members dropped", "SELECT r FROM t ORDER BY id;", "data", R"({"data":[{"r":2.5}],"status":"success"})"},
      {"does not prepare", "SELECT * FROM nowhere;", "data", R"({"status":"failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = query(c.sql, {}, c.key);
    EXPECT_EQ(compact(*doc), c.expected);
  }
}

TEST_F(DatabaseTest, TextColumnsKeepTheirBytes) {
  ASSERT_TRUE(run("INSERT INTO t (name) VALUES ('caf\xc3\xa9');"));
  auto doc = query("SELECT name FROM t;");
  OString data("data"), name("name");
  ASSERT_TRUE(doc->selectKey(&data));
  ASSERT_TRUE(doc->selectIndex(0));
  auto text = doc->getString(&name);
  // Length 5 means "caf" plus the two bytes 0xC3 0xA9, one per character. The UTF-8 is kept as
  // bytes and not decoded into a single character.
  ASSERT_EQ(text->length(), 5u);
  EXPECT_EQ(text->charAt(3), 0xC3);
  EXPECT_EQ(text->charAt(4), 0xA9);
}

TEST_F(DatabaseTest, QueryDocumentLogLines) {
  // Row 1 has a two-byte blob in b; row 2 has only its id.
  ASSERT_TRUE(run("INSERT INTO t (id, name, b) VALUES (1, 'a', x'0102');"));
  ASSERT_TRUE(run("INSERT INTO t (id) VALUES (2);"));
  {
    LogCapture log;
    auto doc = query("SELECT name, b FROM t WHERE id=1;");
    EXPECT_EQ(compact(*doc), R"({"data":[{"name":"a"}],"status":"success"})");
    // The blob column is not handled: it is logged with its sqlite type number and the statement,
    // then left out, while name is still added.
    EXPECT_EQ(log.count("database", "Unable to handle sqlite3 column type [4] in sql request [SELECT name, b FROM t "
                                    "WHERE id=1;]"),
              1u);
  }
  {
    LogCapture log;
    auto doc = query("SELECT name FROM t WHERE id=2;");
    EXPECT_EQ(compact(*doc), R"({"data":[],"status":"success"})");
    // Row 2's name is NULL, so its object has no members. It is logged and not added, which leaves
    // the array empty.
    EXPECT_EQ(log.count("", "No Object to add"), 1u);
  }
  {
    LogCapture log;
    auto doc = query("SELECT * FROM nowhere;");
    auto lines = log.find("database", "Database::executeForJson:");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("for statement [SELECT * FROM nowhere;]"), std::string::npos);
  }
  OString key("data"), sql("SELECT 1;");
  // A null statement or a null key each give a document with only the failed status.
  EXPECT_EQ(compact(*db->executeForJson(nullptr, {}, &key)), R"({"status":"failed"})");
  EXPECT_EQ(compact(*db->executeForJson(&sql, {}, nullptr)), R"({"status":"failed"})");
}

// ---- two connections and many threads ----

// A write that meets the other connection's open read waits for it instead of
// failing. A third, raw connection without a busy timeout sees when the writer
// waits for its exclusive lock (new reads are refused then); only then does
// the reader end its transaction.
TEST_F(DatabaseTest, WriteWaitsForOtherConnectionsRead) {
  // A second connection on the same file, so the locks below are between connections.
  auto second = Database::open(&file);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(run("INSERT INTO t (name) VALUES ('before');"));
  // The open transaction and the SELECT inside it keep a shared lock on the file until COMMIT.
  ASSERT_TRUE(run("BEGIN;"));
  ASSERT_EQ(count("SELECT * FROM t;"), 1);  // holds the read lock until COMMIT

  std::atomic<bool> finished{false};
  bool inserted = false;
  std::thread writer([&] {
    OString insert("INSERT INTO t (name) VALUES ('during');");
    // This insert on the other connection cannot commit while the read is held, so it must wait
    // instead of returning busy.
    inserted = second->execute(&insert);
    finished = true;
  });

  sqlite3* probe = nullptr;
  // The probe has no busy timeout. Its read fails with SQLITE_BUSY as soon as the writer holds the
  // pending lock, which refuses new readers. The loop spins until that happens or the writer ends.
  ASSERT_EQ(sqlite3_open_v2(file.narrow().c_str(), &probe, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  bool writerWaiting = false;
  while (!finished && !writerWaiting) {
    writerWaiting = sqlite3_exec(probe, "SELECT count(*) FROM t;", nullptr, nullptr, nullptr) == SQLITE_BUSY;
  }
  sqlite3_close(probe);
  EXPECT_TRUE(writerWaiting) << "the write ended before the read did";
  // COMMIT drops the shared lock, and only then can the waiting writer finish.
  ASSERT_TRUE(run("COMMIT;"));
  writer.join();
  EXPECT_TRUE(inserted);
  EXPECT_EQ(count("SELECT * FROM t;"), 2);
}

TEST_F(DatabaseTest, ConcurrentWritersOnTwoConnectionsAllSucceed) {
  auto second = Database::open(&file);
  ASSERT_NE(second, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRows = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even threads use db and odd ones use second, so writes contend both within a connection and
    // across the two.
    Database* connection = (t % 2 == 0) ? db.get() : second.get();
    threads.emplace_back([connection, t, &failures] {
      OString insert("INSERT INTO t (name, n) VALUES (?, ?);");
      OString read("SELECT * FROM t WHERE n=?;");
      for (int i = 0; i < kRows; ++i) {
        std::string name = std::to_string(t) + "-" + std::to_string(i);
        if (!connection->execute(&insert, {name.c_str(), t})) ++failures;
        // Reads are mixed in with the writes. Their counts are ignored: only write failures are
        // counted.
        connection->executeCountResults(&read, {t});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, 0);
  // 4 threads times 50 rows is 200.
  EXPECT_EQ(count("SELECT * FROM t;"), kThreads * kRows);
}

TEST_F(DatabaseTest, RowIdIsTheThreadsOwnInsert) {
  // Turns off syncing to the disk, which only speeds up the 1200 inserts below.
  ASSERT_TRUE(run("PRAGMA synchronous=OFF;"));
  constexpr int kThreads = 8;
  constexpr int kRows = 150;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ids] {
      OString insert("INSERT INTO t (n) VALUES (?);");
      for (int i = 0; i < kRows; ++i) {
        int64_t id = -1;
        // All threads share one connection, where SQLite keeps one last-insert id. The id returned
        // must still be this thread's own insert.
        if (db->execute(&insert, {t}, &id)) ids[static_cast<size_t>(t)].push_back(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int64_t> seen;
  OString check("SELECT * FROM t WHERE id=? AND n=?;");
  for (int t = 0; t < kThreads; ++t) {
    // Each of the thread's 150 inserts must have succeeded.
    ASSERT_EQ(ids[static_cast<size_t>(t)].size(), static_cast<size_t>(kRows));
    for (int64_t id : ids[static_cast<size_t>(t)]) {
      // Ids must be unique across threads, and the row behind each id must carry the thread's n.
      EXPECT_TRUE(seen.insert(id).second) << "row id " << id << " answered twice";
      EXPECT_EQ(db->executeCountResults(&check, {id, t}), 1) << "row id " << id << " is not thread " << t << "'s";
    }
  }
}

// A data file that cannot be written when it is opened (its folder
// remounted read-only, or the file read-only to its owner) is read from
// meanwhile; once it can be written, a change, alone or in a transaction,
// writes it on the same Database while other threads read.
TEST_F(DatabaseTest, AFileOpenedReadOnlyIsWrittenOnceItCanBe) {
  ASSERT_TRUE(run("INSERT INTO t (name) VALUES ('before');"));
  // Closes the fixture's connection, so the open below is the only one on the file.
  db.reset();
  std::string folder = path("var/lib/Kelo Tovlink"), games = folder + "/games.dat";
  // Root writes a file whatever its mode: it gets a read-only bind mount of the folder instead.
  bool mounted = false;
  // Root ignores mode bits, so for root the folder is bind-mounted onto itself and that mount is
  // remounted read-only. mounted is set after the first mount, so unlock undoes it even if the
  // remount fails.
  auto lock = [&] {
    if (geteuid() != 0) return chmod(games.c_str(), 0444) == 0;
    if (mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounted = true;
    return mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  };
  // The lazy detach removes the mount even while the file is open. chmod back to 0600 undoes the
  // other path.
  auto unlock = [&] {
    if (mounted) umount2(folder.c_str(), MNT_DETACH);
    mounted = false;
    chmod(games.c_str(), 0600);
  };
  struct Cases {
    const char* name;
    std::function<bool(Database&)> change;
  } cases[] = {
      {"alone", [](Database& d) { OString s("INSERT INTO t (name) VALUES ('alone');"); return d.execute(&s); }},
      {"in a transaction",
       [](Database& d) {
         OString s("INSERT INTO t (name) VALUES ('in a transaction');");
         OString u("UPDATE t SET n = 1 WHERE name = 'in a transaction';");
         return d.transaction([&] { return d.execute(&s) && d.execute(&u); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // unlock first undoes a half-made bind mount before skipping.
    if (!lock()) {
      unlock();
      GTEST_SKIP() << "the file cannot be made read-only here: " << strerror(errno);
    }
    LogCapture log;
    // Opening still succeeds, read-only, with one log line saying so.
    auto opened = Database::open(&file);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(log.count("database", "can only be read for now"), 1u);
    OString read("SELECT * FROM t;");
    int32_t rows = opened->executeCountResults(&read);
    EXPECT_GE(rows, 1);
    // While the file is locked, the change fails and the row count stays the same.
    EXPECT_FALSE(c.change(*opened));
    EXPECT_EQ(opened->executeCountResults(&read), rows);
    std::atomic<bool> done{false};
    std::atomic<int> unread{0};
    std::vector<std::thread> readers;
    // Two readers keep reading while the change reopens the connection. Any read that sees fewer
    // rows than before counts as unread.
    for (int i = 0; i < 2; ++i) {
      readers.emplace_back([&] {
        while (!done) {
          if (opened->executeCountResults(&read) < rows) ++unread;
        }
      });
    }
    unlock();
    // Now the same Database object writes, after logging that it opened the file anew for writing.
    bool changed = c.change(*opened);
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_TRUE(changed);
    EXPECT_EQ(unread, 0);
    EXPECT_EQ(log.count("database", "can be written again: opened anew for writing"), 1u);
    OString mine("SELECT * FROM t WHERE name = ?;");
    OString name(c.name);
    // One row named after the case: the failed attempt wrote nothing, and the later one wrote
    // once.
    EXPECT_EQ(opened->executeCountResults(&mine, {&name}), 1);
  }
}

}  // namespace

/*
 * Tests the registry layer over its store: path parsing with roots, separators and letter case,
 * value types, key deletion, sub-key creation and listing, the mapping of HKCU through Client_SID,
 * reads during another process's write, the file modes of the store, and the statuses returned
 * when the store is unusable. Each test gets a fresh TovTestRoot and starts with Client_SID unset.
 * The fixture helpers wrap the static calls and turn their outcomes into strings or bools, so a
 * case that fails shows up in the expectation's own message.
 */
#include "platformlib/oregistry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platformlib/oerrorcodes.h"
#include "platformlib/oregistrystore.h"
#include "platformlib/ouseraccount.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::LogCapture;
using platformtest::ScopedEnv;

class ORegistryTest : public ::testing::Test {
 protected:
  TovTestRoot root;
  // A null value unsets Client_SID for the test, so HKCU resolves to the caller's own hive unless
  // a case sets it.
  ScopedEnv clientSid{"Client_SID", nullptr};

  // True only when the returned status is ok; the status itself is dropped.
  static bool write(const std::string& path, const std::string& value) {
    OString p(path), v(value);
    return ORegistry::WriteString(&p, &v).ok();
  }
  // "<failed>" marks a failed read, and "<unchanged>" a read that succeeded without setting the
  // output, so both stay distinct from a stored empty text "".
  static std::string read(const std::string& path) {
    OString p(path), out("<unchanged>");
    return ORegistry::ReadString(&p, &out) ? out.narrow() : "<failed>";
  }
  // ParseRoot splits off the root and leaves the key path in rest; an unknown root gives 0, which
  // short-circuits to false before the key is asked.
  static bool keyExists(const std::string& path) {
    OString p(path);
    OString rest;
    ORegistry::HKEY root = ORegistry::ParseRoot(&p, &rest, ORegistry::KEY_READ_64);
    ORegistry key;
    key.Assign(root);
    return root != 0 && key.SubKeyExists(&rest);
  }
  // The HKEY_USERS key name that HKCU reaches when Client_SID is unset or empty.
  static std::string ownHive() { return OUserAccount::userIdFor(geteuid())->narrow(); }
};

// Each case writes through one spelling of a path and reads it back through another: slash against
// backslash, short against long root names, and a different case in key and value names.
TEST_F(ORegistryTest, ValuesByPath) {
  struct Case {
    std::string written;   // path written with a value
    std::string readBack;  // path that must read the same value
  } cases[] = {
      {"HKLM\\Software\\A\\B\\Name", "HKLM\\Software\\A\\B\\Name"},
      {"HKLM/Software/Slash/Name", "HKEY_LOCAL_MACHINE\\Software\\Slash\\Name"},
      {"HKLM\\Software/Mixed\\Name", "HKLM/Software\\Mixed/Name"},
      {"HKLM\\Software\\Case\\Value", "HKLM\\SOFTWARE\\case\\VALUE"},
      {"HKLM\\Software\\Default\\", "HKLM\\Software\\Default\\"},
      {"HKCR\\.tov\\Content", "HKEY_CLASSES_ROOT\\.tov\\Content"},
      {"HKCC\\System\\Flag", "HKEY_CURRENT_CONFIG\\System\\Flag"},
      {"HKU\\S-1-5-18\\Software\\X", "HKEY_USERS\\S-1-5-18\\Software\\X"},
  };
  // Numbering keeps each case's value unique, so a read cannot pass by finding a value written by
  // an earlier case.
  int n = 0;
  for (const Case& c : cases) {
    std::string value = "value " + std::to_string(++n);
    EXPECT_TRUE(write(c.written, value)) << c.written;
    EXPECT_EQ(read(c.readBack), value) << c.readBack;
  }
  // Writing a value created the intermediate keys A and B on the way.
  EXPECT_TRUE(keyExists("HKLM\\Software\\A\\B"));
  // The default value is not a named one.
  EXPECT_EQ(read("HKLM\\Software\\Default\\Other"), "<failed>");
  // Rewriting replaces the value; an empty text is a value too.
  EXPECT_TRUE(write("HKLM\\Software\\A\\B\\Name", ""));
  // Reading with other letter case returns "" rather than "<failed>", so the empty text really
  // replaced "value 1".
  EXPECT_EQ(read("HKLM\\Software\\A\\B\\NAME"), "");
}

TEST_F(ORegistryTest, PathsWithoutARootOrValueFailAndWriteNothing) {
  // Refused here: a root with a value name but no key, a lower-case root name, the
  // performance-data root in both spellings, a path with no root, an empty path and a bare root.
  const char* refused[] = {
      "HKLM\\Name", "hklm\\Software\\X\\V", "HKPD\\X\\V", "HKEY_PERFORMANCE_DATA\\X\\V", "Software\\X\\V", "", "HKLM"};
  for (const char* path : refused) {
    EXPECT_FALSE(write(path, "x")) << path;
    EXPECT_EQ(read(path), "<failed>") << path;
  }
  // None of the refused writes left a key behind.
  EXPECT_FALSE(keyExists("HKLM\\Software\\X"));
  EXPECT_FALSE(ORegistry::WriteString(nullptr, nullptr));
}

TEST_F(ORegistryTest, QueryStringReadsOnlyTextValuesAsStored) {
  OString dword("HKLM\\Software\\T\\Count");
  // A DWORD is stored, and 234 shows that reading it as text fails instead of converting it.
  EXPECT_TRUE(ORegistry::WriteDword(&dword, 7));
  EXPECT_EQ(read("HKLM\\Software\\T\\Count"), "<failed>");

  OString keyPath("HKLM\\Software\\T");
  ORegistry key(&keyPath);
  ASSERT_TRUE(key.isOpen());
  // sizeof includes the terminating NUL: 8 characters plus NUL, 9 char16_t, 18 bytes; the read
  // returns %TEMP% as stored, not expanded.
  const char16_t expand[] = u"%TEMP%\\x";
  OString name("Expand");
  EXPECT_TRUE(key.SetValue(&name, ORegistry::REG_EXPAND_SZ, expand, sizeof expand));
  EXPECT_EQ(read("HKLM\\Software\\T\\Expand"), "%TEMP%\\x");

  // Data without a terminating NUL still reads whole.
  const char16_t bare[] = {u'a', u'b'};
  OString bareName("Bare");
  EXPECT_TRUE(key.SetValue(&bareName, ORegistry::REG_SZ, bare, sizeof bare));
  OString out;
  EXPECT_TRUE(key.QueryString(&bareName, &out));
  EXPECT_EQ(out.narrow(), "ab");
  // What is not there is told apart from what is there in another form.
  OString missing("Missing"), kept("kept"), count("Count");
  // A missing value and a value of another type give different codes, and neither failure
  // overwrites the output, which keeps "kept".
  OStatus notThere = key.QueryString(&missing, &kept);
  EXPECT_EQ(notThere.code, OErrorCodes::ERROR_FILE_NOT_FOUND);
  // Calls on a key object put only the value name in the context; the static calls on 261 put the
  // whole path.
  EXPECT_EQ(notThere.context, "registry read Missing");
  EXPECT_EQ(key.QueryString(&count, &kept).code, ORegistry::ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(kept.narrow(), "kept");
  OString noKey("HKLM\\Software\\NoSuchKey\\V"), noValue("HKLM\\Software\\T\\NoSuchValue");
  EXPECT_EQ(ORegistry::ReadString(&noKey, &kept).code, OErrorCodes::ERROR_FILE_NOT_FOUND);
  // A missing key and a missing value under an existing key both report file not found.
  EXPECT_EQ(ORegistry::ReadString(&noValue, &kept).code, OErrorCodes::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ORegistry::ReadString(&noKey, &kept).context, "registry read HKLM\\Software\\NoSuchKey\\V");
}

// Deleting a key that still has a sub-key, or a root, is refused as access denied; only a key
// without sub-keys can go.
TEST_F(ORegistryTest, DeleteKeyRemovesOneLeafKeyAndExplainsFailures) {
  ASSERT_TRUE(write("HKLM\\Software\\Del\\Sub\\V", "x"));
  struct Case {
    const char* path;
    const char* error;
  } failures[] = {
      {"HKLM\\Software\\Del", "Access is denied.\r\n"},
      {"HKLM\\Software\\Nothing", "The system cannot find the file specified.\r\n"},
      {"", "The registry path is empty"},
      {"Bogus\\Software", "The registry root is NULL"},
      {"HKLM", "Access is denied.\r\n"},
  };
  // Each failure must also fill the error text with its own message; the CRLF-ended ones are
  // system-style messages.
  for (const Case& c : failures) {
    OString path(c.path), error;
    EXPECT_FALSE(ORegistry::DeleteKey(&path, &error)) << c.path;
    EXPECT_EQ(error.narrow(), c.error) << c.path;
  }
  // None of the failed deletes touched the Del tree.
  EXPECT_TRUE(keyExists("HKLM\\Software\\Del\\Sub"));
  EXPECT_EQ(read("HKLM\\Software\\Del\\Sub\\V"), "x");

  OString leaf("HKLM\\software\\del\\SUB");
  // The path matches in any letter case, and a null error pointer is accepted.
  EXPECT_TRUE(ORegistry::DeleteKey(&leaf, nullptr));
  EXPECT_FALSE(keyExists("HKLM\\Software\\Del\\Sub"));
  EXPECT_EQ(read("HKLM\\Software\\Del\\Sub\\V"), "<failed>");
  // Recreated, the key starts without the old values.
  ASSERT_TRUE(write("HKLM\\Software\\Del\\Sub\\Other", "y"));
  // The deleted key's values do not come back when the key is recreated.
  EXPECT_EQ(read("HKLM\\Software\\Del\\Sub\\V"), "<failed>");
}

TEST_F(ORegistryTest, KeyObjectsOpenCreateAndEnumerate) {
  OString base("HKLM\\Software\\Enum");
  ORegistry key(&base);
  ASSERT_TRUE(key.isOpen());
  // A key name 255 characters long.
  std::string longName(255, 'k');
  OString longPath(longName), sub("Second\\Deeper");
  ORegistry made;
  EXPECT_TRUE(key.CreateSubKey(&longPath, &made) && made.isOpen());
  EXPECT_TRUE(key.CreateSubKey(&sub, &made) && made.isOpen());
  // Only direct children are listed: the long key and Second, not Deeper, so 2.
  EXPECT_EQ(key.OpenSubKeys()->size(), 2u);
  EXPECT_TRUE(key.SubKeyExists(&longPath));
  // The sub-key lookup accepts slashes and another letter case.
  OString deeper("second/DEEPER"), none("Second\\None");
  EXPECT_TRUE(key.OpenSubKey(&deeper, true).isOpen());
  EXPECT_FALSE(key.OpenSubKey(&none, false).isOpen());

  // Copies hold the same key; a closed object holds none and enumerates nothing.
  ORegistry copy;
  // Assign shares the handle instead of opening a new one.
  copy.Assign(key);
  EXPECT_EQ(copy.handle(), key.handle());
  copy.Close();
  EXPECT_FALSE(copy.isOpen());
  EXPECT_TRUE(copy.OpenSubKeys()->empty());
  // A closed object cannot create a sub-key, and the failure leaves the output closed even though
  // it held a key before.
  EXPECT_FALSE(copy.CreateSubKey(&sub, &made));
  EXPECT_FALSE(made.isOpen());

  // A key deleted under an open object leaves the object without a key to work on.
  OString leafPath("HKLM\\Software\\Enum\\Second\\Deeper");
  ORegistry leaf(&leafPath);
  ASSERT_TRUE(ORegistry::DeleteKey(&leafPath, nullptr));
  OString v("V");
  // u"t" plus its NUL is 4 bytes; the write fails because the key was deleted after it was opened.
  EXPECT_FALSE(leaf.SetValue(&v, ORegistry::REG_SZ, u"t", 4));

  OString levels("HKLM\\Software\\New\\Levels");
  ORegistry opened;
  // OpenPath creates every missing level down to Levels.
  EXPECT_TRUE(ORegistry::OpenPath(&levels, &opened) && opened.isOpen());
  EXPECT_TRUE(keyExists("HKLM\\Software\\New\\Levels"));
  OString badRoot("HKXX\\Software");
  // An unknown root fails and closes the output object that 327 had opened.
  EXPECT_FALSE(ORegistry::OpenPath(&badRoot, &opened));
  EXPECT_FALSE(opened.isOpen());
}

// A default-constructed object has no handle, so CreateSubKey fails and logs; the logged message
// carries the error text with its CR LF written out as the escapes \r\n.
TEST_F(ORegistryTest, CreateSubKeyFailureIsLogged) {
  LogCapture log;
  ORegistry none;
  OString sub("A\\B");
  ORegistry made;
  EXPECT_FALSE(none.CreateSubKey(&sub, &made));
  EXPECT_TRUE(log.contains("ORegistry::CreateSubKey") &&
              log.contains("Registry CreateSubKey Error: Subkey (A\\B) and windows error (The handle is invalid.\\r\\n)"))
      << log.text();
}

TEST_F(ORegistryTest, CurrentUserFollowsClientSid) {
  struct Case {
    const char* clientSid;  // null: unset
    // The nobody case expects a hive only when uid 65534 has an account on this machine.
    std::string hive;       // the HKEY_USERS key that HKCU must reach; empty: HKCU fails
  } cases[] = {
      {nullptr, ownHive()},
      {"", ownHive()},
      {"S-1-22-1-65534", OUserAccount::fromUid(65534) ? "S-1-22-1-65534" : ""},
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-22-1-3999999999", ""},                  // a user id of no account: no hive
      {"S-1-22-1-65534\\..\\..\\HKLM", ""},  // not a user id: fails, never another hive
      {"garbage", ""},
      {"S-1-22-1-", ""},
      {"S-1-22-1-65534 ", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Scoped per iteration, so each case sees only its own Client_SID.
    ScopedEnv sid("Client_SID", c.clientSid);
    std::string value = "v" + std::to_string(++n);
    // Each case writes through HKCU and then looks for the value through HKU under the expected
    // hive, which proves where the write landed.
    bool written = write("HKCU\\Software\\Tov\\Setting", value);
    std::string label = c.clientSid ? c.clientSid : "<unset>";
    if (c.hive.empty()) {
      EXPECT_FALSE(written) << label;
      EXPECT_EQ(read("HKEY_CURRENT_USER\\Software\\Tov\\Setting"), "<failed>") << label;
      continue;
    }
    EXPECT_TRUE(written) << label;
    EXPECT_EQ(read("HKU\\" + c.hive + "\\Software\\Tov\\Setting"), value) << label;
  }
  // No case, including the path with .. in it, reached HKLM.
  EXPECT_FALSE(keyExists("HKLM\\Software\\Tov"));
}

TEST_F(ORegistryTest, ReadsGoOnWhileAnotherProcessWrites) {
  ASSERT_TRUE(write("HKLM\\Software\\Busy\\Sub\\Name", "present"));
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The child opens the store file directly with SQLite; BEGIN IMMEDIATE takes the write lock and
  // the UPDATE changes every value without committing.
  pid_t writer = fork();
  if (writer == 0) {
    // Holds a write transaction with a change in it until the test has read.
    sqlite3* db = nullptr;
    char c = sqlite3_open(ORegistryStore::path().c_str(), &db) == SQLITE_OK &&
                     sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE reg_values SET data = x'00'", nullptr, nullptr, nullptr) ==
                         SQLITE_OK
                 ? 'y'
                 : 'n';
    // The child reports 'y' or 'n' through ready and then blocks on done; _exit leaves without
    // committing and without running the test framework's exit handlers in the copied process.
    if (::write(ready[1], &c, 1) != 1 || ::read(done[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
  // While the write lock is held, reads still see the last committed data, both values and keys.
  EXPECT_EQ(read("HKLM\\Software\\Busy\\Sub\\Name"), "present");
  EXPECT_TRUE(keyExists("HKLM\\Software\\Busy\\Sub"));
  ORegistry machine;
  machine.Assign(ORegistry::HKEY_LOCAL_MACHINE);
  OString base("Software\\Busy");
  ORegistry key = machine.OpenSubKey(&base, false);
  EXPECT_TRUE(key.isOpen());
  // Busy has one sub-key, Sub.
  EXPECT_EQ(key.OpenSubKeys()->size(), 1u);
  // The log files beside the store, which hold the writer's change, are as private as the store.
  for (const char* suffix : {"-wal", "-shm"}) {
    struct stat st;
    ASSERT_EQ(stat((ORegistryStore::path() + suffix).c_str(), &st), 0) << suffix;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
  }
  // A write waits for the lock (the store's busy timeout), then fails as a store in use.
  OString busyPath("HKLM\\Software\\Busy\\Sub\\Name"), changed("changed");
  // The write waits out the store's busy timeout, then reports a sharing violation with the path
  // in its context.
  OStatus written = ORegistry::WriteString(&busyPath, &changed);
  EXPECT_EQ(written.code, OErrorCodes::ERROR_SHARING_VIOLATION) << written.message();
  EXPECT_EQ(written.context, "registry write HKLM\\Software\\Busy\\Sub\\Name");
  // Lets the child exit; its transaction ends uncommitted, so 422 still reads "present".
  EXPECT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
  // The writer's change never became visible.
  EXPECT_EQ(read("HKLM\\Software\\Busy\\Sub\\Name"), "present");
}

TEST_F(ORegistryTest, StoreIsPrivate) {
  ASSERT_TRUE(write("HKLM\\Software\\P\\V", "x"));
  struct stat st;
  // The store file exists once a value is written and has mode 0600.
  ASSERT_EQ(stat(ORegistryStore::path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A store that cannot be used fails every call with its cause and the path
// the call was for: nothing is reported written, and no read passes for a
// value that is simply not there.
TEST_F(ORegistryTest, AStoreThatCannotBeUsedFailsEveryCallWithItsCause) {
  const std::string store = ORegistryStore::path();
  // Overwrites the store from byte offset from to its end with filler; offset 0 wrecks the header,
  // and 4096 leaves the first page and damages what follows.
  auto garble = [store](off_t from) {
    std::string text(static_cast<size_t>(std::filesystem::file_size(store) - from), '\xab');
    int fd = ::open(store.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, text.data(), text.size(), from), static_cast<ssize_t>(text.size()));
    close(fd);
  };
  struct Case {
    const char* label;
    std::function<void()> spoil;
    // The code and errno that every call in the case must report.
    uint32_t code;
    int err;
    bool rootBypasses;  // root writes whatever the file's mode says
  } cases[] = {
      {"not a database", [&] { garble(0); }, ORegistryStore::ERROR_BADDB, 0, false},
      {"damaged pages behind a sound header", [&] { garble(4096); }, ORegistryStore::ERROR_BADDB, 0, false},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(store);
         std::filesystem::create_directory(store);
       },
       OErrorCodes::ERROR_ACCESS_DENIED, EISDIR, false},
      {"read-only file", [&] { chmod(store.c_str(), 0400); }, OErrorCodes::ERROR_ACCESS_DENIED, EACCES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Root can write a 0400 file, so that case cannot fail for it.
    if (c.rootBypasses && geteuid() == 0) continue;
    // Each case starts from no store and no log files; remove_all also clears the folder left by
    // the folder case.
    for (const std::string& file : {store, store + "-wal", store + "-shm"}) std::filesystem::remove_all(file);
    ASSERT_TRUE(write("HKLM\\Software\\P\\V", "x"));
    OString keyPath("HKLM\\Software\\P");
    // Opened before the store is spoiled, so the key-object calls below hit the spoiled store
    // through an open object.
    ORegistry key(&keyPath);
    ASSERT_TRUE(key.isOpen());
    ASSERT_FALSE(std::filesystem::exists(store + "-wal")) << "the value is not in the store file itself";
    c.spoil();

    OString path("HKLM\\Software\\P\\V"), value("y"), out("kept"), name("V"), error;
    ORegistry opened;
    struct Call {
      OStatus status;
      std::string context;
    } calls[] = {
        {ORegistry::WriteString(&path, &value), "registry write HKLM\\Software\\P\\V"},
        {ORegistry::WriteDword(&path, 1), "registry write HKLM\\Software\\P\\V"},
        {ORegistry::ReadString(&path, &out), "registry read HKLM\\Software\\P\\V"},
        {ORegistry::DeleteKey(&keyPath, &error), "registry delete HKLM\\Software\\P"},
        {ORegistry::OpenPath(&keyPath, &opened), "registry create HKLM\\Software\\P"},
        {key.SetValue(&name, ORegistry::REG_SZ, u"y", 4), "registry write V"},
        {key.QueryString(&name, &out), "registry read V"},
    };
    for (const Call& call : calls) {
      EXPECT_EQ(call.status.code, c.code) << call.context;
      EXPECT_EQ(call.status.err, c.err) << call.context;
      EXPECT_EQ(call.status.context, call.context);
    }
    // No failed read replaced the output, so no failure passes as a read value.
    EXPECT_EQ(out.narrow(), "kept");
    EXPECT_FALSE(opened.isOpen());
    EXPECT_FALSE(error.isEmpty());
    // Gives the file its mode back after the read-only case; the next case removes it anyway.
    chmod(store.c_str(), 0600);
  }
}

}  // namespace

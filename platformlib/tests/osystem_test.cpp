/*
 * Tests OSystem's helpers against a private TovTestRoot: the executable named at the head of a
 * command line, timestamps and local time, version-block values, a device id derived from
 * etc/machine-id and kept in the registry, and the interactive user found through the
 * TOV_INTERACTIVE_USER hook, the seat or utmp. ScopedEnv sets environment variables for a scope,
 * LogCapture collects what is logged, and DescriptorsTaken uses up the process's free descriptors
 * so that look-ups can be made to fail. Expected values are compared as strings, with null shown
 * as "<null>".
 */
#include "platformlib/osystem.h"

#include <gtest/gtest.h>
#include <systemd/sd-login.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "platformlib/oregistry.h"
#include "platformlib/oregistrystore.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::LogCapture;
using platformtest::DescriptorsTaken;
using platformtest::ScopedEnv;

// Turns a null result into "<null>" so that the case tables can hold missing and present results
// in one column.
std::string str(const std::unique_ptr<OString>& s) { return s ? s->narrow() : "<null>"; }

TEST(OSystemTest, ExecutableFromCommandLine) {
  // As the cases show, the name ends after the first lowercase ".exe" or ".ifn" that is not at
  // position 0. "/opt/tool.exe.bak/run.exe x" stops at "/opt/tool.exe", and a leading quote is
  // kept.
  struct Case {
    const char* commandLine;
    const char* executable;
  } cases[] = {
      {"/opt/a/b.exe -x", "/opt/a/b.exe"},
      {"/opt/a/b.exe", "/opt/a/b.exe"},
      {"/opt/tool.exe.bak/run.exe x", "/opt/tool.exe"},
      {"/opt/setup.ifn /S", "/opt/setup.ifn"},
      {"/opt/a.EXE", "<null>"},
      {".exe at the start", "<null>"},
      {".exe then x.ifn", ".exe then x.ifn"},
      {"\"/opt/q/b.exe\" -x", "\"/opt/q/b.exe"},
      {"", "<null>"},
  };
  for (const Case& c : cases) {
    OString cmd(c.commandLine);
    EXPECT_EQ(str(OSystem::getExecutableFromCommandLine(&cmd)), c.executable) << c.commandLine;
  }
  EXPECT_EQ(OSystem::getExecutableFromCommandLine(nullptr), nullptr);
}

// The stamp is "YYYY-MM-DD hh:mm:ss", except that the day carries no leading zero, as the regex
// requires.
TEST(OSystemTest, TimeStampsAndLocalTime) {
  std::string stamp = str(OSystem::getTimestamp());
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(20[0-9]{2}-(0[1-9]|1[0-2])-([1-9]|[12][0-9]|3[01]) )"
                                                 R"(([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9])")))
      << stamp;

  // One hour east of UTC without daylight saving time.
  ScopedEnv tz("TZ", "TOV-1");
  // tzset makes the C library read TZ again. "TOV-1" is POSIX for a zone named TOV at UTC+1 with
  // no daylight saving rule.
  tzset();
  // Taking time() before and after brackets the call, so the local file time must fall within
  // [before+3600, after+3600] seconds.
  int64_t before = time(nullptr);
  int64_t local = static_cast<int64_t>(OSystem::getLocalFileTime());
  int64_t after = time(nullptr);
  EXPECT_GE(local, before + 3600);
  EXPECT_LE(local, after + 3600);
  unsetenv("TZ");
  tzset();
}

// A kind outside the known ones (4, -1), a program without a block, a missing path and a file that
// is no program all give null. The child's product version comes back trimmed.
TEST(OSystemTest, VersionBlockValues) {
  struct Case {
    const char* path;  // null: this program
    int kind;
    const char* value;
  } cases[] = {
      {nullptr, OSystem::PRODUCT_NAME, "Tov Platform Tests"},
      {nullptr, OSystem::FILE_DESCRIPTION, "Platform library tests"},
      {nullptr, OSystem::PRODUCT_VERSION, "4.0.0.1"},
      {nullptr, OSystem::SUPPORT_FLAGS, "7"},
      {nullptr, 4, "<null>"},
      {nullptr, -1, "<null>"},
      {TOV_TEST_CHILD, OSystem::PRODUCT_VERSION, "4.1.2.3"},  // trimmed
      {TOV_TEST_CHILD, OSystem::PRODUCT_NAME, "Tov Test Child"},
      {TOV_TEST_CHILD, OSystem::SUPPORT_FLAGS, "<null>"},
      {TOV_SIGN_TOOL, OSystem::PRODUCT_NAME, "<null>"},  // a program without a block
      {"/nonexistent/program", OSystem::PRODUCT_NAME, "<null>"},
      {"/proc/self/status", OSystem::PRODUCT_NAME, "<null>"},
  };
  for (const Case& c : cases) {
    // A null path asks about the running test program itself.
    std::unique_ptr<OString> path = c.path ? std::make_unique<OString>(c.path) : nullptr;
    EXPECT_EQ(str(OSystem::getVersionInfo(path.get(), c.kind)), c.value) << (c.path ? c.path : "self") << c.kind;
  }
}

class OSystemRootTest : public ::testing::Test {
 protected:
  TovTestRoot root;
  // Writes etc/machine-id under the test root, creating etc first because the root starts empty.
  void machineId(const std::string& text) {
    std::filesystem::create_directories(root.file("etc"));
    TovTestRoot::write(root.file("etc/machine-id"), text);
  }
};

TEST_F(OSystemRootTest, DeviceIdIsSeededOnceFromMachineIdWithoutRevealingIt) {
  LogCapture log;
  // With no machine-id there is nothing to derive from. The read of the unset registry value is
  // logged as failed, but not as a failure of the store.
  EXPECT_EQ(OSystem::getUniqueDeviceID(), nullptr);  // nothing to seed from
  EXPECT_TRUE(log.contains("Failed HKLM\\Software\\Microsoft\\Cryptography\\MachineGuid"));
  EXPECT_FALSE(log.contains("Registry failure")) << "a value not stored yet is no failure of the store";

  const std::string id = "0123456789abcdef0123456789abcdef";
  machineId(id + "\n");
  std::string guid = str(OSystem::getUniqueDeviceID());
  EXPECT_TRUE(std::regex_match(guid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << guid;
  EXPECT_EQ(guid.find("01234567"), std::string::npos);
  OString path("HKLM\\Software\\Microsoft\\Cryptography\\MachineGuid"), stored;
  ASSERT_TRUE(ORegistry::ReadString(&path, &stored));
  EXPECT_EQ(stored.narrow(), guid);
  // The second call returns the value stored by the first, and the log shows it read back from the
  // registry.
  EXPECT_EQ(str(OSystem::getUniqueDeviceID()), guid);
  EXPECT_TRUE(log.contains("OSystem::getUniqueDeviceID") &&
              log.contains("Read HKLM\\Software\\Microsoft\\Cryptography\\MachineGuid " + guid));

  // Another machine gets another id; a value already stored is returned exactly as it stands.
  {
    // A second root with another machine-id must yield a different id of the same length.
    TovTestRoot other;
    std::filesystem::create_directories(other.file("etc"));
    TovTestRoot::write(other.file("etc/machine-id"), "fedcba9876543210fedcba9876543210\n");
    std::string otherGuid = str(OSystem::getUniqueDeviceID());
    EXPECT_NE(otherGuid, guid);
    EXPECT_EQ(otherGuid.size(), guid.size());
  }
  // Points TOV_ROOT at this fixture's root again after the inner root has gone, so the write below
  // reaches the same registry.
  setenv("TOV_ROOT", root.path().c_str(), 1);
  OString custom(" {Custom-GUID} ");
  ASSERT_TRUE(ORegistry::WriteString(&path, &custom));
  // A value already stored is returned verbatim, spaces and braces included, without being checked
  // or derived again.
  EXPECT_EQ(str(OSystem::getUniqueDeviceID()), " {Custom-GUID} ");
}

TEST_F(OSystemRootTest, ARegistryThatCannotBeUsedIsLoggedAndTheIdStillDerived) {
  machineId("0123456789abcdef0123456789abcdef\n");
  std::string guid = str(OSystem::getUniqueDeviceID());
  // Fills the registry store with 8192 bytes of junk. Reading and writing then both fail, yet the
  // id still comes from machine-id and equals the earlier one.
  TovTestRoot::write(ORegistryStore::path(), std::string(8192, 'x'));
  LogCapture log;
  EXPECT_EQ(str(OSystem::getUniqueDeviceID()), guid);
  const std::string value = "HKLM\\Software\\Microsoft\\Cryptography\\MachineGuid: (error 1009)";
  EXPECT_TRUE(log.contains("Registry failure: registry read " + value)) << log.text();
  EXPECT_TRUE(log.contains("Unable to store MachineGuid: registry write " + value)) << log.text();
}

TEST_F(OSystemRootTest, MalformedMachineIdSeedsNothing) {
  // Empty text, non-hex text, 32 characters with one non-hex digit, and only 16 hex digits are all
  // rejected.
  for (const char* text : {"", "xyz", "0123456789abcdef0123456789abcdeg\n", "0123456789abcdef\n"}) {
    machineId(text);
    EXPECT_EQ(str(OSystem::getUniqueDeviceID()), "<null>") << text;
  }
}

TEST(OSystemUsers, UserIdsAndTheNamedInteractiveUser) {
  TovTestRoot root;
  struct Case {
    const char* named;
    const char* userId;
  } cases[] = {{"root", "S-1-5-18"}, {"nobody", "S-1-22-1-65534"}, {"", "<null>"}, {"no-such-user-tov", "<null>"}};
  for (const Case& c : cases) {
    ScopedEnv user("TOV_INTERACTIVE_USER", c.named);
    auto sid = OSystem::getUserSIDForInteractiveSession();
    EXPECT_EQ(str(OSystem::convertSIDtoString(sid.get())), c.userId) << c.named;
  }
  ScopedEnv display("DISPLAY", ":42");
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  auto account = OSystem::getUserHandleForInteractiveSession();
  {
    // On a real machine the hook is ignored: the machine's own user, if any, is asked.
    ScopedEnv realRoot("TOV_ROOT", "/.");
    auto real = OSystem::getUserHandleForInteractiveSession();
    EXPECT_TRUE(!real || real->name != "nobody");
  }
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->name, "nobody");
  // The account takes its display from DISPLAY.
  EXPECT_EQ(account->display, ":42");

  // Process 0 means the caller, whose effective uid is reported. Process 1 is init, and a negative
  // id gives null.
  auto own = OSystem::getProcessUserSID(0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->uid, geteuid());
  auto init = OSystem::getProcessUserSID(1);
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(OSystem::getProcessUserSID(-5), nullptr);
}

// With no descriptor free the interactive user cannot be looked up: that is
// a failure that says so, never "nobody logged on", whether the hook names the
// user or the seat and utmp are asked. Waiting, the look-up gets the user once
// a descriptor is free; the wait ends with the cause when none comes.
TEST(OSystemUsers, ALookUpWithoutADescriptorIsAFailureNotNobody) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  TovTestRoot root;
  // An account of the passwd file only: "nobody" and "root" are also made up
  // by the systemd module, which answers them without a descriptor. Its
  // modules loaded first, as in a service that has run a while: with the file
  // out of reach they answer "no such account", which is still a shortage.
  ASSERT_NE(OUserAccount::fromName("daemon"), nullptr);
  EXPECT_EQ(OUserAccount::fromName("no-such-user-tov"), nullptr);
  // A null name leaves the hook unset, so the look-up goes to the seat and utmp.
  for (const char* named : {"daemon", static_cast<const char*>(nullptr)}) {
    ScopedEnv user("TOV_INTERACTIVE_USER", named);
    OStatus failure;
    std::unique_ptr<OUserAccount> account;
    {
      DescriptorsTaken taken;
      ASSERT_TRUE(taken.full());
      account = OSystem::getUserHandleForInteractiveSession(&failure);
    }
    EXPECT_EQ(account, nullptr) << (named ? named : "the seat");
    // The status must name the shortage of descriptors rather than report that nobody is logged
    // on.
    EXPECT_TRUE(failure.outOfDescriptors()) << (named ? named : "the seat") << ": " << failure.message();
  }
  // Nobody at all is no failure.
  ScopedEnv nobodyLoggedOn("TOV_INTERACTIVE_USER", "");
  OStatus none;
  EXPECT_EQ(OSystem::getUserHandleForInteractiveSession(&none), nullptr);
  // An empty hook name means nobody is logged on, which is a null result with an ok status.
  EXPECT_TRUE(none.ok());

  ScopedEnv user("TOV_INTERACTIVE_USER", "daemon");
  std::unique_ptr<OUserAccount> waited;
  OStatus failure;
  {
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    // Other files close within moments: some come free while it waits.
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      taken.giveBack(8);
    });
    waited = OSystem::waitForInteractiveUser(30000, &failure);
    closer.join();
  }
  ASSERT_NE(waited, nullptr) << failure.message();
  EXPECT_EQ(waited->name, "daemon");
  {
    DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    // With no descriptor freed during the 300 ms bound, the wait gives up and reports the cause.
    waited = OSystem::waitForInteractiveUser(300, &failure);
  }
  EXPECT_EQ(waited, nullptr);
  EXPECT_TRUE(failure.outOfDescriptors()) << failure.message();
}

TEST(OSystemUsers, UserIdForm) {
  struct Case {
    const char* text;
    bool valid;
    uid_t uid;
  } cases[] = {
      {"S-1-5-18", true, 0},
      {"S-1-22-1-1000", true, 1000},
      {"S-1-22-1-4294967294", true, 4294967294u},
      {"S-1-22-1-0", false, 0},
      {"S-1-22-1-", false, 0},
      {"S-1-22-1-01000", false, 0},
      {"S-1-22-1-1000x", false, 0},
      {"s-1-5-18", false, 0},
      {"S-1-22-1-4294967295", false, 0},
      {"S-1-22-1-99999999999", false, 0},
      {"S-1-5-21-1-2-3-1001", false, 0},
      {"", false, 0},
  };
  // Valid forms are S-1-5-18 for uid 0 and S-1-22-1-<uid> for 1..4294967294 in decimal, with no
  // leading zero and no trailing text. A lowercase "s", uid 4294967295, overflowing numbers and
  // other authorities are rejected.
  for (const Case& c : cases) {
    OString text(c.text);
    uid_t uid = 12345;
    EXPECT_EQ(OUserAccount::parseUserId(&text, &uid), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(uid, c.uid) << c.text;
      // Each valid text must round-trip through userIdFor back to the same string.
      EXPECT_EQ(OUserAccount::userIdFor(uid)->narrow(), c.text);
    }
  }
  EXPECT_EQ(OSystem::convertSIDtoString(nullptr), nullptr);
}

TEST_F(OSystemRootTest, ConsoleUserFromUtmpWhenNoSeatIsActive) {
  char* session = nullptr;
  uid_t seatUid;
  // An active seat would answer before utmp is read, so the test only runs where seat0 has no
  // active session.
  if (sd_seat_get_active("seat0", &session, &seatUid) >= 0) {
    free(session);
    GTEST_SKIP() << "this machine has an active seat";
  }
  ScopedEnv unnamed("TOV_INTERACTIVE_USER", nullptr);
  EXPECT_EQ(OSystem::getUserHandleForInteractiveSession(), nullptr);

  // Builds a raw utmpx record. strncpy pads the fields with zeros, and a name that fills its field
  // is left without a terminator.
  auto entry = [](short type, const char* line, const char* user, pid_t pid) {
    struct utmpx u;
    memset(&u, 0, sizeof u);
    u.ut_type = type;
    u.ut_pid = pid;
    strncpy(u.ut_line, line, sizeof u.ut_line);
    strncpy(u.ut_user, user, sizeof u.ut_user);
    return std::string(reinterpret_cast<const char*>(&u), sizeof u);
  };
  std::filesystem::create_directories(root.file("run"));
  // Only the tty1 entry counts: pts/3 is a remote terminal, DEAD_PROCESS marks a logout, and pid
  // 999999999 belongs to no living process.
  std::string records = entry(USER_PROCESS, "tty1", "nobody", getpid()) +
                        entry(USER_PROCESS, "pts/3", "root", getpid()) +  // a remote terminal
                        entry(DEAD_PROCESS, "tty2", "root", getpid()) +   // logged out
                        entry(USER_PROCESS, "tty3", "root", 999999999);   // its process is gone
  TovTestRoot::write(root.file("run/utmp"), records);
  auto account = OSystem::getUserHandleForInteractiveSession();
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->name, "nobody");
}

}  // namespace

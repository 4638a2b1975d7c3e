/*
 * Tests of starting programs: OProcess's starts by path and arguments, by command line, detached,
 * as the interactive user and under a keeper, and OSpawner's splitting of command lines and its
 * spawn. Most tests copy a helper child (TOV_TEST_CHILD) into a TovTestRoot and give it a verb
 * such as report, sleep, exit, group or launch; report writes a key-value file that awaitReport
 * waits for and parses. Results are read from that report, from /proc and from the OProcess status
 * text, which carries Windows-style error numbers and messages. Tests that need root and the
 * account nobody skip without them.
 */
#include "platformlib/oprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "platformlib/oerrorcodes.h"
#include "platformlib/ospawner.h"
#include "platformlib/osystem.h"
#include "platformlib/ouseraccount.h"
#include "platformlib/owindow.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::exists;
using platformtest::LogCapture;
using platformtest::processState;
using platformtest::readReport;
using platformtest::ScopedEnv;
using platformtest::waitUntil;

// Our ended, unreaped children that are forks of this program rather than
// programs it started (other tests' programs end at their own pace).
std::set<pid_t> forkedZombies() {
  // Collects this process's ended, unreaped children whose name is that of this program, found by
  // scanning every numeric entry in /proc.
  std::set<pid_t> zombies;
  std::string own = platformtest::readFile("/proc/self/comm");
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = platformtest::readFile(entry.path().string() + "/stat");
    // The command name in stat is in parentheses and may hold any character, so the last ')' is
    // looked for; after it come a space, the one-letter state, a space and the parent pid. For
    // "1234 (child) Z 99", close is 11, the state is at 13 and the parent starts at 15; the size
    // check keeps those indexes inside the text.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    pid_t parent = static_cast<pid_t>(atoi(stat.c_str() + close + 4));
    // A child that exec'd another program has that program's comm, so only forks of this one that
    // never exec'd are kept.
    if (state == 'Z' && parent == getpid() && platformtest::readFile(entry.path().string() + "/comm") == own) {
      zombies.insert(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return zombies;
}

// Builds an OStringArray that owns one OString per item; callers pass .get(), so the list must
// outlive the call it is given to.
std::unique_ptr<OStringArray> arguments(std::initializer_list<std::string> items) {
  auto list = std::make_unique<OStringArray>();
  for (const std::string& item : items) list->push_back(std::make_unique<OString>(item));
  return list;
}

TEST(OSpawnerTest, CommandLinesSplitByTheWindowsRules) {
  using V = std::vector<std::string>;
  struct Case {
    const char* commandLine;
    V argv;
  } cases[] = {
      {R"("C:\Program Files\a.exe" -x "y z")", {R"(C:\Program Files\a.exe)", "-x", "y z"}},
      {R"(C:\dir\a.exe  one	two )", {R"(C:\dir\a.exe)", "one", "two"}},
      {R"(prog a\\\"b)", {"prog", R"(a\"b)"}},
      {R"(prog "a\\" b)", {"prog", R"(a\)", "b"}},
      {R"(prog a\\b c\d)", {"prog", R"(a\\b)", R"(c\d)"}},
      {R"(prog "ab""c" d)", {"prog", R"(ab"c)", "d"}},
      {R"(prog "" x)", {"prog", "", "x"}},
      {R"(prog -a="x y" -b)", {"prog", "-a=x y", "-b"}},
      {R"(prog "unterminated arg)", {"prog", "unterminated arg"}},
      {R"("/opt/my dir/run" ; rm -rf / $(id) `id`)", {"/opt/my dir/run", ";", "rm", "-rf", "/", "$(id)", "`id`"}},
      {"   ", {}},
  };
  // The cases cover the splitting rules: spaces and tabs separate; quotes group and are dropped;
  // 2n backslashes before a quote give n and the quote still acts; 2n+1 give n and a literal
  // quote; backslashes elsewhere stay as they are; a doubled quote inside quotes gives one quote;
  // an unclosed quote runs to the end; shell characters are plain text; blank input gives no
  // arguments.
  for (const Case& c : cases) EXPECT_EQ(OSpawner::splitCommandLine(c.commandLine), c.argv) << c.commandLine;
}

// Each test gets its own TovTestRoot, into which program copies the helper child.
class OProcessTest : public ::testing::Test {
 protected:
  TovTestRoot root;

  // A copy of the child program at a path of our choosing.
  std::string program(const std::string& relative) {
    std::string path = root.file(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // copy_file with default options fails when the target exists, so each relative path can be
    // used only once per test.
    std::filesystem::copy_file(TOV_TEST_CHILD, path);
    return path;
  }
  static std::map<std::string, std::string> awaitReport(const std::string& file) {
    // Waits for the child to write its report; if it never appears, the failure names the file and
    // the read still goes ahead.
    EXPECT_TRUE(waitUntil([&] { return exists(file); })) << file;
    return readReport(file);
  }
};

TEST_F(OProcessTest, ChildStartsCleanWithItsArguments) {
  std::string exe = program("dir with space/child");
  std::string report = root.file("report");
  // Inherited state the child must not keep.
  int leaked = open("/dev/null", O_RDONLY);
  // SIGPIPE ignored, niceness 5 as root and umask 077 are undone right after the start, so only
  // the start sees them; the report must show default, 0 and 22 instead.
  signal(SIGPIPE, SIG_IGN);
  bool isRoot = geteuid() == 0;
  if (isRoot) setpriority(PRIO_PROCESS, 0, 5);
  // Unlike the rest, the marker is meant to pass: the plain start keeps the caller's environment.
  ScopedEnv marker("TOV_TEST_MARKER", "inherited");
  mode_t mask = umask(077);

  OString path(exe);
  // The arguments come back as if joined into one command line and split by the Windows rules: the
  // quoted pair arrives as two words, and in the last one the two backslashes before the quote
  // become one while the open quote keeps the space after it, giving argc 5 and argv4 a\b followed
  // by a space.
  auto args = arguments({"report", report, "\"two words\"", "a\\\\\"b"});
  auto process = OProcess::executeWithCreateProcess(&path, args.get(), nullptr);
  umask(mask);
  if (isRoot) setpriority(PRIO_PROCESS, 0, 0);
  signal(SIGPIPE, SIG_DFL);
  close(leaked);
  ASSERT_NE(process, nullptr);
  // A started process has the status text undefined; failed starts give an error text instead.
  EXPECT_EQ(process->status().narrow(), "undefined");

  auto r = awaitReport(report);
  EXPECT_EQ(r["argc"], "5");
  EXPECT_EQ(r["argv0"], exe);
  EXPECT_EQ(r["argv2"], report);
  EXPECT_EQ(r["argv3"], "two words");
  EXPECT_EQ(r["argv4"], "a\\b ");
  // With no folder given, the child runs in its program's folder.
  EXPECT_EQ(r["cwd"], std::filesystem::path(exe).parent_path().string());
  // Only 0, 1 and 2 are open, all on /dev/null, so neither the leaked descriptor nor the test's
  // own output reaches the child.
  EXPECT_EQ(r["fds"], "0,1,2");
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(r[fd], "/dev/null") << fd;
  EXPECT_EQ(r["umask"], "22");
  // The child leads a new session, and its process group id is its own pid.
  EXPECT_EQ(r["sessionleader"], "1");
  EXPECT_EQ(r["pgid"], r["pid"]);
  EXPECT_EQ(r["sigpipe"], "default");
  EXPECT_EQ(r["env.TOV_TEST_MARKER"], "inherited");
  if (isRoot) {
    EXPECT_EQ(r["nice"], "0");
  }

  std::string folder = root.file("work");
  std::filesystem::create_directories(folder);
  OString work(folder);
  std::string second = root.file("second");
  // A folder given explicitly replaces the program's folder as the working folder.
  auto again = OProcess::executeWithCreateProcess(&path, arguments({"report", second}).get(), &work);
  EXPECT_EQ(awaitReport(second)["cwd"], folder);
}

// A thread may run at the real-time class (the accept loop does, as root);
// what it starts runs at the normal class and niceness, also when the class
// was set without reset-on-fork.
TEST_F(OProcessTest, AChildOfARealTimeThreadRunsAtTheNormalClass) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may take the real-time class";
  std::string exe = program("child");
  std::string report = root.file("report");
  OString path(exe);
  auto args = arguments({"report", report});
  std::unique_ptr<OProcess> process;
  int set = -1;
  // On Linux, sched_setscheduler with pid 0 and setpriority with a thread id act on the calling
  // thread only, so just this thread gets the real-time class and niceness 5 and the test's own
  // thread keeps its normal ones.
  std::thread starter([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    set = sched_setscheduler(0, SCHED_RR, &param);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 5);
    process = OProcess::executeWithCreateProcess(&path, args.get(), nullptr);
  });
  starter.join();
  // The start runs whether or not the class was taken, so set is checked afterwards; only with 0
  // does the test mean anything.
  ASSERT_EQ(set, 0);
  ASSERT_NE(process, nullptr);
  auto r = awaitReport(report);
  // The starting thread had SCHED_RR and niceness 5; its child must report SCHED_OTHER and 0.
  EXPECT_EQ(r["policy"], std::to_string(SCHED_OTHER));
  EXPECT_EQ(r["nice"], "0");
}

TEST_F(OProcessTest, FailedStartsNameTheError) {
  TovTestRoot::write(root.file("plain"), "not a program");
  program("ok/child");
  struct Case {
    std::string executable;
    std::string folder;
    std::string status;
  } cases[] = {
      {root.file("missing"), "", "Error 2:The system cannot find the file specified.\r\n"},
      {root.file("plain"), "", "Error 5:Access is denied.\r\n"},
      {root.file("ok/child"), root.file("no-such-folder"), "Error 2:The system cannot find the file specified.\r\n"},
  };
  // A failed start still gives an OProcess: a missing program or a missing folder shows as Error
  // 2, a file that cannot run as Error 5, and startStatus's message begins with spawn and the
  // path.
  for (const Case& c : cases) {
    OString exe(c.executable), folder(c.folder);
    auto process = OProcess::executeWithCreateProcess(&exe, nullptr, &folder);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->status().narrow(), c.status) << c.executable;
    EXPECT_EQ(process->startStatus().message().rfind("spawn " + c.executable + ": ", 0), 0u)
        << process->startStatus().message();
    EXPECT_FALSE(process->isRunning());
  }
  OString ok(root.file("ok/child"));
  auto started = OProcess::executeWithCreateProcess(&ok, arguments({"exit", "0"}).get(), nullptr);
  EXPECT_TRUE(started->startStatus().ok());
  // A null path gives no object at all, unlike a start that fails.
  EXPECT_EQ(OProcess::executeWithCreateProcess(nullptr, nullptr, nullptr), nullptr);
}

// A command past the system's limits (one argument over its bound, or all
// of them over the total) fails with a text that says so and its size.
TEST_F(OProcessTest, ALaunchCommandTooLongForTheSystemSaysSo) {
  std::string ok = program("ok/child");
  OString exe(ok);
  // One 200 KiB argument is over the single-argument bound; forty of 100 KiB each stay under it
  // but come to about 4 MB together.
  const std::string longest(200 * 1024, 'a');
  std::vector<std::string> many(40, std::string(100 * 1024, 'b'));
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
  } cases[] = {{"one long argument", {"exit", longest}}, {"many arguments", many}};
  for (const Case& c : cases) {
    auto list = std::make_unique<OStringArray>();
    // Counts the program path and each argument, with one byte for each terminating zero; the
    // status text must show this total. For the long argument: path length + 1, then 5 for exit,
    // then 204801.
    size_t bytes = ok.size() + 1;
    for (const std::string& argument : c.arguments) {
      list->push_back(std::make_unique<OString>(argument));
      bytes += argument.size() + 1;
    }
    auto process = OProcess::executeWithCreateProcess(&exe, list.get(), nullptr);
    ASSERT_NE(process, nullptr) << c.label;
    // E2BIG from the start shows in the status as Windows error 206.
    EXPECT_EQ(process->startStatus().err, E2BIG) << c.label;
    EXPECT_EQ(process->status().narrow(), "Error 206:The launch command (" + std::to_string(bytes) +
                                              " bytes) is too long for the system.\r\n")
        << c.label;
    EXPECT_FALSE(process->isRunning()) << c.label;
  }
}

TEST_F(OProcessTest, AnEndedChildIsNeverRunningEvenBeforeItIsReaped) {
  OString exe(program("child"));
  auto sleeper = OProcess::executeWithCreateProcess(&exe, arguments({"sleep"}).get(), nullptr);
  EXPECT_TRUE(sleeper->isRunning());

  auto quick = OProcess::executeWithCreateProcess(&exe, arguments({"exit", "3"}).get(), nullptr);
  pid_t pid = quick->processId();
  // Waiting until the child is a zombie makes sure it has ended but has not been reaped when
  // isRunning is asked.
  ASSERT_TRUE(waitUntil([&] { return processState(pid) == 'Z'; }));
  EXPECT_FALSE(quick->isRunning());
  // The isRunning call above reaped the child, so its /proc entry is gone, which processState
  // reports as 0.
  EXPECT_EQ(processState(pid), 0) << "the ended child was left a zombie";
  // Asked again after the reap, the answer stays false.
  EXPECT_FALSE(quick->isRunning());

  sleeper->terminate();
  EXPECT_TRUE(waitUntil([&] { return !sleeper->isRunning(); }));
}

TEST_F(OProcessTest, TerminateEndsTheWholeProcessGroup) {
  OString exe(program("child"));
  std::string file = root.file("grandchild");
  auto process = OProcess::executeWithCreateProcess(&exe, arguments({"group", file}).get(), nullptr);
  ASSERT_TRUE(waitUntil([&] { return exists(file); }));
  // In group mode the child writes its own child's pid to the file; that grandchild must end too
  // when terminate is called on the child.
  pid_t grandchild = std::stoi(platformtest::readFile(file));
  ASSERT_NE(processState(grandchild), 0);
  process->terminate();
  EXPECT_TRUE(waitUntil([&] { return !process->isRunning(); }));
  // The grandchild is not this process's to reap, so a zombie counts as ended.
  EXPECT_TRUE(waitUntil([&] { return platformtest::isGoneOrZombie(grandchild); }));
}

TEST_F(OProcessTest, ADroppedObjectLeavesNoZombieBehind) {
  OString exe(program("child"));
  pid_t pid;
  {
    auto process = OProcess::executeWithCreateProcess(&exe, arguments({"sleep"}).get(), nullptr);
    pid = process->processId();
  }
  // The object is gone and the process still runs: dropping an OProcess does not wait for it.
  ASSERT_NE(processState(pid), 0);
  EXPECT_NE(processState(pid), 'Z');  // dropping the object does not end the process
  // Once killed, the child is a zombie that no object is left to reap.
  kill(pid, SIGKILL);
  // Dropped children are reaped by later starts.
  EXPECT_TRUE(waitUntil([&] {
    // Every start inside the wait reaps dropped children, so the pid leaves /proc only after a
    // start made after the kill.
    OProcess::executeWithCreateProcess(&exe, arguments({"exit", "0"}).get(), nullptr);
    return processState(pid) == 0;
  }));
}

TEST_F(OProcessTest, CommandLinesFindTheirProgram) {
  std::string spaced = program("my programs/child");
  std::string dotExe = program("bin/tool.exe");
  std::string upper = program("bin/tool.EXE");
  std::string out = root.file("out");
  struct Case {
    std::string command;
    std::string status;
    std::string argv1;
  } cases[] = {
      {"  \"" + spaced + "\" report " + out + "  ", "undefined", "report"},
      {dotExe + " report " + out, "undefined", "report"},
      // Without quotes and without ".exe" in lower case the whole text is the file.
      {upper + " report " + out, "Error 2:The system cannot find the file specified.\r\n", ""},
      {"\"" + spaced + " report", "Error 2:The system cannot find the file specified.\r\n", ""},
  };
  // Spaces around a quoted path are ignored; an unquoted path ends at lower-case .exe; without
  // that the whole text must name a file, and an unclosed quote makes the rest of the line the
  // path. Both of the last two name nothing that exists, so they fail as Error 2.
  for (const Case& c : cases) {
    std::filesystem::remove(out);
    OString command(c.command);
    auto process = OProcess::executeCommand(&command);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->status().narrow(), c.status) << c.command;
    if (c.status == "undefined") {
      auto r = awaitReport(out);
      // argc 3: the program, report and the output file.
      EXPECT_EQ(r["argc"], "3") << c.command;
      EXPECT_EQ(r["argv1"], c.argv1) << c.command;
    }
  }
  EXPECT_EQ(OProcess::executeCommand(nullptr), nullptr);
}

TEST_F(OProcessTest, ExecuteRunsInTheProgramsFolderAndLogsItsParameters) {
  LogCapture log;
  std::string exe = program("tools/child");
  std::string out = root.file("out");
  OString path(exe);
  auto process = OProcess::execute(&path, arguments({"report", out}).get());
  auto r = awaitReport(out);
  // execute sets no folder of its own, and the child runs in its program's folder, tools.
  EXPECT_EQ(r["cwd"], root.file("tools"));
  // The log lists each parameter followed by a space, then CR LF.
  EXPECT_TRUE(log.contains("Launching Executable: " + exe) && log.contains("Using Params: report " + out + " \r\n"))
      << log.text();
}

TEST_F(OProcessTest, FireAndForgetLeavesNothingToReap) {
  std::string out = root.file("out");
  OString exe(program("child")), missing(root.file("missing"));

  // executeNoControl returns an OStatus that is true when the start succeeded.
  EXPECT_TRUE(OProcess::executeNoControl(&exe, arguments({"report", out}).get()));
  // Double-forked: the program is not our child, and the intermediate has been reaped.
  EXPECT_TRUE(forkedZombies().empty());
  auto r = awaitReport(out);
  EXPECT_NE(r["ppid"], std::to_string(getpid()));
  // The program is in a session other than ours but does not lead it, so the session was made by a
  // process above it.
  EXPECT_EQ(r["sessionleader"], "0");
  EXPECT_NE(r["sid"], std::to_string(getsid(0)));
  OStatus failed = OProcess::executeNoControl(&missing, nullptr);
  // A missing program gives ENOENT, and the context names spawn and the path; a null path also
  // fails.
  EXPECT_EQ(failed.err, ENOENT);
  EXPECT_EQ(failed.context, "spawn " + missing.narrow());
  EXPECT_FALSE(OProcess::executeNoControl(nullptr, nullptr));
}

// A failed start is a failure with the errno of what failed and the program
// it was for; a detached start's exec happens in a grandchild, and its failure
// comes back all the same. Nothing is left to reap.
TEST_F(OProcessTest, FailedSpawnsGiveTheirErrnoAndProgram) {
  TovTestRoot::write(root.file("plain"), "not a program");
  TovTestRoot::write(root.file("text"), "neither a program nor a script");
  chmod(root.file("text").c_str(), 0755);
  std::string ok = program("ok/child");
  struct Case {
    std::string program;
    std::string folder;
    int err;
  } cases[] = {
      {root.file("missing"), "", ENOENT},
      {"no-such-program-on-the-path", "", ENOENT},
      {root.file("plain"), "", EACCES},
      {root.file("text"), "", ENOEXEC},
      {ok, root.file("no-such-folder"), ENOENT},
  };
  for (const Case& c : cases) {
    // Each case runs attached and detached; a detached exec fails in a grandchild, and its errno
    // must still come back the same.
    for (bool detached : {false, true}) {
      OSpawnRequest request;
      request.argv = {c.program, "exit", "0"};
      request.folder = c.folder;
      request.detached = detached;
      // pid and pidfd start at 0, so finding -1 shows that spawn set both when it failed.
      pid_t pid = 0;
      int pidfd = 0;
      OStatus started = OSpawner::spawn(request, &pid, &pidfd);
      std::string label = c.program + (detached ? " detached" : " attached");
      EXPECT_FALSE(started) << label;
      EXPECT_EQ(started.err, c.err) << label;
      // code is the errno mapped by OErrorCodes::fromErrno.
      EXPECT_EQ(started.code, OErrorCodes::fromErrno(c.err)) << label;
      EXPECT_EQ(started.context, "spawn " + c.program) << label;
      EXPECT_EQ(pid, -1) << label;
      EXPECT_EQ(pidfd, -1) << label;
    }
  }
  // After ten failed spawns, five of them detached, no fork of this program is left unreaped.
  EXPECT_TRUE(forkedZombies().empty());
}

class OProcessAsUserTest : public OProcessTest {
 protected:
  std::unique_ptr<OUserAccount> nobody = OUserAccount::fromName("nobody");
  std::string outDir;
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well.
    if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root and the account nobody";
    // 0711 lets nobody pass through the root to the programs without listing it; 0777 on out lets
    // nobody's children write their reports there.
    chmod(root.path().c_str(), 0711);
    outDir = root.file("out");
    std::filesystem::create_directories(outDir);
    chmod(outDir.c_str(), 0777);
  }
};

TEST_F(OProcessAsUserTest, StartsWithTheUsersIdentityAndAFreshEnvironment) {
  // TOV_INTERACTIVE_USER names the account to start as; DISPLAY must reach the child and the
  // marker must not.
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  ScopedEnv display("DISPLAY", ":77");
  ScopedEnv marker("TOV_TEST_MARKER", "must not pass");
  LogCapture log;
  std::string exe = program("bin/child");
  std::string report = outDir + "/user";
  OString target(exe);
  // Our output goes to a file only root may write: the child must not reach it through us.
  std::string rootOnly = root.file("root-only.out");
  // Standard output points at a root-only file during the start; the file must stay empty and the
  // child's descriptors must be /dev/null.
  int saved = dup(1);
  int file = open(rootOnly.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 1);
  auto process = OProcess::executeAsUser(&target, arguments({"report", report}).get(), nullptr);
  dup2(saved, 1);
  close(saved);
  close(file);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->status().narrow(), "undefined");
  auto r = awaitReport(report);
  EXPECT_EQ(TovTestRoot::read(rootOnly), "");
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(r[fd], "/dev/null") << fd;
  std::string groups;
  // The expected groups are nobody's own, joined with commas in the same order the report must
  // show.
  for (gid_t g : nobody->groups()) groups += (groups.empty() ? "" : ",") + std::to_string(g);
  EXPECT_EQ(r["uid"], std::to_string(nobody->uid));
  EXPECT_EQ(r["euid"], std::to_string(nobody->uid));
  EXPECT_EQ(r["gid"], std::to_string(nobody->gid));
  EXPECT_EQ(r["groups"], groups);
  EXPECT_EQ(r["env.HOME"], nobody->home);
  EXPECT_EQ(r["env.USER"], "nobody");
  EXPECT_EQ(r["env.LOGNAME"], "nobody");
  // The environment is built afresh: a fixed PATH, HOME, USER and LOGNAME from the account,
  // XDG_RUNTIME_DIR from its uid, and DISPLAY taken from ours.
  EXPECT_EQ(r["env.PATH"], "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(r["env.DISPLAY"], ":77");
  EXPECT_EQ(r["env.XDG_RUNTIME_DIR"], "/run/user/" + std::to_string(nobody->uid));
  EXPECT_EQ(r["env.TOV_TEST_MARKER"], "<unset>");
  EXPECT_EQ(r["cwd"], root.file("bin"));
  EXPECT_EQ(r["fds"], "0,1,2");
  // Only the child changes identity; this process stays root.
  EXPECT_EQ(geteuid(), 0u) << "the caller's own credentials changed";
  EXPECT_TRUE(log.contains("Attempting to launch as user") && log.contains("Launched\r\n")) << log.text();

  // The quoted path lets executeCommandAsUser find the program although the folder names hold
  // spaces.
  OString command("\"" + exe + "\" report " + outDir + "/command");
  auto viaCommand = OProcess::executeCommandAsUser(&command);
  ASSERT_NE(viaCommand, nullptr);
  EXPECT_EQ(awaitReport(outDir + "/command")["uid"], std::to_string(nobody->uid));
  EXPECT_TRUE(log.contains("Launched [" + command.narrow() + "]")) << log.text();

  auto sleeper = OProcess::executeAsUser(&target, arguments({"sleep"}).get(), nullptr);
  auto sid = OSystem::getProcessUserSID(sleeper->processId());
  ASSERT_NE(sid, nullptr);
  // The owner comes back as a SID: S-1-22-1- followed by the uid.
  EXPECT_EQ(OSystem::convertSIDtoString(sid.get())->narrow(), "S-1-22-1-" + std::to_string(nobody->uid));
  sleeper->terminate();
  EXPECT_TRUE(waitUntil([&] { return !sleeper->isRunning(); }));
}

// A launcher that starts the game and ends: the keeper holds the play until
// the game ends, the game's orphans come to it and not to init, and ending
// the play ends every one of them.
TEST_F(OProcessAsUserTest, AKeeperFollowsTheGameALauncherLeftBehind) {
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  OString exe(program("child"));
  // Run twice: once the game is killed and the keeper must end with it, once the keeper is
  // terminated and must take the game along.
  for (bool endByTerminate : {false, true}) {
    SCOPED_TRACE(endByTerminate ? "ended by terminate" : "the game ends by itself");
    std::string file = outDir + (endByTerminate ? "/ended" : "/itself");
    // Something of the caller's that the keeper must not keep open.
    int held = open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto keeper = OProcess::executeAsUser(&exe, arguments({"launch", file}).get(), nullptr, nullptr, 0, true);
    close(held);
    ASSERT_TRUE(keeper && keeper->startStatus().ok());
    ASSERT_TRUE(waitUntil([&] { return exists(file); }));
    pid_t game = std::stoi(platformtest::readFile(file));
    // A pidfd still shows the game's end after the keeper reaps it, when its pid could already
    // name another process.
    int gameFd = static_cast<int>(syscall(SYS_pidfd_open, game, 0));
    ASSERT_GE(gameFd, 0);
    // Both the launcher and the session's leader it made have ended; the game is the keeper's now.
    ASSERT_TRUE(waitUntil([&] { return platformtest::parentOf(game) == keeper->processId(); }));
    EXPECT_TRUE(keeper->isRunning());
    auto tree = keeper->tree();
    EXPECT_NE(std::find(tree.begin(), tree.end(), game), tree.end());
    // tree lists the keeper's own pid first, with the game among the pids after it.
    EXPECT_EQ(tree.front(), keeper->processId());
    std::set<std::string> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(keeper->processId()) + "/fd")) {
      open.insert(e.path().filename().string());
    }
    EXPECT_EQ(open, (std::set<std::string>{"0", "1", "2"}));
    // ownerId equals this process's euid, root here, not nobody's uid.
    EXPECT_EQ(keeper->ownerId(), static_cast<int64_t>(geteuid()));
    EXPECT_GE(keeper->ageMs(), 0);

    if (endByTerminate) {
      keeper->terminate();
    } else {
      kill(game, SIGKILL);
    }
    EXPECT_TRUE(waitUntil([&] { return !keeper->isRunning(); }));
    // A pidfd polls readable once its process has ended; a timeout of 0 asks without waiting.
    pollfd p{gameFd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 1) << "the game still runs";
    EXPECT_TRUE(platformtest::isGoneOrZombie(game));
    close(gameFd);
  }
}

// A game that still has a child of its own when the play ends: the child
// comes to the keeper only once the game is gone, and goes too.
TEST_F(OProcessAsUserTest, EndingAKeeperEndsEveryGenerationOfItsTree) {
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  OString exe(program("child"));
  std::string file = outDir + "/grandchild";
  auto keeper = OProcess::executeAsUser(&exe, arguments({"group", file}).get(), nullptr, nullptr, 0, true);
  ASSERT_TRUE(keeper && keeper->startStatus().ok());
  ASSERT_TRUE(waitUntil([&] { return exists(file); }));
  pid_t grandchild = std::stoi(platformtest::readFile(file));
  // The game is the grandchild's parent and must be the keeper's direct child.
  pid_t game = platformtest::parentOf(grandchild);
  ASSERT_GT(game, 0);
  EXPECT_EQ(platformtest::parentOf(game), keeper->processId());
  auto tree = keeper->tree();
  // Both generations below the keeper must be in its tree before it is ended.
  for (pid_t pid : {game, grandchild}) EXPECT_NE(std::find(tree.begin(), tree.end(), pid), tree.end()) << pid;

  keeper->terminate();
  EXPECT_TRUE(waitUntil([&] { return !keeper->isRunning(); }));
  EXPECT_TRUE(platformtest::isGoneOrZombie(game));
  // Neither is this process's to reap, so a zombie counts as gone.
  EXPECT_TRUE(platformtest::isGoneOrZombie(grandchild));
}

TEST_F(OProcessAsUserTest, AProcessIsTakenUpAgainOnlyOnItsBootAsItsOwnerFromItsStart) {
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  OString exe(program("child"));
  auto keeper = OProcess::executeAsUser(&exe, arguments({"sleep"}).get(), nullptr, nullptr, 0, true);
  ASSERT_TRUE(keeper && keeper->processId() > 0);
  pid_t pid = keeper->processId();
  uint64_t start = keeper->startTime();
  std::string boot = OProcess::bootId();
  // The boot id is 36 characters long, the form of a UUID in text.
  ASSERT_EQ(boot.size(), 36u) << boot;
  int64_t owner = keeper->ownerId();
  struct Case {
    const char* what;
    uint64_t start;
    std::string boot;
    int64_t owner;
    bool attaches;
  } cases[] = {
      {"the same process", start, boot, owner, true},
      {"another start", start + 1, boot, owner, false},
      {"another boot", start, "00000000-0000-0000-0000-000000000000", owner, false},
      {"no boot kept", start, "", owner, false},
      {"another owner", start, boot, owner + 1, false},
  };
  // attach takes the pid up only when its start time, boot id and owner all match what was kept;
  // changing any one of them, or an empty boot id, gives null.
  for (const Case& c : cases) {
    auto attached = OProcess::attach(pid, c.start, c.boot, c.owner, true);
    EXPECT_EQ(attached != nullptr, c.attaches) << c.what;
  }
  auto attached = OProcess::attach(pid, start, boot, owner, true);
  ASSERT_TRUE(attached);
  EXPECT_TRUE(attached->isRunning());
  // Terminating through the attached object ends the process the keeper object also watches.
  attached->terminate();
  EXPECT_TRUE(waitUntil([&] { return !keeper->isRunning(); }));
  EXPECT_FALSE(attached->isRunning());
  // Once the process has ended, the same kept values no longer attach.
  EXPECT_EQ(OProcess::attach(pid, start, boot, owner, true), nullptr);
}

TEST_F(OProcessAsUserTest, CommandLinesKeepTheProgramsPathWhole) {
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  // The path has spaces and ends in lower-case .exe, so even the unquoted line must keep it whole
  // as argv0.
  std::string exe = program("Kelo Tovlink/modules/m 1/child.exe");
  const std::string lines[] = {
      exe + " report " + outDir + "/plain \"two words\"",
      "\"" + exe + "\" report " + outDir + "/quoted \"two words\"",
  };
  for (const std::string& line : lines) {
    std::string report = outDir + (line[0] == '"' ? "/quoted" : "/plain");
    OString command(line);
    ASSERT_NE(OProcess::executeCommandAsUser(&command), nullptr) << line;
    auto r = awaitReport(report);
    // argc 4: the program, report, the file, and two words as one argument.
    EXPECT_EQ(r["argc"], "4") << line;
    EXPECT_EQ(r["argv0"], exe) << line;
    EXPECT_EQ(r["argv2"], report) << line;
    EXPECT_EQ(r["argv3"], "two words") << line;
  }
}

TEST_F(OProcessAsUserTest, FailuresAsTheUser) {
  ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  LogCapture log;
  // The program lies where the user may not go.
  std::string hidden = program("private/child");
  // 0700 on private keeps nobody from reaching the program that root put there.
  chmod(root.file("private").c_str(), 0700);
  OString target(hidden), command(hidden + " report x");
  auto process = OProcess::executeAsUser(&target, nullptr, nullptr);
  ASSERT_NE(process, nullptr);
  // Starting as the user fails there and shows as error 5, Access is denied.
  EXPECT_EQ(process->status().narrow(), "Error 5:Access is denied.\r\n");
  EXPECT_FALSE(process->isRunning());
  // The command form gives no object on the same failure, and the log carries error code 5.
  EXPECT_EQ(OProcess::executeCommandAsUser(&command), nullptr);
  EXPECT_TRUE(log.contains("CreateProcessAsUser Last Error Code: 5")) << log.text();
  EXPECT_EQ(OProcess::executeCommandAsUser(nullptr), nullptr);
  EXPECT_TRUE(log.contains("Exe/Command to launch as user is invalid/null"));
}

TEST_F(OProcessTest, NoInteractiveUserNoStart) {
  // An empty TOV_INTERACTIVE_USER means no one to start as: every as-user start, and opening a web
  // address without control, gives nothing, and 1008 is logged.
  ScopedEnv user("TOV_INTERACTIVE_USER", "");
  LogCapture log;
  OString target(program("child")), url("https://example.org/");
  EXPECT_EQ(OProcess::executeAsUser(&target, nullptr, nullptr), nullptr);
  EXPECT_EQ(OProcess::executeCommandAsUser(&target), nullptr);
  EXPECT_EQ(OProcess::executeAsUser(&url, nullptr, nullptr), nullptr);
  EXPECT_FALSE(OProcess::executeNoControl(&url, nullptr));
  EXPECT_TRUE(log.contains("DuplicateTokenEx Last Error Code: 1008")) << log.text();
}

TEST(OProcessWeb, OnlyPlainWebAddressesReachTheBrowser) {
  struct Case {
    const char* address;
    bool accepted;
  } cases[] = {
      {"http://example.org", true},
      {"https://example.org/p?q=1&r=a%20b#frag", true},
      {"HTTPS://EXAMPLE.ORG/", true},
      {"http://", false},
      {"https://", false},
      {"ftp://example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://a b", false},
      {"http://a\tb", false},
      {"http://a\nb", false},
      {"http://a\"b", false},
      {"http://a'b", false},
      {"http://a`id`", false},
      {"http://a\x7f", false},
      {"--help", false},
  };
  // Accepted: http or https in any case, with something after the scheme; refused: other schemes,
  // nothing after the scheme, whitespace, quotes, backticks, DEL, and text that does not start
  // with a scheme.
  for (const Case& c : cases) {
    OString address(c.address);
    EXPECT_EQ(OProcess::isAcceptableWebAddress(&address), c.accepted) << c.address;
  }
  EXPECT_FALSE(OProcess::isAcceptableWebAddress(nullptr));

  // Refused before anything starts, whoever the user is.
  TovTestRoot root;
  ScopedEnv user("TOV_INTERACTIVE_USER", "root");
  LogCapture log;
  // The quote and spaces would carry extra options into the browser's command line; each entry
  // point must refuse the address before starting anything.
  OString bad("https://example.org/\" --new-tab file:///etc/shadow");
  auto process = OProcess::executeAsUser(&bad, nullptr, nullptr);
  ASSERT_NE(process, nullptr);
  // executeAsUser gives an object whose status is error 87, The parameter is incorrect.
  EXPECT_EQ(process->status().narrow(), "Error 87:The parameter is incorrect.\r\n");
  EXPECT_FALSE(process->isRunning());
  EXPECT_EQ(OProcess::executeCommandAsUser(&bad), nullptr);
  EXPECT_FALSE(OProcess::executeNoControl(&bad, nullptr));
  // executeCommand still returns an object, and it is not running.
  auto shell = OProcess::executeCommand(&bad);
  EXPECT_FALSE(shell->isRunning());
  EXPECT_TRUE(log.contains("Refusing to open")) << log.text();
}

TEST(OProcessWindows, NoDisplayNoWindow) {
  // DISPLAY is unset for the test; with no display, no window is found for this process.
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv user("TOV_INTERACTIVE_USER", "");
  EXPECT_EQ(OWindow::findForProcess(getpid()), nullptr);
}

}  // namespace

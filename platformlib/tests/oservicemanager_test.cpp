// The service manager and dispatcher against real service processes
// (tovtestservice) started detached under a fresh root.
#include "platformlib/oservicemanager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "platformlib/oservicedispatcher.h"
#include "platformlib/oservicefolder.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::readFile;
using platformtest::waitUntil;
using E = OServiceError;
using S = OServiceStatus;

class OServiceManagerTest : public ::testing::Test {
 protected:
  // Kills the process of any service this test installed that is still running, so a failed test
  // leaves no process behind.
  void TearDown() override {
    // Whatever a failed test left running.
    for (const std::string& name : created_) {
      OString n(name.c_str());
      S status;
      if (OServiceManager::query(&n, &status) == 0 && status.processId > 0) kill(status.processId, SIGKILL);
    }
  }

  // Installs the test service program under the name; it reports to report(name).
  uint32_t install(const std::string& name, std::initializer_list<const char*> flags = {},
                   uint32_t startType = OServiceConfig::SERVICE_DEMAND_START) {
    // The service's command line is the test program, the service name and the path of its report
    // file, followed by any flags.
    OServiceConfig config;
    config.name = OString(name.c_str());
    config.displayName = config.name;
    config.startType = startType;
    config.argv.push_back(std::make_unique<OString>(TOV_TEST_SERVICE));
    config.argv.push_back(std::make_unique<OString>(name.c_str()));
    config.argv.push_back(std::make_unique<OString>(report(name).c_str()));
    for (const char* flag : flags) config.argv.push_back(std::make_unique<OString>(flag));
    // Recorded before create, so TearDown checks the name even if the create failed.
    created_.insert(name);
    return OServiceManager::create(config);
  }
  std::string report(const std::string& name) const { return root.file("report-" + name); }
  // Polls until the report file holds the line followed by a newline, so the text must end where a
  // reported line ends.
  bool reported(const std::string& name, const std::string& line) const {
    return waitUntil([&] { return readFile(report(name)).find(line + "\n") != std::string::npos; });
  }
  uint32_t start(const char* name, std::initializer_list<const char*> arguments = {}) {
    OString n(name);
    OStringArray list;
    for (const char* a : arguments) list.push_back(std::make_unique<OString>(a));
    // The arguments are passed as the start arguments of the service.
    return OServiceManager::start(&n, &list);
  }
  uint32_t control(const char* name, uint32_t code, S* status = nullptr) {
    OString n(name);
    S ignored;
    return OServiceManager::control(&n, code, status ? status : &ignored);
  }
  S query(const char* name) {
    OString n(name);
    S status;
    // Set to 0 first so a failed query cannot leave a leftover state that passes a comparison.
    status.currentState = 0;
    EXPECT_EQ(OServiceManager::query(&n, &status), 0u) << name;
    return status;
  }
  bool reaches(const char* name, uint32_t state) {
    return waitUntil([&] { return query(name).currentState == state; });
  }
  uint32_t remove(const char* name) {
    OString n(name);
    return OServiceManager::remove(&n);
  }

  TovTestRoot root;
  std::set<std::string> created_;
};

TEST_F(OServiceManagerTest, StartQueryStopOfADetachedServiceProcess) {
  ASSERT_EQ(install("Tov Svc"), 0u);
  EXPECT_EQ(query("Tov Svc").currentState, S::SERVICE_STOPPED);
  ASSERT_EQ(start("Tov Svc", {"one", "two words"}), 0u);
  // Queried in lower case to show that service names compare ignoring case.
  ASSERT_TRUE(reaches("tov svc", S::SERVICE_RUNNING));  // names compare ignoring case
  S running = query("Tov Svc");
  // The plain test service accepts stop and shutdown, and not pause.
  EXPECT_EQ(running.controlsAccepted, S::SERVICE_ACCEPT_STOP | S::SERVICE_ACCEPT_SHUTDOWN);
  ASSERT_GT(running.processId, 0);
  // Detached: another session, and not our child.
  EXPECT_NE(getsid(running.processId), getsid(0));
  std::string stat = readFile("/proc/" + std::to_string(running.processId) + "/stat");
  // In /proc/<pid>/stat the text after the last ')' is " S <ppid>", so +4 lands on the parent id;
  // for ") S 1234" it reads 1234, which must not be this test's pid.
  EXPECT_NE(atoi(stat.c_str() + stat.rfind(')') + 4), getpid());
  // main saw the service name and both start arguments, "two words" kept as one argument.
  EXPECT_TRUE(reported("Tov Svc", "main Tov Svc one two words"));

  S answer;
  // The stop control answers with the final state, Stopped.
  EXPECT_EQ(control("Tov Svc", S::SERVICE_CONTROL_STOP, &answer), 0u);
  EXPECT_EQ(answer.currentState, S::SERVICE_STOPPED);
  // The service's dispatcher call returned 0.
  EXPECT_TRUE(reported("Tov Svc", "dispatcher 0"));
  S stopped = query("Tov Svc");
  EXPECT_EQ(stopped.currentState, S::SERVICE_STOPPED);
  EXPECT_EQ(stopped.win32ExitCode, 0u);
  // A stopped service reports process id 0.
  EXPECT_EQ(stopped.processId, 0);
  EXPECT_TRUE(waitUntil([&] { return platformtest::isGoneOrZombie(running.processId); }));

  // And it starts again.
  ASSERT_EQ(start("Tov Svc"), 0u);
  EXPECT_TRUE(reaches("Tov Svc", S::SERVICE_RUNNING));
  EXPECT_EQ(control("Tov Svc", S::SERVICE_CONTROL_STOP), 0u);
}

TEST_F(OServiceManagerTest, AKilledServiceReadsAsStoppedAndStartsAgain) {
  ASSERT_EQ(install("Killed"), 0u);
  ASSERT_EQ(start("Killed"), 0u);
  ASSERT_TRUE(reaches("Killed", S::SERVICE_RUNNING));
  pid_t pid = query("Killed").processId;
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(reaches("Killed", S::SERVICE_STOPPED));
  // A service whose process was killed reads as stopped, with ERROR_PROCESS_ABORTED as its exit
  // code.
  EXPECT_EQ(query("Killed").win32ExitCode, E::ERROR_PROCESS_ABORTED);
  // Stopping a service that is already stopped fails as not active.
  EXPECT_EQ(control("Killed", S::SERVICE_CONTROL_STOP), E::ERROR_SERVICE_NOT_ACTIVE);
  ASSERT_EQ(start("Killed"), 0u);
  EXPECT_TRUE(reaches("Killed", S::SERVICE_RUNNING));
  EXPECT_NE(query("Killed").processId, pid);
}

TEST_F(OServiceManagerTest, StopAndShutdownBySignalAndByControl) {
  struct Case {
    const char* name;
    // A signal of 0 means the case sends its control instead of a signal.
    int signal;  // else the control is sent
    uint32_t control;
    const char* seen;
  } cases[] = {
      {"By SIGTERM", SIGTERM, 0, "control 1"},
      {"By SIGPWR", SIGPWR, 0, "control 5"},
      {"By Shutdown Control", 0, S::SERVICE_CONTROL_SHUTDOWN, "control 5"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(install(c.name), 0u);
    ASSERT_EQ(start(c.name), 0u);
    ASSERT_TRUE(reaches(c.name, S::SERVICE_RUNNING));
    if (c.signal != 0) {
      kill(query(c.name).processId, c.signal);
    } else {
      EXPECT_EQ(control(c.name, c.control), 0u);
    }
    EXPECT_TRUE(reported(c.name, c.seen)) << c.name;
    EXPECT_TRUE(reported(c.name, "dispatcher 0")) << c.name;
    EXPECT_TRUE(reaches(c.name, S::SERVICE_STOPPED));
    EXPECT_EQ(query(c.name).win32ExitCode, 0u);
  }
}

TEST_F(OServiceManagerTest, ControlsWhileStartPendingAndAStopSignalThatWaits) {
  // With hold-start the service stays start-pending until a ".go" file appears next to its report
  // file, as 666 creates it.
  ASSERT_EQ(install("Slow", {"hold-start"}), 0u);
  ASSERT_EQ(start("Slow"), 0u);
  ASSERT_TRUE(reaches("Slow", S::SERVICE_START_PENDING));
  S pending = query("Slow");
  // While start is pending, a second start fails as already running, and stop and interrogate are
  // refused.
  EXPECT_EQ(start("Slow"), E::ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(control("Slow", S::SERVICE_CONTROL_STOP), E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(control("Slow", S::SERVICE_CONTROL_INTERROGATE), E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  // The system's stop is kept until the service can take it.
  kill(pending.processId, SIGTERM);
  TovTestRoot::write(report("Slow") + ".go", "");
  EXPECT_TRUE(reported("Slow", "control 1"));
  EXPECT_TRUE(reaches("Slow", S::SERVICE_STOPPED));
}

TEST_F(OServiceManagerTest, ControlCodesAndWhatTheServiceAccepts) {
  ASSERT_EQ(install("Plain"), 0u);
  ASSERT_EQ(install("Pausable", {"pausable"}), 0u);
  ASSERT_EQ(start("Plain"), 0u);
  ASSERT_EQ(start("Pausable"), 0u);
  ASSERT_TRUE(reaches("Plain", S::SERVICE_RUNNING));
  ASSERT_TRUE(reaches("Pausable", S::SERVICE_RUNNING));

  struct Case {
    const char* service;
    uint32_t control;
    uint32_t error;
    uint32_t stateAfter;
  } cases[] = {
      {"Plain", S::SERVICE_CONTROL_PAUSE, E::ERROR_INVALID_SERVICE_CONTROL, S::SERVICE_RUNNING},
      {"Plain", 0, E::ERROR_INVALID_SERVICE_CONTROL, S::SERVICE_RUNNING},
      {"Plain", 77, E::ERROR_INVALID_SERVICE_CONTROL, S::SERVICE_RUNNING},
      {"Plain", S::SERVICE_CONTROL_INTERROGATE, 0, S::SERVICE_RUNNING},
      {"Pausable", S::SERVICE_CONTROL_PAUSE, 0, S::SERVICE_PAUSED},
      {"Pausable", S::SERVICE_CONTROL_CONTINUE, 0, S::SERVICE_RUNNING},
  };
  for (const Case& c : cases) {
    S answer;
    EXPECT_EQ(control(c.service, c.control, &answer), c.error) << c.service << " " << c.control;
    EXPECT_EQ(query(c.service).currentState, c.stateAfter) << c.service << " " << c.control;
  }
  EXPECT_TRUE(reported("Plain", "control 4"));
  // A pause sent to Plain never reached its handler as control 2; it was refused before delivery,
  // while interrogate did reach it as control 4 on 697.
  EXPECT_EQ(readFile(report("Plain")).find("control 2"), std::string::npos);
  EXPECT_EQ(control("Plain", S::SERVICE_CONTROL_STOP), 0u);
  EXPECT_EQ(control("Pausable", S::SERVICE_CONTROL_STOP), 0u);
}

TEST_F(OServiceManagerTest, ErrorCodes) {
  // A service whose program does not exist, and one whose program, /bin/true, exits without ever
  // acting as a service.
  std::string missing = root.file("no-such-program");
  OServiceConfig gone;
  gone.name = OString(u"Gone Program");
  gone.argv.push_back(std::make_unique<OString>(missing.c_str()));
  ASSERT_EQ(OServiceManager::create(gone), 0u);
  OServiceConfig quick;
  quick.name = OString(u"Not A Service");
  quick.argv.push_back(std::make_unique<OString>("/bin/true"));
  ASSERT_EQ(OServiceManager::create(quick), 0u);
  ASSERT_EQ(install("Disabled", {}, OServiceConfig::SERVICE_DISABLED), 0u);
  ASSERT_EQ(install("Twice"), 0u);
  ASSERT_EQ(install("No Handler", {"no-handler"}), 0u);
  // A configuration with a name but no program, for the invalid-parameter case.
  OServiceConfig empty;
  empty.name = OString(u"No Program");

  OString unknown(u"Unknown"), slash(u"a/b"), blank(u""), twice(u"twice");
  S status;
  struct Case {
    const char* what;
    uint32_t got;
    uint32_t expected;
  } cases[] = {
      {"create existing", install("Twice"), E::ERROR_SERVICE_EXISTS},
      {"create existing other case", install("TWICE"), E::ERROR_SERVICE_EXISTS},
      {"create without a program", OServiceManager::create(empty), E::ERROR_INVALID_PARAMETER},
      {"query unknown", OServiceManager::query(&unknown, &status), E::ERROR_SERVICE_DOES_NOT_EXIST},
      {"start unknown", start("Unknown"), E::ERROR_SERVICE_DOES_NOT_EXIST},
      {"stop unknown", control("Unknown", S::SERVICE_CONTROL_STOP), E::ERROR_SERVICE_DOES_NOT_EXIST},
      {"delete unknown", remove("Unknown"), E::ERROR_SERVICE_DOES_NOT_EXIST},
      {"open unknown", OServiceManager::open(&unknown, false), E::ERROR_SERVICE_DOES_NOT_EXIST},
      {"open existing", OServiceManager::open(&twice, true), 0},
      {"connect to create", OServiceManager::connect(true), 0},
      {"query bad name", OServiceManager::query(&slash, &status), E::ERROR_INVALID_NAME},
      {"query empty name", OServiceManager::query(&blank, &status), E::ERROR_INVALID_NAME},
      {"stop stopped", control("Twice", S::SERVICE_CONTROL_STOP), E::ERROR_SERVICE_NOT_ACTIVE},
      {"start disabled", start("Disabled"), E::ERROR_SERVICE_DISABLED},
      {"start missing program", start("Gone Program"), 2u},
      {"start a program that is no service", start("Not A Service"), E::ERROR_PROCESS_ABORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  // A main that ends without a handler: its start succeeds, then it reads as stopped.
  EXPECT_EQ(start("No Handler"), 0u);
  // The service's main returns without registering a handler, its dispatcher call returns 1067,
  // and the service reads as stopped with ERROR_PROCESS_ABORTED.
  EXPECT_TRUE(reported("No Handler", "dispatcher 1067"));
  EXPECT_TRUE(reaches("No Handler", S::SERVICE_STOPPED));
  EXPECT_EQ(query("No Handler").win32ExitCode, E::ERROR_PROCESS_ABORTED);
}

TEST_F(OServiceManagerTest, DeletingARunningServiceWaitsForItsStop) {
  ASSERT_EQ(install("Doomed"), 0u);
  ASSERT_EQ(start("Doomed"), 0u);
  ASSERT_TRUE(reaches("Doomed", S::SERVICE_RUNNING));
  // Deleting a running service only marks it; a second delete, a create and a start all fail as
  // marked while it keeps running.
  EXPECT_EQ(remove("Doomed"), 0u);
  EXPECT_EQ(remove("Doomed"), E::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(install("Doomed"), E::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(start("Doomed"), E::ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(query("Doomed").currentState, S::SERVICE_RUNNING);
  EXPECT_EQ(control("Doomed", S::SERVICE_CONTROL_STOP), 0u);
  OString name(u"Doomed");
  S status;
  // The deletion completes once the stop arrives, and then the name is free for a new create.
  EXPECT_TRUE(waitUntil([&] { return OServiceManager::query(&name, &status) == E::ERROR_SERVICE_DOES_NOT_EXIST; }));
  EXPECT_EQ(install("Doomed"), 0u);

  // Killed while marked: the next look finishes the deletion.
  ASSERT_EQ(start("Doomed"), 0u);
  ASSERT_TRUE(reaches("Doomed", S::SERVICE_RUNNING));
  pid_t pid = query("Doomed").processId;
  EXPECT_EQ(remove("Doomed"), 0u);
  kill(pid, SIGKILL);
  // When the marked service is killed, the query that sees it stopped finishes the deletion and
  // removes the service folder.
  EXPECT_TRUE(waitUntil([&] { return OServiceManager::query(&name, &status) == E::ERROR_SERVICE_DOES_NOT_EXIST; }));
  EXPECT_FALSE(platformtest::exists(OServiceFolder::forName(&name)->path()));
}

TEST_F(OServiceManagerTest, OnlyTheStartedProcessBecomesTheService) {
  ASSERT_EQ(install("Lonely"), 0u);
  // Started by hand: no marker.
  EXPECT_EQ(platformtest::run({TOV_TEST_SERVICE, "Lonely", report("Lonely")}), 3);
  EXPECT_TRUE(reported("Lonely", "dispatcher 1063"));
  {
    // A marker for another service, or a stale token.
    platformtest::ScopedEnv name(OServiceManager::ENV_SERVICE_NAME, "Lonely");
    platformtest::ScopedEnv token(OServiceManager::ENV_SERVICE_TOKEN, "stale");
    EXPECT_EQ(platformtest::run({TOV_TEST_SERVICE, "Lonely", report("Lonely")}), 3);
  }
  ASSERT_EQ(start("Lonely"), 0u);
  ASSERT_TRUE(reaches("Lonely", S::SERVICE_RUNNING));
  // Its child inherits the marker, but the service is taken.
  pid_t pid = query("Lonely").processId;
  // The environment in /proc is NUL-separated; 18 is the length of "TOV_SERVICE_TOKEN=", and 794
  // cuts the token at the next NUL.
  std::string environ = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::string token = environ.substr(environ.find("TOV_SERVICE_TOKEN=") + 18);
  token = token.substr(0, token.find('\0'));
  {
    // The right token and the name in another case still fail, with dispatcher 1056, because the
    // running process already holds the service; 801 shows it was not replaced.
    platformtest::ScopedEnv name(OServiceManager::ENV_SERVICE_NAME, "lonely");
    platformtest::ScopedEnv marker(OServiceManager::ENV_SERVICE_TOKEN, token.c_str());
    EXPECT_EQ(platformtest::run({TOV_TEST_SERVICE, "Lonely", report("Lonely")}), 3);
  }
  EXPECT_TRUE(reported("Lonely", "dispatcher 1056"));
  EXPECT_EQ(query("Lonely").processId, pid);
  EXPECT_EQ(control("Lonely", S::SERVICE_CONTROL_STOP), 0u);
}

TEST_F(OServiceManagerTest, OtherUsersMayNeitherChangeNorControl) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Lets other users reach the service folders through the root.
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // others may look, as on a real system
  ASSERT_EQ(install("Guarded"), 0u);
  ASSERT_EQ(start("Guarded"), 0u);
  ASSERT_TRUE(reaches("Guarded", S::SERVICE_RUNNING));
  OString name(u"Guarded");
  std::string socketPath = OServiceFolder::forName(&name)->file("control.sock");
  pid_t child = fork();
  if (child == 0) {
    // The group is dropped before the user, since setgid would fail once the uid is no longer
    // root; exit code 100 marks a failed drop.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    S status;
    // Every wrong answer adds 1, so the exit status counts them; querying and read-only access are
    // allowed, and changing or controlling the service is not.
    int failures = 0;
    failures += OServiceManager::stop(&name, &status) != E::ERROR_ACCESS_DENIED;
    failures += OServiceManager::start(&name, nullptr) != E::ERROR_ACCESS_DENIED;
    failures += OServiceManager::remove(&name) != E::ERROR_ACCESS_DENIED;
    failures += OServiceManager::query(&name, &status) != 0 || status.currentState != S::SERVICE_RUNNING;
    failures += OServiceManager::open(&name, false) != 0;
    failures += OServiceManager::open(&name, true) != E::ERROR_ACCESS_DENIED;
    failures += OServiceManager::connect(true) != E::ERROR_ACCESS_DENIED;
    failures += OServiceManager::connect(false) != 0;
    // Nor straight at the socket.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
    // Connecting straight to the control socket must also fail for that user.
    failures += connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    _exit(failures);
  }
  int wstatus = 0;
  ASSERT_EQ(waitpid(child, &wstatus, 0), child);
  EXPECT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_EQ(query("Guarded").currentState, S::SERVICE_RUNNING);
  EXPECT_EQ(control("Guarded", S::SERVICE_CONTROL_STOP), 0u);
}

TEST_F(OServiceManagerTest, ConcurrentStartsMakeOneProcess) {
  // hold-start keeps the first start pending, so all four starts overlap it.
  ASSERT_EQ(install("Raced", {"hold-start"}), 0u);
  std::vector<uint32_t> results(4);
  std::vector<std::thread> starters;
  for (size_t i = 0; i < results.size(); ++i) {
    starters.emplace_back([&, i] { results[i] = start("Raced"); });
  }
  for (auto& t : starters) t.join();
  // Exactly one start succeeds and the other three fail as already running.
  EXPECT_EQ(std::count(results.begin(), results.end(), 0u), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), E::ERROR_SERVICE_ALREADY_RUNNING), 3);
  TovTestRoot::write(report("Raced") + ".go", "");
  ASSERT_TRUE(reaches("Raced", S::SERVICE_RUNNING));
  EXPECT_EQ(control("Raced", S::SERVICE_CONTROL_STOP), 0u);
  std::string lines = readFile(report("Raced"));
  // One "main" line in the report means only one process ran the service's main.
  EXPECT_EQ(lines.find("main"), lines.rfind("main")) << lines;
}

TEST_F(OServiceManagerTest, DescriptionAndDelayedStartAreKept) {
  ASSERT_EQ(install("Described"), 0u);
  OString name(u"Described"), text(u"Keeps things going");
  EXPECT_EQ(OServiceManager::setDescription(&name, &text), 0u);
  EXPECT_EQ(OServiceManager::setDelayedAutoStart(&name, true), 0u);
  OServiceConfig config;
  ASSERT_EQ(OServiceManager::queryConfig(&name, &config), 0u);
  EXPECT_EQ(config.description.narrow(), "Keeps things going");
  EXPECT_TRUE(config.delayedAutoStart);
  // The program, the service name and the report path that install put in argv.
  EXPECT_EQ(config.argv.size(), 3u);
  EXPECT_EQ(config.argv[0]->narrow(), TOV_TEST_SERVICE);
}

TEST_F(OServiceManagerTest, TheCommandAnswersWithTheCodes) {
  std::string out = root.file("out");
  // Runs the command-line tool with the given arguments and captures its output in out.
  auto sc = [&](std::vector<std::string> args) {
    args.insert(args.begin(), TOV_SC_TOOL);
    return platformtest::run(args, out);
  };
  EXPECT_EQ(sc({"create", "By Hand", "--display", "Made by hand", "--", TOV_TEST_SERVICE, "By Hand", report("By Hand")}), 0);
  created_.insert("By Hand");
  // A second create fails with exit code 1 and prints FAILED with the code 1073.
  EXPECT_EQ(sc({"create", "By Hand", "--", "/bin/true"}), 1);
  EXPECT_NE(readFile(out).find("FAILED 1073"), std::string::npos) << readFile(out);
  EXPECT_EQ(sc({"start", "By Hand", "x"}), 0);
  EXPECT_TRUE(reported("By Hand", "main By Hand x"));
  ASSERT_TRUE(reaches("By Hand", S::SERVICE_RUNNING));
  EXPECT_EQ(sc({"query", "By Hand"}), 0);
  EXPECT_NE(readFile(out).find("STATE              : 4  RUNNING"), std::string::npos) << readFile(out);
  EXPECT_EQ(sc({"stop", "By Hand"}), 0);
  EXPECT_NE(readFile(out).find("STOPPED"), std::string::npos) << readFile(out);
  // Stopping an already stopped service exits 1 with FAILED 1062; after the delete, a query exits
  // 1 with FAILED 1060.
  EXPECT_EQ(sc({"stop", "By Hand"}), 1);
  EXPECT_NE(readFile(out).find("FAILED 1062"), std::string::npos) << readFile(out);
  EXPECT_EQ(sc({"delete", "By Hand"}), 0);
  EXPECT_EQ(sc({"query", "By Hand"}), 1);
  EXPECT_NE(readFile(out).find("FAILED 1060"), std::string::npos) << readFile(out);
  // An unknown command exits 2.
  EXPECT_EQ(sc({"frobnicate", "By Hand"}), 2);
}

}  // namespace

// End to end: the built TovWatcher.exe under a fresh root, with the service
// manager's test program standing in for Quarn's service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platformlib/omutex.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovwatcher/src/overviewthread.h"
#include "tovwatcher/src/watchermodes.h"

namespace {

using platformtest::readFile;
using platformtest::waitUntil;
using S = OServiceStatus;

constexpr OString kWatcherName{u"Kelo Ludora (Watcher) V4"};

class WatcherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const OString* name : {&kWatcherName, &WATCHED_SERVICE_NAME}) {
      S status;
      if (OServiceManager::query(name, &status) == 0 && status.processId > 0) kill(status.processId, SIGKILL);
    }
  }

  // Runs the watcher to its end with the arguments; its standard output.
  std::string watcher(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), TOV_WATCHER_EXE);
    std::string out = root.file("watcher.out");
    exitCode = platformtest::run(arguments, out);
    return readFile(out);
  }
  // Quarn's service, played by the test program.
  void installStandIn(std::initializer_list<const char*> flags = {}) {
    OServiceConfig config;
    config.name = WATCHED_SERVICE_NAME;
    config.argv.push_back(std::make_unique<OString>(TOV_TEST_SERVICE));
    config.argv.push_back(std::make_unique<OString>(WATCHED_SERVICE_NAME));
    config.argv.push_back(std::make_unique<OString>(root.file("standin").c_str()));
    for (const char* flag : flags) config.argv.push_back(std::make_unique<OString>(flag));
    ASSERT_EQ(OServiceManager::create(config), 0u);
  }
  S query(const OString& name) {
    S status;
    status.currentState = 0;
    OServiceManager::query(&name, &status);
    return status;
  }
  bool reaches(const OString& name, uint32_t state) {
    return waitUntil([&] { return query(name).currentState == state; });
  }
  int standInStarts() {
    std::string lines = readFile(root.file("standin"));
    int count = 0;
    for (size_t at = lines.find("main "); at != std::string::npos; at = lines.find("main ", at + 1)) ++count;
    return count;
  }
  static bool onlyDots(const std::string& text) { return text.find_first_not_of('.') == std::string::npos; }
  std::string eventLog() { return readFile(root.file("var/lib/tov-platform/eventlog.log")); }

  TovTestRoot root;
  int exitCode = -1;
};

TEST_F(WatcherTest, InstallAndUninstallTexts) {
  EXPECT_EQ(watcher({"-service.install=true"}), "Kelo Ludora (Watcher) V4 is installed.\n");
  EXPECT_EQ(exitCode, 0);
  OServiceConfig config;
  ASSERT_EQ(OServiceManager::queryConfig(&kWatcherName, &config), 0u);
  ASSERT_EQ(config.argv.size(), 1u);
  EXPECT_EQ(config.argv[0]->narrow(), TOV_WATCHER_EXE);
  EXPECT_EQ(config.displayName.narrow(), "Kelo Ludora (Watcher) V4");
  EXPECT_EQ(config.description.narrow(), "Kelo Ludora (Watcher) V4");
  EXPECT_EQ(config.serviceType, S::SERVICE_WIN32_OWN_PROCESS | S::SERVICE_INTERACTIVE_PROCESS);
  EXPECT_EQ(config.startType, OServiceConfig::SERVICE_DEMAND_START);
  EXPECT_TRUE(config.delayedAutoStart);

  // What did nothing ends as Quarn's same words do: exit code 0.
  EXPECT_EQ(watcher({"-service.install=true"}), "CreateService failed w/err 0x00000431\n");
  EXPECT_EQ(exitCode, 0);
  // Stopped: no stopping line.
  EXPECT_EQ(watcher({"-service.uninstall=true"}), "Kelo Ludora (Watcher) V4 is removed.\n");
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(watcher({"/Service.Uninstall=1"}), "OpenService failed w/err 0x00000424\n");
  EXPECT_EQ(exitCode, 0);
}

TEST_F(WatcherTest, SwitchesAndTheirOrder) {
  // Install comes before start, whatever the order on the line.
  EXPECT_EQ(watcher({"-service.start=true", "-service.install=true"}), "Kelo Ludora (Watcher) V4 is installed.\n");
  EXPECT_EQ(query(kWatcherName).currentState, S::SERVICE_STOPPED);
  // No '=': not a switch, so only the usage on standard error, and nothing done.
  EXPECT_EQ(watcher({"-service.install"}), "");
  EXPECT_EQ(exitCode, 2);
  EXPECT_EQ(query(kWatcherName).currentState, S::SERVICE_STOPPED);
  // No switch: the default mode, which the manager did not start: it ends without output.
  EXPECT_EQ(watcher({}), "");
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(query(kWatcherName).currentState, S::SERVICE_STOPPED);
  EXPECT_EQ(watcher({"-service.run=true"}), "");
  // Not running: nothing stopped, which the exit code says (the line goes to standard error).
  EXPECT_EQ(watcher({"-service.shutdown=true"}), "");
  EXPECT_EQ(exitCode, 3);
  {
    // The watcher mutex keeps it from installing.
    auto mutex = OMutex::create(&WATCHER_MUTEX_NAME);
    ASSERT_TRUE(mutex);
    EXPECT_EQ(watcher({"-service.uninstall=true"}), "Kelo Ludora (Watcher) V4 is removed.\n");
    EXPECT_EQ(watcher({"-service.install=true"}), "");
    EXPECT_EQ(exitCode, 3);
    EXPECT_EQ(OServiceManager::open(&kWatcherName, false), OServiceError::ERROR_SERVICE_DOES_NOT_EXIST);
  }
}

TEST_F(WatcherTest, TheServiceRestartsQuarnsServiceWhenItStops) {
  installStandIn();
  EXPECT_EQ(watcher({"-service.install=true"}), "Kelo Ludora (Watcher) V4 is installed.\n");
  // Returns once the watcher's service has left start pending (a dot a second until then).
  EXPECT_TRUE(onlyDots(watcher({"-service.start=true"})));
  EXPECT_EQ(query(kWatcherName).currentState, S::SERVICE_RUNNING);
  EXPECT_NE(eventLog().find("\tTovWatcher\tInformation\tTovWatcher\tService OnStart [4]\n"), std::string::npos) << eventLog();

  // The first look comes at once.
  ASSERT_TRUE(reaches(WATCHED_SERVICE_NAME, S::SERVICE_RUNNING));
  EXPECT_EQ(standInStarts(), 1);
  // Stopped again: started again within the next look (10 s).
  S status;
  ASSERT_EQ(OServiceManager::stop(&WATCHED_SERVICE_NAME, &status), 0u);
  ASSERT_TRUE(waitUntil([&] { return standInStarts() == 2; }));
  ASSERT_TRUE(reaches(WATCHED_SERVICE_NAME, S::SERVICE_RUNNING));
  // Killed: read as stopped, so started too.
  kill(query(WATCHED_SERVICE_NAME).processId, SIGKILL);
  ASSERT_TRUE(waitUntil([&] { return standInStarts() == 3; }));

  pid_t watcherPid = query(kWatcherName).processId;
  EXPECT_TRUE(onlyDots(watcher({"-service.shutdown=true"})));
  EXPECT_EQ(query(kWatcherName).currentState, S::SERVICE_STOPPED);
  EXPECT_TRUE(waitUntil([&] { return platformtest::isGoneOrZombie(watcherPid); }));
  EXPECT_NE(eventLog().find("\tTovWatcher\tInformation\tTovWatcher\tService OnStop [4]\n"), std::string::npos) << eventLog();

  // Running: uninstall stops it first.
  EXPECT_TRUE(onlyDots(watcher({"-service.start=true"})));
  ASSERT_EQ(query(kWatcherName).currentState, S::SERVICE_RUNNING);
  EXPECT_EQ(watcher({"-service.uninstall=true"}),
            "Stopping Kelo Ludora (Watcher) V4.\nKelo Ludora (Watcher) V4 is stopped.\n"
            "Kelo Ludora (Watcher) V4 is removed.\n");
}

TEST_F(WatcherTest, TheForegroundModeWatchesToo) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(TOV_WATCHER_EXE, TOV_WATCHER_EXE, "-service.runlocal=true", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Not installed yet: said once, at the first look.
  const std::string gone = "\tTovWatcher\tWarning\tTovWatcher\tFound [Kelo Ludora V4] gone: error 1060 (";
  EXPECT_TRUE(waitUntil([&] { return eventLog().find(gone) != std::string::npos; })) << eventLog();
  installStandIn();
  EXPECT_TRUE(reaches(WATCHED_SERVICE_NAME, S::SERVICE_RUNNING));
  EXPECT_TRUE(waitUntil([&] { return eventLog().find("\tRestarted [Kelo Ludora V4] (process ") != std::string::npos; }))
      << eventLog();
  std::string events = eventLog();
  EXPECT_EQ(events.find(gone), events.rfind(gone)) << events;
  // It runs until a stop signal; the others are only said.
  kill(pid, SIGUSR1);
  EXPECT_TRUE(waitUntil([&] { return eventLog().find("\tSignal SIGUSR1 received: ignored\n") != std::string::npos; }))
      << eventLog();
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0);
  kill(pid, SIGHUP);
  int status = -1;
  EXPECT_TRUE(waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(eventLog().find("\tSignal SIGHUP received: stopping\n"), std::string::npos) << eventLog();
  EXPECT_EQ(standInStarts(), 1);
}

// The watcher's foreground mode with its look interval set by the test hook, until end() or
// the end of the scope.
class Foreground {
 public:
  explicit Foreground(const char* intervalMs) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv(WATCH_INTERVAL_HOOK, intervalMs, 1);
      execl(TOV_WATCHER_EXE, TOV_WATCHER_EXE, "-service.runlocal=true", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Foreground() { end(); }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The event-log lines of the watcher's source.
size_t watcherLines(const std::string& events) {
  size_t n = 0;
  for (size_t at = 0; at < events.size();) {
    size_t end = events.find('\n', at);
    if (end == std::string::npos) end = events.size();
    if (events.substr(at, end - at).find("\tTovWatcher\t") != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

TEST_F(WatcherTest, RestartedIsSaidOnceTheNewProcessRuns) {
  // The stand-in stays start pending until told to go on: until then nothing may say it restarted.
  installStandIn({"hold-start"});
  Foreground watching("1000");
  ASSERT_TRUE(reaches(WATCHED_SERVICE_NAME, S::SERVICE_START_PENDING));
  ASSERT_TRUE(waitUntil([&] { return standInStarts() == 1; }));
  EXPECT_EQ(watcherLines(eventLog()), 0u) << eventLog();
  TovTestRoot::write(root.file("standin.go"), "");
  ASSERT_TRUE(reaches(WATCHED_SERVICE_NAME, S::SERVICE_RUNNING));
  const std::string restarted = "\tTovWatcher\tWarning\tTovWatcher\tRestarted [Kelo Ludora V4] (process " +
                                std::to_string(query(WATCHED_SERVICE_NAME).processId) +
                                "), found stopped (exit code 0, service exit code 0)\n";
  EXPECT_TRUE(waitUntil([&] { return eventLog().find(restarted) != std::string::npos; })) << eventLog();
  watching.end();
  EXPECT_EQ(watcherLines(eventLog()), 1u) << eventLog();
}

// A service that stops as it starts: one line an attempt, naming the wait before the next, which
// doubles (from 1 s here, the hook's interval; 10 s without it).
TEST_F(WatcherTest, AServiceThatKeepsFailingIsTriedLessOften) {
  installStandIn({"fail-start"});
  Foreground watching("1000");
  const std::string failed =
      ": it stopped as it started (exit code 10048, service exit code 0); next look in ";
  ASSERT_TRUE(waitUntil([&] { return count(eventLog(), failed) >= 3; }, 60)) << eventLog();
  watching.end();
  std::string events = eventLog();
  const std::string line = "\tTovWatcher\tError\tTovWatcher\tUnable to restart [Kelo Ludora V4], found stopped ";
  size_t first = events.find(line + "(exit code 0, service exit code 0)" + failed + "1 s\n");
  size_t second = events.find(line + "(exit code 10048, service exit code 0)" + failed + "2 s\n");
  size_t third = events.find(line + "(exit code 10048, service exit code 0)" + failed + "4 s\n");
  EXPECT_NE(first, std::string::npos) << events;
  EXPECT_LT(first, second) << events;
  EXPECT_LT(second, third) << events;
  EXPECT_NE(third, std::string::npos) << events;
  // Nothing else of the watcher's, and each line one start of the service.
  size_t attempts = count(events, failed);
  EXPECT_EQ(watcherLines(events), attempts) << events;
  EXPECT_GE(standInStarts(), static_cast<int>(attempts));
  EXPECT_LE(standInStarts(), static_cast<int>(attempts) + 1);
  EXPECT_EQ(events.find("Restarted"), std::string::npos) << events;
}

// The watcher's service stops on SIGHUP and SIGQUIT as on SIGTERM, and only
// says so for the signals it ignores; the event log names each one.
TEST_F(WatcherTest, TheServiceStopsOnAStopSignalAndSaysWhichSignalCame) {
  installStandIn();
  EXPECT_EQ(watcher({"-service.install=true"}), "Kelo Ludora (Watcher) V4 is installed.\n");
  for (int sig : {SIGHUP, SIGQUIT}) {
    EXPECT_TRUE(onlyDots(watcher({"-service.start=true"})));
    ASSERT_EQ(query(kWatcherName).currentState, S::SERVICE_RUNNING);
    pid_t pid = query(kWatcherName).processId;
    for (int noted : {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGXFSZ}) kill(pid, noted);
    EXPECT_TRUE(waitUntil([&] { return eventLog().find("\tSignal SIGVTALRM received: ignored\n") != std::string::npos; }))
        << eventLog();
    EXPECT_EQ(query(kWatcherName).currentState, S::SERVICE_RUNNING);
    kill(pid, sig);
    EXPECT_TRUE(reaches(kWatcherName, S::SERVICE_STOPPED)) << sig;
    EXPECT_EQ(query(kWatcherName).win32ExitCode, 0u) << sig;
    std::string line = std::string("\tSignal ") + (sig == SIGHUP ? "SIGHUP" : "SIGQUIT") + " received: stopping\n";
    EXPECT_NE(eventLog().find(line), std::string::npos) << eventLog();
  }
  EXPECT_EQ(watcher({"-service.uninstall=true"}), "Kelo Ludora (Watcher) V4 is removed.\n");
}

#ifdef TOV_HOST_EXE
// The real programs together: Quarn's service brings up the watcher's, the
// watcher brings Quarn back after a crash, and Quarn's shutdown switch stops both.
TEST_F(WatcherTest, KeepsTheRealServiceRunning) {
  std::string config = root.file("var/lib/Kelo Tovlink/global/config");
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(root.file("etc"));
  TovTestRoot::write(root.file("etc/machine-id"), "0123456789abcdef0123456789abcdef\n");
  // A free port, so no other server on this machine is disturbed.
  int port = platformtest::freeLoopbackPort();
  TovTestRoot::write(config + "/global.cfg", "{\"portslist\":\"" + std::to_string(port) + "\"}");

  auto host = [&](const char* argument) {
    return platformtest::run({TOV_HOST_EXE, argument}, root.file("host.out"));
  };
  EXPECT_EQ(host("-service.install=true"), 0);
  EXPECT_EQ(watcher({"-service.install=true"}), "Kelo Ludora (Watcher) V4 is installed.\n");
  EXPECT_EQ(host("-service.run=true"), 0);
  ASSERT_TRUE(reaches(WATCHED_SERVICE_NAME, S::SERVICE_RUNNING));
  ASSERT_TRUE(reaches(kWatcherName, S::SERVICE_RUNNING));

  pid_t crashed = query(WATCHED_SERVICE_NAME).processId;
  kill(crashed, SIGKILL);
  ASSERT_TRUE(waitUntil([&] {
    S status = query(WATCHED_SERVICE_NAME);
    return status.currentState == S::SERVICE_RUNNING && status.processId != crashed;
  }));
  // The event log (and syslog) say in one line what the watcher found and what it did: a killed
  // process ended without a word (1067).
  pid_t restarted = query(WATCHED_SERVICE_NAME).processId;
  std::string done = "\tTovWatcher\tWarning\tTovWatcher\tRestarted [Kelo Ludora V4] (process " +
                     std::to_string(restarted) + "), found stopped (exit code 1067, service exit code 0)\n";
  EXPECT_TRUE(waitUntil([&] { return eventLog().find(done) != std::string::npos; })) << eventLog();

  EXPECT_EQ(host("-service.shutdown=true"), 0);
  EXPECT_EQ(readFile(root.file("host.out")), "Kelo Ludora (Watcher) V4 is stopped.\nKelo Ludora V4 is stopped.\n");
  EXPECT_TRUE(reaches(WATCHED_SERVICE_NAME, S::SERVICE_STOPPED));
  EXPECT_TRUE(reaches(kWatcherName, S::SERVICE_STOPPED));
  EXPECT_EQ(query(WATCHED_SERVICE_NAME).win32ExitCode, 0u);
  EXPECT_NE(eventLog().find("Service OnStop [4]"), std::string::npos) << eventLog();
}
#endif

}  // namespace

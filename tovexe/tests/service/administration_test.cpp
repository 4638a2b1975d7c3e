// End to end, as an administrator meets the programs: the built Tovhost.exe,
// TovWatcher.exe and tovsc in an installation folder inside a temporary root.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platformlib/oservicemanager.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/tests/tovhostprocess.h"

namespace fs = std::filesystem;

namespace {

using S = OServiceStatus;

const OString kQuarn{u"Kelo Ludora V4"};
const OString kWatcher{u"Kelo Ludora (Watcher) V4"};

class AdministrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string config = root_.file("var/lib/Kelo Tovlink/global/config");
    fs::create_directories(config);
    fs::create_directories(root_.file("etc"));
    TovTestRoot::write(root_.file("etc/machine-id"), "0123456789abcdef0123456789abcdef\n");
    port_ = platformtest::freeLoopbackPort();
    TovTestRoot::write(config + "/global.cfg", "{\"portslist\":\"" + std::to_string(port_) + "\"}");
    fs::create_directories(bin());
    for (const char* program : {"Tovhost.exe", "TovLauncher.exe", "TovWatcher.exe", "tovsc"}) {
      fs::copy_file(std::string(TOV_BINARY_DIR) + "/bin/" + program, bin() + "/" + program);
    }
  }
  // Nothing started from the installation folder outlives the test.
  void TearDown() override {
    for (pid_t pid : running()) kill(pid, SIGKILL);
  }

  std::string bin() const { return root_.file("bin"); }

  // Runs a program of the installation folder to its end; its exit code.
  int run(const std::string& program, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), bin() + "/" + program);
    std::string out = root_.file("out"), err = root_.file("err");
    int rc = platformtest::run(arguments, out, err);
    out_ = TovTestRoot::read(out);
    err_ = TovTestRoot::read(err);
    return rc;
  }

  // The processes running a program of the installation folder.
  std::vector<pid_t> running() const {
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    while (dirent* e = readdir(proc)) {
      pid_t pid = atoi(e->d_name);
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
      if (pid > 0 && !ec && exe.parent_path() == bin() && !platformtest::isGoneOrZombie(pid)) pids.push_back(pid);
    }
    closedir(proc);
    return pids;
  }

  uint32_t state(const OString& name) {
    S status;
    return OServiceManager::query(&name, &status) == 0 ? status.currentState : 0;
  }

  std::string eventLog() const { return TovTestRoot::read(root_.file("var/lib/tov-platform/eventlog.log")); }

  // Every path under the root, for telling whether a run created anything.
  std::set<std::string> tree() const {
    std::set<std::string> paths;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) paths.insert(e.path().string());
    return paths;
  }

  TovTestRoot root_;
  int port_ = 0;
  std::string out_, err_;
};

// Both services installed, then removed in either order, while stopped and while
// running: afterwards no process, no service folder and no boot unit is left.
TEST_F(AdministrationTest, UninstallInEitherOrderLeavesNothing) {
  const std::string unit = root_.file("etc/systemd/system/tov-platform.service");
  const std::string link = root_.file("etc/systemd/system/multi-user.target.wants/tov-platform.service");
  const std::string services = root_.file("var/lib/tov-platform/services");
  struct Case {
    const char* first;
    const char* second;
    bool running;
  } cases[] = {
      {"Tovhost.exe", "TovWatcher.exe", false},
      {"TovWatcher.exe", "Tovhost.exe", false},
      {"Tovhost.exe", "TovWatcher.exe", true},
      {"TovWatcher.exe", "Tovhost.exe", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " first, " + (c.running ? "running" : "stopped"));
    ASSERT_EQ(run("Tovhost.exe", {"-service.install=true"}), 0) << out_ << err_;
    EXPECT_EQ(out_, "Kelo Ludora V4 is installed.\n");
    ASSERT_EQ(run("TovWatcher.exe", {"-service.install=true"}), 0) << out_ << err_;
    EXPECT_EQ(out_, "Kelo Ludora (Watcher) V4 is installed.\n");
    ASSERT_TRUE(platformtest::exists(link));
    if (c.running) {
      // Quarn's service brings up the watcher's as it starts.
      ASSERT_EQ(run("Tovhost.exe", {"-service.run=true"}), 0);
      ASSERT_TRUE(platformtest::waitUntil([&] { return state(kQuarn) == S::SERVICE_RUNNING; }, 60));
      ASSERT_TRUE(platformtest::waitUntil([&] { return state(kWatcher) == S::SERVICE_RUNNING; }, 60));
    }
    const OString& first = std::string(c.first) == "Tovhost.exe" ? kQuarn : kWatcher;
    S before;
    OServiceManager::query(&first, &before);
    EXPECT_EQ(run(c.first, {"-service.uninstall=true"}), 0);
    EXPECT_NE(out_.find(" is removed.\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("failed"), std::string::npos) << out_;
    // Gone when the command returns: the service, and the process it stopped.
    EXPECT_EQ(OServiceManager::open(&first, false), OServiceError::ERROR_SERVICE_DOES_NOT_EXIST);
    if (before.processId > 0) {
      EXPECT_TRUE(platformtest::isGoneOrZombie(before.processId));
    }
    // Stopped, it had nothing to stop: removing Quarn's service brought up no watcher to start it again.
    if (!c.running) {
      EXPECT_EQ(out_, first.narrow() + " is removed.\n");
    }
    EXPECT_EQ(run(c.second, {"-service.uninstall=true"}), 0);
    EXPECT_NE(out_.find(" is removed.\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("failed"), std::string::npos) << out_;

    EXPECT_EQ(running(), std::vector<pid_t>{});
    EXPECT_TRUE(!fs::exists(services) || fs::is_empty(services));
    EXPECT_FALSE(platformtest::exists(unit));
    EXPECT_FALSE(platformtest::exists(link));
    for (pid_t pid : running()) kill(pid, SIGKILL);
  }
  // Each service's entries name it, in the event log and as their syslog ident.
  std::string events = eventLog();
  for (const char* source : {"Quarn", "TovWatcher"}) {
    for (const char* entry : {"Service OnStart [4]", "Service OnStop [4]"}) {
      std::string line = std::string("\t") + source + "\tInformation\t" + source + "\t" + entry + "\n";
      EXPECT_NE(events.find(line), std::string::npos) << line << events;
    }
  }
}

// A command that finds nothing to do says what it found on standard error; the
// exit codes the console texts come with stay where they were.
TEST_F(AdministrationTest, CommandsThatDoNothingSayWhatTheyFound) {
  const std::string services = root_.file("var/lib/tov-platform/services");
  auto installed = [&] { return fs::exists(services) && !fs::is_empty(services); };
  struct Case {
    const char* label;
    const char* program;
    const char* argument;
    int exitCode;
    const char* out;
    const char* err;
  };
  const Case nothingInstalled[] = {
      {"start", "Tovhost.exe", "-service.run=true", 9, "", "Kelo Ludora V4 is not installed: nothing was started\n"},
      {"remove", "Tovhost.exe", "-service.uninstall=true", 0, "OpenService failed w/err 0x00000424\n",
       "Kelo Ludora V4 is not installed: nothing was removed\n"},
      // The same words come with the same exit code from either program.
      {"remove the watcher", "TovWatcher.exe", "-service.uninstall=true", 0, "OpenService failed w/err 0x00000424\n",
       "Kelo Ludora (Watcher) V4 is not installed: nothing was removed\n"},
      {"start the watcher", "TovWatcher.exe", "-service.start=true", 9, "",
       "Kelo Ludora (Watcher) V4 is not installed: nothing was started\n"},
      {"stop the watcher", "TovWatcher.exe", "-service.shutdown=true", 3, "",
       "Kelo Ludora (Watcher) V4 is not installed: nothing was stopped\n"},
  };
  for (const Case& c : nothingInstalled) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(c.program, {c.argument}), c.exitCode);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    EXPECT_FALSE(installed());
    EXPECT_FALSE(fs::exists(root_.file("etc/systemd")));
    EXPECT_EQ(running(), std::vector<pid_t>{});
  }

  // Nothing but log lines (a new day's log file among them) is added.
  auto created = [&] {
    std::set<std::string> paths;
    for (const std::string& path : tree()) {
      if (path.find("/global/logs/") == std::string::npos) paths.insert(path);
    }
    return paths;
  };
  // Each installed twice.
  ASSERT_EQ(run("Tovhost.exe", {"-service.install=true"}), 0) << out_ << err_;
  std::set<std::string> before = created();
  const Case twice[] = {
      {"install again", "Tovhost.exe", "-service.install=true", 0, "CreateService failed w/err 0x00000431\n",
       "Kelo Ludora V4 is already installed: nothing was changed\n"},
      {"install the watcher again", "TovWatcher.exe", "-service.install=true", 0,
       "CreateService failed w/err 0x00000431\n", "Kelo Ludora (Watcher) V4 is already installed: nothing was changed\n"},
  };
  for (const Case& c : twice) {
    SCOPED_TRACE(c.label);
    if (std::string(c.program) == "TovWatcher.exe") {
      ASSERT_EQ(run("TovWatcher.exe", {"-service.install=true"}), 0) << out_ << err_;
      before = created();
    }
    EXPECT_EQ(run(c.program, {c.argument}), c.exitCode);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    EXPECT_EQ(running(), std::vector<pid_t>{});
    EXPECT_EQ(created(), before);
  }
  // Installed and stopped: a stop finds nothing running.
  EXPECT_EQ(run("TovWatcher.exe", {"-service.shutdown=true"}), 3);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "Kelo Ludora (Watcher) V4 is not running: nothing was stopped\n");
  EXPECT_EQ(state(kWatcher), S::SERVICE_STOPPED);
  EXPECT_EQ(created(), before);

  ASSERT_EQ(run("Tovhost.exe", {"-service.run=true"}), 0) << err_;
  EXPECT_EQ(err_, "");
  ASSERT_TRUE(platformtest::waitUntil([&] { return state(kQuarn) == S::SERVICE_RUNNING; }, 60));
  S status;
  ASSERT_EQ(OServiceManager::query(&kQuarn, &status), 0u);
  // Quarn's start brings up the watcher's.
  ASSERT_TRUE(platformtest::waitUntil([&] { return state(kWatcher) == S::SERVICE_RUNNING; }, 60));
  S watcher;
  ASSERT_EQ(OServiceManager::query(&kWatcher, &watcher), 0u);
  const Case whileRunning[] = {
      {"start the watcher again", "TovWatcher.exe", "-service.start=true", 10, "",
       "Kelo Ludora (Watcher) V4 is already running: nothing was started\n"},
      {"start again", "Tovhost.exe", "-service.run=true", 10, "", "Kelo Ludora V4 is already running: nothing was started\n"},
      {"install while running", "Tovhost.exe", "-service.install=true", 3, "",
       "Kelo Ludora V4 is already running: nothing was installed\n"},
  };
  for (const Case& c : whileRunning) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(run(c.program, {c.argument}), c.exitCode);
    EXPECT_EQ(out_, c.out);
    EXPECT_EQ(err_, c.err);
    S now;
    ASSERT_EQ(OServiceManager::query(&kQuarn, &now), 0u);
    EXPECT_EQ(now.processId, status.processId) << "the running service was left alone";
    ASSERT_EQ(OServiceManager::query(&kWatcher, &now), 0u);
    EXPECT_EQ(now.processId, watcher.processId) << "the running watcher was left alone";
  }
  EXPECT_EQ(run("Tovhost.exe", {"-service.uninstall=true"}), 0);
  EXPECT_EQ(run("TovWatcher.exe", {"-service.uninstall=true"}), 0);
  EXPECT_EQ(running(), std::vector<pid_t>{});
}

// The client switches change neither service: run twice with both services installed, stopped
// and then running, nothing is started. The shutdown stops both, and the watcher alone too.
TEST_F(AdministrationTest, ClientSwitchesLeaveBothServicesAsTheyFoundThem) {
  ASSERT_EQ(run("Tovhost.exe", {"-service.install=true"}), 0) << out_ << err_;
  ASSERT_EQ(run("TovWatcher.exe", {"-service.install=true"}), 0) << out_ << err_;
  auto nothingStarted = [&] {
    EXPECT_EQ(state(kQuarn), S::SERVICE_STOPPED);
    EXPECT_EQ(state(kWatcher), S::SERVICE_STOPPED);
    EXPECT_EQ(running(), std::vector<pid_t>{});
    EXPECT_EQ(eventLog().find("Service OnStart"), std::string::npos) << eventLog();
  };
  struct Case {
    const char* argument;
    int exitCode;
    const char* out;
    const char* err;
  } const stopped[] = {
      {"-service.shutdown=true", 13, "", "Unable to shutdown running service / or stop running as admin: nothing is running\n"},
      {"-service.install=true", 0, "CreateService failed w/err 0x00000431\n",
       "Kelo Ludora V4 is already installed: nothing was changed\n"},
      {"-channel.register=https://www.kelo.example/channel", 0, "", ""},
      {"-channel.removeshortcuts=demo", 0, "", ""},
      {"-uninstall.allshortcuts=true", 0, "", ""},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : stopped) {
      SCOPED_TRACE(std::string(c.argument) + " round " + std::to_string(round));
      EXPECT_EQ(run("Tovhost.exe", {c.argument}), c.exitCode);
      EXPECT_EQ(out_, c.out);
      EXPECT_EQ(err_, c.err);
      nothingStarted();
    }
  }

  // Running: the shutdown names what it stopped, once each has ended; a second finds nothing.
  ASSERT_EQ(run("Tovhost.exe", {"-service.run=true"}), 0) << err_;
  ASSERT_TRUE(platformtest::waitUntil([&] { return state(kWatcher) == S::SERVICE_RUNNING; }, 60));
  ASSERT_EQ(state(kQuarn), S::SERVICE_RUNNING);
  EXPECT_EQ(run("Tovhost.exe", {"-service.shutdown=true"}), 0) << err_;
  EXPECT_EQ(out_, "Kelo Ludora (Watcher) V4 is stopped.\nKelo Ludora V4 is stopped.\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(state(kQuarn), S::SERVICE_STOPPED);
  EXPECT_EQ(state(kWatcher), S::SERVICE_STOPPED);
  EXPECT_TRUE(platformtest::waitUntil([&] { return running().empty(); }, 60));
  EXPECT_EQ(run("Tovhost.exe", {"-service.shutdown=true"}), 13);
  EXPECT_EQ(err_, "Unable to shutdown running service / or stop running as admin: nothing is running\n");
  EXPECT_EQ(state(kWatcher), S::SERVICE_STOPPED);
  EXPECT_EQ(running(), std::vector<pid_t>{});

  // The watcher alone (Quarn's service removed, so it has nothing to start): stopped all the same.
  ASSERT_EQ(run("Tovhost.exe", {"-service.uninstall=true"}), 0);
  ASSERT_EQ(run("TovWatcher.exe", {"-service.start=true"}), 0) << err_;
  ASSERT_EQ(state(kWatcher), S::SERVICE_RUNNING);
  EXPECT_EQ(run("Tovhost.exe", {"-service.shutdown=true"}), 0) << err_;
  EXPECT_EQ(out_, "Kelo Ludora (Watcher) V4 is stopped.\n");
  EXPECT_EQ(err_, "");
  EXPECT_EQ(state(kWatcher), S::SERVICE_STOPPED);
  EXPECT_TRUE(platformtest::waitUntil([&] { return running().empty(); }, 60));
  EXPECT_EQ(run("Tovhost.exe", {"-service.shutdown=true"}), 13);
  EXPECT_EQ(run("TovWatcher.exe", {"-service.uninstall=true"}), 0);
}

// A settings file that is there but unusable is said at the start, in the main log
// and on the console; the command goes on with the defaults.
TEST_F(AdministrationTest, AnUnusableSettingsFileIsSaidAtTheStart) {
  const std::string settings = root_.file("var/lib/tov-platform/settings.json");
  const std::string logs = root_.file("var/lib/Kelo Tovlink/global/logs");
  auto mainLog = [&] {
    std::string text;
    if (fs::exists(logs)) {
      for (const auto& e : fs::directory_iterator(logs)) {
        if (e.path().filename().string().rfind("zx.main.log", 0) == 0) text += TovTestRoot::read(e.path().string());
      }
    }
    return text;
  };
  struct Case {
    const char* label;
    const char* text;
    mode_t mode;
    const char* problem;
  } cases[] = {
      {"does not parse", "{\"allow_loopback_fetch\": tru}\n", 0644, "* Line 1, Column 26 Syntax error: value, object or array expected."},
      {"not an object", "[1, 2]\n", 0644, "it is not a JSON object"},
      {"writable by others", "{}\n", 0666, "it may be changed by other accounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(logs);
    TovTestRoot::write(settings, c.text);
    ASSERT_EQ(chmod(settings.c_str(), c.mode), 0);
    EXPECT_EQ(run("Tovhost.exe", {"-service.uninstall=true"}), 0);
    EXPECT_EQ(out_, "OpenService failed w/err 0x00000424\n");
    EXPECT_EQ(err_, "Unable to use the settings " + settings + ", the defaults are used: " + c.problem +
                        "\nKelo Ludora V4 is not installed: nothing was removed\n");
    EXPECT_NE(mainLog().find("Unable to use the settings [" + settings + "], the defaults are used: " + c.problem + "\r\n"),
              std::string::npos)
        << mainLog();
  }
  // A misspelt key and a value of the wrong type: the file is used, and each is said once in the
  // main log, however often the start reads the file.
  fs::remove_all(logs);
  TovTestRoot::write(settings, "{\"allow_loopback_fech\": true, \"manifest_max_bytes\": \"16M\"}\n");
  ASSERT_EQ(chmod(settings.c_str(), 0644), 0);
  EXPECT_EQ(run("Tovhost.exe", {"-service.uninstall=true"}), 0);
  EXPECT_EQ(err_, "Kelo Ludora V4 is not installed: nothing was removed\n");
  for (const std::string& line :
       {"Unknown key \"allow_loopback_fech\" in " + settings + " is ignored; the keys are ",
        "Key \"manifest_max_bytes\" in " + settings +
            " is a string where a whole number of 0 or more was expected: its default is used\r\n"}) {
    std::string text = mainLog();
    size_t first = text.find(line);
    EXPECT_NE(first, std::string::npos) << line << "\n" << text;
    EXPECT_EQ(first, text.rfind(line)) << line << "\n" << text;
  }

  // A good file, or none: nothing said.
  for (bool present : {true, false}) {
    fs::remove_all(logs);
    if (present) {
      TovTestRoot::write(settings, "{\"allow_loopback_fetch\": true}\n");
      chmod(settings.c_str(), 0644);
    } else {
      fs::remove(settings);
    }
    EXPECT_EQ(run("Tovhost.exe", {"-service.uninstall=true"}), 0);
    EXPECT_EQ(err_, "Kelo Ludora V4 is not installed: nothing was removed\n");
    EXPECT_EQ(mainLog().find("Unable to use the settings"), std::string::npos) << mainLog();
  }
}

TEST_F(AdministrationTest, InstallRefusesWithoutTheBootCommandBeside) {
  fs::remove(bin() + "/tovsc");
  struct Case {
    const char* program;
    int exitCode;
    const char* service;
  } cases[] = {{"Tovhost.exe", 8, "Kelo Ludora V4"}, {"TovWatcher.exe", 8, "Kelo Ludora (Watcher) V4"}};
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.program, {"-service.install=true"}), c.exitCode) << c.program;
    EXPECT_EQ(out_, "") << c.program;
    EXPECT_EQ(err_, std::string(c.service) + " is not installed: " + bin() + "/tovsc is missing (the boot unit runs it; "
                        "it must lie beside " + bin() + "/" + c.program + ")\n");
  }
  EXPECT_FALSE(fs::exists(root_.file("var/lib/tov-platform/services")) &&
               !fs::is_empty(root_.file("var/lib/tov-platform/services")));
  EXPECT_FALSE(fs::exists(root_.file("etc/systemd")));
}

// A mistyped switch says so and does nothing: no data folder, no log, no watcher.
TEST_F(AdministrationTest, UnknownArgumentsPrintUsageAndTouchNothing) {
  ASSERT_EQ(run("TovWatcher.exe", {"-service.install=true"}), 0);
  std::set<std::string> before = tree();
  struct Case {
    const char* program;
    std::vector<std::string> arguments;
  } cases[] = {
      {"Tovhost.exe", {"--help"}},
      {"Tovhost.exe", {"-service.uninstall"}},
      {"Tovhost.exe", {"-service.runasadmin=true", "extra"}},
      {"TovWatcher.exe", {"--help"}},
      {"TovWatcher.exe", {"-service.install"}},
      {"TovWatcher.exe", {"-service.start=true", "-service.runasadmin=true"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.arguments.back());
    EXPECT_EQ(run(c.program, c.arguments), 2);
    EXPECT_EQ(out_, "");
    std::string unknown = c.arguments.size() > 1 ? c.arguments.back() : c.arguments.front();
    EXPECT_EQ(err_.rfind(std::string(c.program) + ": not a switch: " + unknown + "\nusage: " + c.program, 0), 0u)
        << err_;
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(state(kWatcher), S::SERVICE_STOPPED);
  EXPECT_EQ(running(), std::vector<pid_t>{});
  ASSERT_EQ(run("TovWatcher.exe", {"-service.uninstall=true"}), 0);
  // TovLauncher's switch is one Quarn knows: it acts as if started without switches.
  EXPECT_EQ(run("Tovhost.exe", {"-channel.launch=demo"}), 0) << err_;
  EXPECT_EQ(err_, "");
}

TEST_F(AdministrationTest, ConsoleSaysWhyTheAdministratorModeDoesNotServe) {
  std::string said;
  pid_t first = tovhosttest::startTovhost(root_, port_, &said);
  ASSERT_NE(said.find("listens on"), std::string::npos) << said;
  // A second one: told on the console, and it ends at once.
  EXPECT_EQ(run("Tovhost.exe", {"-service.runasadmin=true"}), 0);
  EXPECT_EQ(err_, "Cannot launch as administrator, TOV already running\n");
  tovhosttest::stopTovhost(first);

  // Every port of the list taken by someone else.
  int port = 0;
  int taken = platformtest::bindLoopback(&port);
  ASSERT_EQ(listen(taken, 1), 0);
  said.clear();
  pid_t alone = tovhosttest::startTovhost(root_, port, &said, "", "", 2);
  const std::string noPort = "Quarn listens on no port: every port of the list (" + std::to_string(port) + ") is taken\n";
  EXPECT_EQ(said, noPort);
  tovhosttest::stopTovhost(alone);

  // The service the run switch starts, likewise: the switch says it and fails.
  TovTestRoot::write(root_.file("var/lib/Kelo Tovlink/global/config/global.cfg"),
                     "{\"portslist\":\"" + std::to_string(port) + "\"}");
  ASSERT_EQ(run("Tovhost.exe", {"-service.install=true"}), 0) << err_;
  EXPECT_EQ(run("Tovhost.exe", {"-service.run=true"}), 12);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, noPort);
  S status;
  ASSERT_EQ(OServiceManager::query(&kQuarn, &status), 0u);
  EXPECT_EQ(status.currentState, S::SERVICE_STOPPED);
  EXPECT_EQ(status.win32ExitCode, 10048u);
  close(taken);
}

}  // namespace

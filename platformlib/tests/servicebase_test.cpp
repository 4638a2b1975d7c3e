// ServiceBase in a real service process (tovtestservicebase) under the
// service manager: the states and check points it reports, and the
// event-log entries and states that exceptions become.
#include "platformlib/servicebase.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "platformlib/oeventlog.h"
#include "platformlib/oservicemanager.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::readFile;
using platformtest::waitUntil;
using S = OServiceStatus;

// Each test installs one service named name_ that runs the test service program, drives it through
// OServiceManager, then waits for lines in its report file and entries in the event log.
class ServiceBaseTest : public ::testing::Test {
 protected:
  // Kills the service process outright if the manager still knows a pid for it, so a test that
  // stops early does not leave its service running.
  void TearDown() override {
    S status;
    if (OServiceManager::query(&name_, &status) == 0 && status.processId > 0) kill(status.processId, SIGKILL);
  }
  // The program's arguments are its service name, the report path in this test's root, then the
  // flags that choose its behaviour.
  void install(std::initializer_list<const char*> flags = {}) {
    OServiceConfig config;
    config.name = name_;
    config.argv.push_back(std::make_unique<OString>(TOV_TEST_SERVICE_BASE));
    config.argv.push_back(std::make_unique<OString>(name_));
    config.argv.push_back(std::make_unique<OString>(report().c_str()));
    for (const char* flag : flags) config.argv.push_back(std::make_unique<OString>(flag));
    ASSERT_EQ(OServiceManager::create(config), 0u);
  }
  // The file name follows name_, so each renamed case of a test writes its own report.
  std::string report() const { return root.file("report-" + name_.narrow()); }
  // Looks for the whole line with its newline, so "checkpoint=1" does not match "checkpoint=12";
  // polls until it appears or waitUntil gives up.
  bool reported(const std::string& line) const {
    return waitUntil([&] { return readFile(report()).find(line + "\n") != std::string::npos; });
  }
  S query() {
    S status;
    // Preset because the query's result code is ignored: a failed query then reads as state 0,
    // which no test waits for.
    status.currentState = 0;
    OServiceManager::query(&name_, &status);
    return status;
  }
  bool reaches(uint32_t state) {
    return waitUntil([&] { return query().currentState == state; });
  }
  uint32_t control(uint32_t code, S* answer = nullptr) {
    S ignored;
    return OServiceManager::control(&name_, code, answer ? answer : &ignored);
  }
  // Reads the event log once, without waiting; the tests call it only after a waited report line.
  bool logged(const std::string& text) {
    return readFile(OEventLog::path()).find("\tVeridu\tInformation\tVeridu\t" + text + "\n") != std::string::npos;
  }

  TovTestRoot root;
  OString name_{u"Base Test"};
};

// Check points climb across pending states: 1 in OnStart (state 2, start pending), 0 once running,
// 2 in OnStop (state 3, stop pending), and the dispatcher returns 0 with state 1, stopped.
TEST_F(ServiceBaseTest, StartAndStopReportPendingStatesWithCheckPoints) {
  install();
  ASSERT_EQ(OServiceManager::start(&name_, nullptr), 0u);
  EXPECT_TRUE(reported("OnStart state=2 checkpoint=1"));
  ASSERT_TRUE(reaches(S::SERVICE_RUNNING));
  S running = query();
  EXPECT_EQ(running.checkPoint, 0u);
  EXPECT_EQ(running.waitHint, 0u);
  EXPECT_EQ(running.serviceType, S::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(running.controlsAccepted, S::SERVICE_ACCEPT_STOP | S::SERVICE_ACCEPT_SHUTDOWN);

  // Interrogate: nothing runs, nothing is reported.
  S answer;
  EXPECT_EQ(control(S::SERVICE_CONTROL_INTERROGATE, &answer), 0u);
  EXPECT_EQ(answer.currentState, S::SERVICE_RUNNING);
  EXPECT_EQ(answer.checkPoint, 0u);

  EXPECT_EQ(control(S::SERVICE_CONTROL_STOP, &answer), 0u);
  EXPECT_EQ(answer.currentState, S::SERVICE_STOPPED);
  EXPECT_EQ(answer.checkPoint, 0u);
  EXPECT_EQ(answer.win32ExitCode, 0u);
  EXPECT_TRUE(reported("OnStop state=3 checkpoint=2"));
  EXPECT_TRUE(reported("dispatcher 0 state=1 checkpoint=0"));
  EXPECT_EQ(readFile(report()).find("OnShutdown"), std::string::npos);
}

// The stop-other flag makes OnStop fail: the answer keeps the running state with check point 0, an
// event is logged, and the next stop reports check point 3, one past the failed attempt's 2.
TEST_F(ServiceBaseTest, AFailedStopReportsTheEarlierStateAndCheckPointsGoOn) {
  install({"stop-other"});
  ASSERT_EQ(OServiceManager::start(&name_, nullptr), 0u);
  ASSERT_TRUE(reaches(S::SERVICE_RUNNING));
  S answer;
  EXPECT_EQ(control(S::SERVICE_CONTROL_STOP, &answer), 0u);
  EXPECT_TRUE(reported("OnStop state=3 checkpoint=2"));
  EXPECT_EQ(answer.currentState, S::SERVICE_RUNNING);
  EXPECT_EQ(answer.checkPoint, 0u);
  EXPECT_TRUE(logged("Service failed to stop. [1]"));
  EXPECT_EQ(query().currentState, S::SERVICE_RUNNING);
  // The counter is not reset by the failure.
  EXPECT_EQ(control(S::SERVICE_CONTROL_STOP, &answer), 0u);
  EXPECT_TRUE(reported("OnStop state=3 checkpoint=3"));
  EXPECT_EQ(answer.currentState, S::SERVICE_STOPPED);
}

TEST_F(ServiceBaseTest, StartExceptionsBecomeEventsAndAStoppedState) {
  struct Case {
    const char* flag;
    const char* event;
    uint32_t exitCode;
  } cases[] = {
      {"start-code-5", "Service Start. [5]", 5},
      {"start-other", "Service failed to start. [1]", 0},
  };
  for (const Case& c : cases) {
    // A new name per case gives a fresh service and report file.
    name_ = OString(c.flag);
    install({c.flag});
    ASSERT_EQ(OServiceManager::start(&name_, nullptr), 0u) << c.flag;
    EXPECT_TRUE(reported("dispatcher 0 state=1 checkpoint=0")) << c.flag;
    EXPECT_TRUE(logged(c.event)) << c.flag;
    ASSERT_TRUE(reaches(S::SERVICE_STOPPED)) << c.flag;
    // start-code-5 leaves exit code 5 with its event; start-other logs code 1 yet leaves exit code
    // 0.
    EXPECT_EQ(query().win32ExitCode, c.exitCode) << c.flag;
  }
}

TEST_F(ServiceBaseTest, ShutdownGoesStraightToStopped) {
  install();
  ASSERT_EQ(OServiceManager::start(&name_, nullptr), 0u);
  ASSERT_TRUE(reaches(S::SERVICE_RUNNING));
  // SIGPWR to the service process is expected to run OnShutdown, which reports state 4, running,
  // with check point 0.
  kill(query().processId, SIGPWR);
  // No pending state on the way.
  EXPECT_TRUE(reported("OnShutdown state=4 checkpoint=0"));
  EXPECT_TRUE(reported("dispatcher 0 state=1 checkpoint=0"));
  EXPECT_EQ(readFile(report()).find("OnStop"), std::string::npos);
}

}  // namespace

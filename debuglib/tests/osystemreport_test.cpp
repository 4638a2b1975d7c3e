/*
 * Runs the tovcrasher helper in a named mode with a fresh logs folder and checks what it leaves
 * behind: its standard output, its exit status and the text of its dated crash files. The crash
 * cases check the report's lines: header, process name, demangled stack frames, CPU state,
 * exception code and parameters. They also check that a crash in a guarded thread lets the process
 * exit normally, while one outside it ends with the signal. The last two tests call OSystemReport
 * directly to check verbatim logging and the event log's entries.
 */
#include "debuglib/osystemreport.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <vector>

#include "corelib/ologger.h"
#include "platformlib/tests/tovtestroot.h"

namespace {

// status is what pclose gives (a wait status), or -1 when popen failed; crashLog joins every dated
// crash file found.
struct CrashRun {
  int status = 0;
  std::string out;
  std::string crashLog;
};

// Standard error is sent to /dev/null, so out holds only the helper's standard output, read 256
// bytes at a time until end of file. pclose waits for the shell, so the crash files are complete
// before they are read. Only names starting "zx.crash.log-[" are taken: an undated crash file is
// not read. Several daily files are joined in directory order.
CrashRun runCrasher(const TovTestRoot& root, const std::string& mode) {
  std::string logs = root.file("logs");
  std::filesystem::create_directories(logs);
  std::string command = std::string(TOV_BINARY_DIR) + "/bin/tovcrasher " + mode + " " + logs + " 2>/dev/null";
  CrashRun run;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[256];
  while (pipe != nullptr && fgets(buf, sizeof buf, pipe) != nullptr) run.out += buf;
  run.status = pipe != nullptr ? pclose(pipe) : -1;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    std::string name = e.path().filename();
    if (name.rfind("zx.crash.log-[", 0) == 0) run.crashLog += TovTestRoot::read(e.path());
  }
  return run;
}

TEST(OSystemReportTest, ThreadCrashIsReportedAndTheProcessLivesOn) {
  struct Case {
    const char* mode;
    const char* code;
    const char* frame;  // a function the stack must name
  } cases[] = {{"thread-segv", "0xc0000005", "faults::readNull"},
               {"thread-divide", "0xc0000094", "faults::divideByZero"},
               {"thread-throw", "0xe06d7363", "OFaultGuard::guard"}};
  for (const Case& c : cases) {
    // A fresh root for each mode keeps one case's crash files out of the next case's crashLog.
    TovTestRoot root;
    CrashRun run = runCrasher(root, c.mode);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.mode;
    EXPECT_EQ(run.out, "handled=1 exit=-2\n");
    std::string first = std::string("<--- SEH REPORT FOLLOWS (Code ") + c.code + ") for Thread(OverviewThread) --->";
    EXPECT_NE(run.crashLog.find(" - 'OSystemReport::log:33] " + first + "\r\n"), std::string::npos) << run.crashLog;
    EXPECT_NE(run.crashLog.find("] Process Name: "), std::string::npos);
    EXPECT_NE(run.crashLog.find("] Stack Trace (Frame / Address)\r\n"), std::string::npos);
    EXPECT_NE(run.crashLog.find(c.frame), std::string::npos) << "demangled symbols in the stack";
    EXPECT_NE(run.crashLog.find("] CPU State:\r\n"), std::string::npos);
    EXPECT_NE(run.crashLog.find("\tExt:511="), std::string::npos);
    EXPECT_NE(run.crashLog.find(std::string("] Exception Code:") + c.code + " address:0x"), std::string::npos);
  }
}

TEST(OSystemReportTest, ThreadsCrashingAtOnceWriteWholeReports) {
  TovTestRoot root;
  CrashRun run = runCrasher(root, "threads-segv");
  EXPECT_EQ(run.out, "handled=8\n");
  // Each report runs from its first line to its last with no line of another in between.
  const char* marks[] = {"<--- SEH REPORT FOLLOWS", "] Stack Trace", "] CPU State:", "] Exception Code:",
                         "]  - PInfo: 1="};
  // Each of the five marks adds its digit, 0 to 4, so eight unbroken reports give "01234" eight
  // times. A line of one report between two lines of another would change the string.
  std::string sequence, expected;
  std::vector<int> registerLines;
  std::istringstream lines(run.crashLog);
  for (std::string line; std::getline(lines, line);) {
    for (size_t m = 0; m < std::size(marks); ++m) {
      if (line.find(marks[m]) != std::string::npos) sequence += static_cast<char>('0' + m);
    }
    // registerLines counts, for each report, the lines holding "]  - " after its header. The PInfo
    // mark is counted there too. Equal counts mean no report was cut short.
    if (line.find("<--- SEH REPORT FOLLOWS") != std::string::npos) registerLines.push_back(0);
    // Lines before the first header are not counted because the list is still empty.
    if (line.find("]  - ") != std::string::npos && !registerLines.empty()) ++registerLines.back();
  }
  for (int i = 0; i < 8; ++i) expected += "01234";
  EXPECT_EQ(sequence, expected);
  ASSERT_EQ(registerLines.size(), 8u);
  for (int count : registerLines) EXPECT_EQ(count, registerLines[0]);
}

TEST(OSystemReportTest, FailedAllocationGivesItsSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reports a failed allocation itself";
#endif
  TovTestRoot root;
  CrashRun run = runCrasher(root, "alloc");
  // The helper's exit code here is 255, not a signal death.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 255) << run.status;
  EXPECT_NE(run.crashLog.find("] <--- Failed to allocate enough memory required:4611686018427400249\r\n"),
            std::string::npos)
      << run.crashLog.substr(0, 300);
}

TEST(OSystemReportTest, AccessViolationCarriesItsParameters) {
  TovTestRoot root;
  CrashRun run = runCrasher(root, "thread-segv");
  EXPECT_NE(run.crashLog.find("]  - Parameters: 2\r\n"), std::string::npos);
  EXPECT_NE(run.crashLog.find("]  - PInfo: 0=0x0\r\n"), std::string::npos);
  EXPECT_NE(run.crashLog.find("]  - PInfo: 1=0x0\r\n"), std::string::npos);
}

TEST(OSystemReportTest, CrashOutsideAThreadEndsWithTheSignal) {
  TovTestRoot root;
  CrashRun run = runCrasher(root, "main-segv");
  // popen runs a shell, which reports a signal death as 128 + the signal.
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + SIGSEGV) << run.status;
  EXPECT_NE(run.crashLog.find("] <--- Illegal Storage Access Signal Recieved --->\r\n"), std::string::npos);
  EXPECT_NE(run.crashLog.find("] Exception Code:0xc0000005"), std::string::npos);
}

TEST(OSystemReportTest, UncaughtExceptionReportsTerminate) {
  TovTestRoot root;
  CrashRun run = runCrasher(root, "terminate");
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 128 + SIGABRT) << run.status;
  EXPECT_NE(run.crashLog.find("] <--- CRT Terminate Called --->\r\n"), std::string::npos);
  EXPECT_NE(run.crashLog.find("Exception Code:0x0 "), std::string::npos);
}

TEST(OSystemReportTest, LogWritesTextVerbatim) {
  TovTestRoot root;
  std::string logs = root.file("logs");
  std::filesystem::create_directories(logs);
  OString folder(logs);
  // With dated names turned off, the crash file is the undated zx.crash.log.log that is read
  // below.
  OLogger::initialise(&folder, false);
  // The percent signs must come out unchanged, which shows that log takes its text as it stands
  // and not as a format.
  OString text("C:/100%/path %s");
  OSystemReport::log(&text);
  OString format("code %X");
  OSystemReport::logFormat(&format, 5);
  std::string crash = TovTestRoot::read(logs + "/zx.crash.log.log");
  EXPECT_NE(crash.find(" - 'OSystemReport::log:33] C:/100%/path %s\r\n"), std::string::npos) << crash;
  EXPECT_NE(crash.find("] code 0x5\r\n"), std::string::npos);
  // Shutting the logger down keeps this test's folder from being used by later tests.
  OLogger::shutdown();
}

TEST(OSystemReportTest, EventLogEntries) {
  TovTestRoot root;
  // Null text writes no entry, so the event log file does not exist yet.
  OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, static_cast<const OString*>(nullptr));
  EXPECT_FALSE(std::filesystem::exists(OEventLog::path()));
  OSystemReport::logEvent(OEventLog::EVENTLOG_ERROR_TYPE, "Service %s failed\r\nforged line", "Quarn");
  OSystemReport::logEvent(OEventLog::EVENTLOG_INFORMATION_TYPE, "");
  std::string entries = TovTestRoot::read(OEventLog::path());
  // The CR LF in the formatted message becomes two spaces, so each entry stays on one
  // tab-separated line. Empty text still gives an entry whose last field is empty.
  EXPECT_NE(entries.find("\tVeridu\tError\tVeridu\tService Quarn failed  forged line\n"), std::string::npos) << entries;
  EXPECT_NE(entries.find("\tVeridu\tInformation\tVeridu\t\n"), std::string::npos);
}

}  // namespace

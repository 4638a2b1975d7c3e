/*
 * These tests cover the OStringUtils helpers. A version table is run with the logger's back end
 * swapped for one that records lines, so the test can check both each answer and whether an
 * invalid offered version was logged. Other tests cover the sort order of log file names and the
 * lookup of system error texts.
 */
#include "corelib/ostringutils.h"

#include <gtest/gtest.h>

#include "corelib/ologger.h"

namespace {

// Collects log lines so the invalid-version line can be checked.
struct CaptureBackend : OLogBackend {
  std::vector<std::string> lines;
  // Each line is stored narrowed, so it can be searched with std::string::find.
  void writeLine(const OString*, const OString& line) override { lines.push_back(line.narrow()); }
};

TEST(OStringUtilsTest, VersionComparisonTable) {
  struct Case {
    const char* installed;
    const char* offered;
    bool newer;
    bool logsInvalid;
  } cases[] = {
      {"1.2.3", "1.2.4", true, false},   {"1.2.3", "1.2.3", false, false}, {"1.2.3", "1.2", false, false},
      {"1.2", "1.2.0.1", true, false},   {"1.10", "1.9", false, false},    {"1.2", "1.2a", true, false},
      {"1.2a", "1.2", false, false},     {"1.2a", "1.2b", true, false},    {"1.2A", "1.2a", true, false},
      {"1.2", "2", false, false},        {"1.2", "2-1", true, false},      {"1.2", "1.x.3", false, true},
      {"1.2", "1..3", false, true},      {"1.-1", "1.5", false, false},    {"1.2", "1.-", false, true},
      {"1.2", "1.-5", false, true},      {"1.2", "1.4294967296", false, true}, {"1.2", "1.4294967295", true, false},
      {"a", "1.2", false, false},        {"1.2", "b", false, false},
      // A malformed offered version never wins on the parts before its fault.
      {"1.2", "2.x", false, true},       {"1.2", "2.-", false, true},      {"1.2", "3.4294967296", false, true},
  };
  CaptureBackend capture;
  OLogBackend* previous = OLogger::backend();
  OLogger::setBackend(&capture);
  for (const Case& c : cases) {
    capture.lines.clear();
    OString installed(c.installed), offered(c.offered);
    EXPECT_EQ(OStringUtils::isVersionNewer(&installed, &offered), c.newer) << c.installed << " vs " << c.offered;
    // A case counts as logged only when the first captured line carries both the method tag and
    // the invalid-version text.
    bool logged = !capture.lines.empty() &&
                  capture.lines[0].find("'OStringUtils::isVersionNewer:") != std::string::npos &&
                  capture.lines[0].find("Version string in JSON is invalid found ") != std::string::npos;
    EXPECT_EQ(logged, c.logsInvalid) << c.offered;
  }
  OLogger::setBackend(previous);
  OString v("1.2");
  // A null installed version answers false.
  EXPECT_FALSE(OStringUtils::isVersionNewer(nullptr, &v));
}

TEST(OStringUtilsTest, SortOrderPutsDatedLogNamesFirst) {
  OString a("zx.main.log-[2019-12-30].log"), b("zx.main.log-[2019-12-31].log"), c("zx.main.log.log"), e;
  // Dated names sort by date and come before the undated name. An empty name sorts first.
  EXPECT_LT(OStringUtils::compareForSort(&a, &b), 0);
  EXPECT_LT(OStringUtils::compareForSort(&b, &c), 0);
  EXPECT_GT(OStringUtils::compareForSort(&c, &a), 0);
  EXPECT_LT(OStringUtils::compareForSort(&e, &a), 0);
  EXPECT_EQ(OStringUtils::compareForSort(&a, &a), 0);
}

TEST(OStringUtilsTest, SystemErrorTexts) {
  auto text = OStringUtils::getSystemErrorText(2);
  ASSERT_TRUE(text);
  // The text keeps its trailing CRLF.
  EXPECT_EQ(text->narrow(), "The system cannot find the file specified.\r\n");
  // An unknown code gives null.
  EXPECT_FALSE(OStringUtils::getSystemErrorText(0xDEAD));
}

}  // namespace

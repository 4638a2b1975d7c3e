/*
 * Checks two file-information calls against the kernel and the C library. A file's write time is
 * set through std::filesystem to a fixed instant and must come back as the local calendar fields
 * for that instant. Permissions set through an open descriptor must then show in stat on the path.
 */
#include "platformlib/ofileinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <filesystem>

#include "platformlib/ofileoutputstream.h"
#include "platformlib/tests/tovtestroot.h"

namespace {

TEST(OFileInfo, LastWriteTimeIsLocalCalendarTime) {
  TovTestRoot root;
  std::string file = root.file("f.txt");
  TovTestRoot::write(file, "x");
  const std::time_t when = 1562231103;
  std::filesystem::last_write_time(file,
                                   std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when)));
  std::tm expected{};
  // The expected fields come from localtime_r, so the check holds in any time zone the test runs
  // in; tm_year counts from 1900 and tm_mon from zero.
  localtime_r(&when, &expected);

  OString path{std::string_view(file)};
  OLocalTime t;
  ASSERT_TRUE(OFileInfo::getLastWriteTime(&path, &t));
  EXPECT_EQ(t.year, expected.tm_year + 1900);
  EXPECT_EQ(t.month, expected.tm_mon + 1);
  EXPECT_EQ(t.day, expected.tm_mday);
  EXPECT_EQ(t.hour, expected.tm_hour);
  EXPECT_EQ(t.minute, expected.tm_min);
  EXPECT_EQ(t.second, expected.tm_sec);

  OString missing{std::string_view(root.file("missing"))};
  EXPECT_FALSE(OFileInfo::getLastWriteTime(&missing, &t));
  EXPECT_FALSE(OFileInfo::getLastWriteTime(nullptr, &t));
}

TEST(OFileInfo, SetPermissionsOfAnOpenFile) {
  TovTestRoot root;
  OString path{std::string_view(root.file("tool"))};
  auto out = OFileOutputStream::create(&path, false);
  ASSERT_NE(out, nullptr);
  for (uint32_t mode : {0755u, 0600u}) {
    ASSERT_TRUE(OFileInfo::setPermissions(out->descriptor(), mode));
    struct stat st;
    ASSERT_EQ(stat(root.file("tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  // A descriptor of -1 is refused instead of being reported as set.
  EXPECT_FALSE(OFileInfo::setPermissions(-1, 0644));
}

}  // namespace

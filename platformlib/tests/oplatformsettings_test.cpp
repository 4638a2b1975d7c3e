#include "platformlib/oplatformsettings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platformlib/tests/faultyfilesystem.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"

namespace {

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A misspelt key and values of the wrong type are said once for each text the file has had,
// whatever the number of reads, and the defaults stand in for the wrong values.
TEST(OPlatformSettingsTest, MistakesAreSaidOnceForEachTextOfTheFile) {
  TovTestRoot root;
  platformtest::LogCapture log;
  OPlatformSettings::sayMistakesAgain();  // what an earlier test (or repeat) read was said then
  const std::string file = OPlatformSettings::path();
  root.writeSettings(
      "\"allow_loopbak_fetch\": true, \"manifest_max_bytes\": \"16M\", \"module_ports\": [443, \"8443\"], "
      "\"delayed_start_seconds\": -5, \"log_file_max_bytes\": 1.5, \"allow_http_channel_pages\": \"yes\", "
      "\"trust_anchors\": {}, \"channel_host_suffixes\": [\".example\"], \"download_stall_seconds\": 300");
  const std::string expected = " was expected: its default is used";
  const std::string lines[] = {
      "Unknown key \"allow_loopbak_fetch\" in " + file + " is ignored; the keys are allow_http_channel_pages, ",
      "Key \"manifest_max_bytes\" in " + file + " is a string where a whole number of 0 or more" + expected,
      "Key \"module_ports\" in " + file + " is an array of other values where an array of whole numbers" + expected,
      "Key \"delayed_start_seconds\" in " + file + " is a negative number where a whole number of 0 or more" + expected,
      "Key \"log_file_max_bytes\" in " + file + " is a number with a fraction where a whole number of 0 or more" +
          expected,
      "Key \"allow_http_channel_pages\" in " + file + " is a string where true or false" + expected,
      "Key \"trust_anchors\" in " + file + " is an object where an array of strings" + expected,
  };
  for (int read = 0; read < 3; ++read) {
    auto settings = OPlatformSettings::load();
    EXPECT_EQ(settings->count("manifest_max_bytes", 7), 7);
    EXPECT_EQ(settings->numberList("module_ports", {443}), std::vector<int64_t>{443});
    EXPECT_EQ(settings->count("download_stall_seconds", 1), 300);
    EXPECT_TRUE(settings->flag("allow_loopback_fetch", false));
  }
  std::string said = log.text();
  for (const std::string& line : lines) EXPECT_EQ(count(said, line), 1u) << line << "\n" << said;
  // The known keys with fitting values are not named; the new one is among the known.
  EXPECT_EQ(count(said, "\"channel_host_suffixes\""), 0u) << said;
  EXPECT_EQ(count(said, "download_stall_seconds\""), 0u) << said;
  EXPECT_NE(said.find(", download_stall_seconds, "), std::string::npos) << said;
  EXPECT_EQ(count(said, "OPlatformSettings::load"), std::size(lines)) << said;

  // Changed: said again, once.
  root.writeSettings("\"allow_loopbak_fetch\": false");
  for (int read = 0; read < 3; ++read) OPlatformSettings::load();
  EXPECT_EQ(count(log.text(), lines[0]), 2u) << log.text();

  // A file that does not parse: once until it changes, however often it is read.
  TovTestRoot::write(file, "{\"allow_loopback_fetch\": tru}\n");
  const std::string broken = "Unable to parse " + file + ": ";
  for (int read = 0; read < 3; ++read) {
    std::string problem;
    OPlatformSettings::load(&problem);
    EXPECT_NE(problem, "");
  }
  EXPECT_EQ(count(log.text(), broken), 1u) << log.text();
  TovTestRoot::write(file, "{\"allow_loopback_fetch\": fals}\n");
  OPlatformSettings::load();
  OPlatformSettings::load();
  EXPECT_EQ(count(log.text(), broken), 2u) << log.text();
  // Once the logs are open, what was said into none is said again.
  OPlatformSettings::sayMistakesAgain();
  OPlatformSettings::load();
  EXPECT_EQ(count(log.text(), broken), 3u) << log.text();
}

// A read of the file that fails for a passing cause (no descriptor, for the
// process or the system, no memory, a busy kernel) keeps the values last read:
// the compiled defaults would open what the file narrows for that moment. A
// file truly gone means the defaults, a shortage after that too; a failure
// that is no passing one is a problem named to the caller.
TEST(OPlatformSettingsTest, APassingFailureToReadKeepsTheValuesLastReadAndOnlyAMissingFileMeansDefaults) {
  TovTestRoot root;
  const std::string narrowed = "\"channel_host_suffixes\": [\".narrow.example\"], \"delayed_start_seconds\": 7";
  auto expectNarrowed = [](const OPlatformSettings& settings, const char* why) {
    EXPECT_TRUE(settings.flag("allow_loopback_fetch", false)) << why;
    EXPECT_EQ(settings.textList("channel_host_suffixes", {".default.example"}),
              std::vector<std::string>{".narrow.example"})
        << why;
    EXPECT_EQ(settings.count("delayed_start_seconds", 120), 7) << why;
  };
  for (int err : {EMFILE, ENFILE, ENOMEM, EAGAIN}) {
    const char* why = std::strerror(err);
    root.writeSettings(narrowed);
    expectNarrowed(*OPlatformSettings::load(), why);
    platformtest::LogCapture log;
    FaultyFileSystem disk({FaultyFileSystem::kOpenToRead, "settings.json", 1, err, true});
    for (int read = 0; read < 3; ++read) {
      std::string problem = "not asked";
      auto settings = OPlatformSettings::load(&problem);
      expectNarrowed(*settings, why);
      EXPECT_EQ(problem, "") << why;
    }
    EXPECT_EQ(disk.failed(), 3) << why;
    // The caller's own moment: no line for each read.
    EXPECT_FALSE(log.contains("Unable to open")) << log.text();
  }

  // Gone: the defaults, and they stay the values a shortage keeps.
  std::filesystem::remove(OPlatformSettings::path());
  EXPECT_FALSE(OPlatformSettings::load()->flag("allow_loopback_fetch", false));
  {
    FaultyFileSystem disk({FaultyFileSystem::kOpenToRead, "settings.json", 1, EMFILE, true});
    root.writeSettings(narrowed);
    auto settings = OPlatformSettings::load();
    EXPECT_FALSE(settings->flag("allow_loopback_fetch", false));
    EXPECT_EQ(settings->count("delayed_start_seconds", 120), 120);
    EXPECT_EQ(disk.failed(), 1);
  }
  expectNarrowed(*OPlatformSettings::load(), "read again");

  // A failure that does not pass is the caller's problem, with its cause.
  FaultyFileSystem disk({FaultyFileSystem::kOpenToRead, "settings.json", 1, EIO, true});
  std::string problem;
  auto settings = OPlatformSettings::load(&problem);
  EXPECT_NE(problem.find(std::strerror(EIO)), std::string::npos) << problem;
  EXPECT_FALSE(settings->flag("allow_loopback_fetch", false));
}

}  // namespace

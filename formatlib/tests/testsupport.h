// Test helpers: a fresh TOV_ROOT per test and a log back end that keeps lines.
#ifndef TOV_FORMATLIB_TESTS_TESTSUPPORT_H
#define TOV_FORMATLIB_TESTS_TESTSUPPORT_H

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "corelib/ostring.h"
#include "platformlib/tests/tovtestroot.h"

// Keeps every line written while it is installed. Log name "" is the default log.
class LogCapture : public OLogBackend {
 public:
  LogCapture() : previous_(OLogger::backend()) { OLogger::setBackend(this); }
  ~LogCapture() override { OLogger::setBackend(previous_); }

  void writeLine(const OString* logName, const OString& line) override {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back({logName != nullptr ? logName->narrow() : std::string(), line.narrow()});
  }
  // Lines of the log that contain text.
  std::vector<std::string> find(const std::string& log, const std::string& text) const {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> found;
    for (const auto& [name, line] : lines_) {
      if (name == log && line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  size_t count(const std::string& log, const std::string& text) const { return find(log, text).size(); }

 private:
  struct Line {
    std::string log;
    std::string text;
  };
  OLogBackend* previous_;
  mutable std::mutex lock_;
  std::vector<Line> lines_;
};

// Bytes that do not compress, the same each time (make_zip64.py writes the same).
inline std::string pattern(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A fixture with a fresh TOV_ROOT for each test.
class TempRootTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = std::make_unique<TovTestRoot>(); }
  void TearDown() override { root_.reset(); }
  // An absolute path below the root, as text and as OString.
  std::string path(const std::string& relative) const { return root_->file(relative); }
  OString opath(const std::string& relative) const { return OString(std::string_view(path(relative))); }

  static void writeFile(const std::string& file, const std::string& bytes) { TovTestRoot::write(file, bytes); }
  static std::string readFile(const std::string& file) { return TovTestRoot::read(file); }

  std::unique_ptr<TovTestRoot> root_;
};

#endif  // TOV_FORMATLIB_TESTS_TESTSUPPORT_H

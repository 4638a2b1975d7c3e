// A fresh TOV_ROOT per test, removed afterwards.
#ifndef TOV_PLATFORMLIB_TESTS_TOVTESTROOT_H
#define TOV_PLATFORMLIB_TESTS_TOVTESTROOT_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TovTestRoot {
 public:
  TovTestRoot() {
    char pattern[] = "/tmp/tovtest.XXXXXX";
    path_ = mkdtemp(pattern);
    setenv("TOV_ROOT", path_.c_str(), 1);
  }
  ~TovTestRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("TOV_ROOT");
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }

 private:
  std::string path_;
};

#endif  // TOV_PLATFORMLIB_TESTS_TOVTESTROOT_H

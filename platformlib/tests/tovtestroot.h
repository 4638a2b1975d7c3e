// A fresh TOV_ROOT per test, removed afterwards. Its settings.json lets remote
// fetches reach fixture servers on 127.0.0.1.
#ifndef TOV_PLATFORMLIB_TESTS_TOVTESTROOT_H
#define TOV_PLATFORMLIB_TESTS_TOVTESTROOT_H

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TovTestRoot {
 public:
  // A fresh folder in base (default /tmp).
  explicit TovTestRoot(const std::string& base = "/tmp") {
    std::string pattern = base + "/tovtest.XXXXXX";
    path_ = mkdtemp(pattern.data());
    setenv("TOV_ROOT", path_.c_str(), 1);
    writeSettings();
  }
  ~TovTestRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    unsetenv("TOV_ROOT");
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }

  // Replaces settings.json with these members (JSON text without the braces).
  // Fetches may reach the loopback unless allowLoopbackFetch is false.
  void writeSettings(const std::string& members = "", bool allowLoopbackFetch = true) const {
    std::string folder = file("var/lib/tov-platform");
    std::filesystem::create_directories(folder);
    std::string text = std::string("{ \"allow_loopback_fetch\": ") + (allowLoopbackFetch ? "true" : "false");
    if (!members.empty()) text += ", " + members;
    write(folder + "/settings.json", text + " }\n");
    // Read only when nobody else may write it, whatever the umask.
    std::filesystem::permissions(folder + "/settings.json", std::filesystem::perms(0644));
  }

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

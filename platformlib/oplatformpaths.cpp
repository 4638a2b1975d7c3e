/*
 * Derives machine-wide paths from TOV_ROOT with trailing slashes removed, so a TOV_ROOT of / gives
 * the empty prefix.
 */
#include "platformlib/oplatformpaths.h"

#include <sys/stat.h>

#include <climits>
#include <cerrno>
#include <cstdlib>

std::string OPlatformPaths::root() {
  const char* r = std::getenv("TOV_ROOT");
  std::string s = r ? r : "";
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool OPlatformPaths::isTestRoot() {
  std::string prefix = root();
  if (prefix.empty()) return false;
  char resolved[PATH_MAX];
  // "/." or "/tmp/.." still name the real root.
  return realpath(prefix.c_str(), resolved) == nullptr || std::string(resolved) != "/";
}

std::string OPlatformPaths::commonAppData() { return root() + "/var/lib"; }

std::string OPlatformPaths::platformState() { return commonAppData() + "/tov-platform"; }

bool OPlatformPaths::ensureFolder(const std::string& path) {
  if (path.empty()) return false;
  // Each prefix ending at a slash is made in turn, /a then /a/b; EEXIST passes even for a file, so
  // the final stat decides.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      std::string part = path.substr(0, i);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

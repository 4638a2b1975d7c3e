// Machine-wide locations. Everything lies under $TOV_ROOT (unset or empty: "/"),
// so tests run against a temporary root and never touch the real system.
#ifndef TOV_PLATFORMLIB_OPLATFORMPATHS_H
#define TOV_PLATFORMLIB_OPLATFORMPATHS_H

#include <string>

class OPlatformPaths {
 public:
  // The prefix without a trailing '/' ("" for the real root).
  static std::string root();
  // True when TOV_ROOT names a folder other than '/': only then are the
  // test hooks (TOV_INTERACTIVE_USER) honoured.
  static bool isTestRoot();
  // $TOV_ROOT/var/lib: the machine-wide application data folder.
  static std::string commonAppData();
  // $TOV_ROOT/var/lib/tov-platform: the platform layers' own state.
  static std::string platformState();
  // Creates the folder and its missing parents (0755); true when it exists afterwards.
  static bool ensureFolder(const std::string& path);
};

#endif  // TOV_PLATFORMLIB_OPLATFORMPATHS_H

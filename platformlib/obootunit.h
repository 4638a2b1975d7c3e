// OBootUnit: how the installed services start at boot. One systemd unit for
// all of them runs `tovsc boot`, which starts the automatic services; the
// unit is written when a service is installed and goes with the last one.
#ifndef TOV_PLATFORMLIB_OBOOTUNIT_H
#define TOV_PLATFORMLIB_OBOOTUNIT_H

#include <cstdint>
#include <string>

class OBootUnit {
 public:
  // $TOV_ROOT/etc/systemd/system/tov-platform.service, and its link under multi-user.target.wants/.
  static std::string unitPath();
  static std::string linkPath();
  // The name of the command beside the service programs that the unit runs.
  static constexpr const char* kCommand = "tovsc";
  // Seconds between the boot and the start of the delayed automatic services.
  static constexpr int64_t kDefaultDelaySeconds = 120;

  // Whether the command is an executable file beside the program at programPath
  // (a unit that runs a missing one fails at every boot); when it is not, says
  // on standard error that the service is not installed and what is missing.
  static bool commandBeside(const std::string& programPath, const std::string& serviceName);
  // Writes the unit that runs the command in programFolder and enables it; 0 or the errno.
  static int install(const std::string& programFolder);
  // Removes the unit and its link when no service is installed any more.
  static void removeWhenUnused();
  // "delayed_start_seconds" of settings.json, else the default.
  static int64_t delaySeconds();
};

#endif  // TOV_PLATFORMLIB_OBOOTUNIT_H

/*
 * Writes and removes the systemd unit that runs the service command at boot, under the machine
 * root given by OPlatformPaths. install writes the unit file atomically and links it into
 * multi-user.target.wants by renaming a fresh symlink over any old one. removeWhenUnused deletes
 * the link and the unit only when no service folder still holds a config.json. commandBeside
 * checks that the command the unit runs lies, as an executable file, beside the program.
 */
#include "platformlib/obootunit.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platformlib/oatomicfile.h"
#include "platformlib/oplatformpaths.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oservicefolder.h"

namespace {

constexpr const char* kUnitName = "tov-platform.service";

std::string unitFolder() { return OPlatformPaths::root() + "/etc/systemd/system"; }

// A word of a unit's command line: quoted, with systemd's escapes and
// specifiers taken literally.
std::string unitWord(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '%') out.push_back('%');
    if (c == '$') out.push_back('$');
    out.push_back(c);
  }
  return out + "\"";
}

bool anyServiceInstalled() {
  std::string root = OServiceFolder::servicesRoot();
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;  // ".", "..", and folders being removed
    struct stat st;
    // A folder counts as an installed service only when it holds a regular config.json.
    if (::stat((root + "/" + e->d_name + "/config.json").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::string OBootUnit::unitPath() { return unitFolder() + "/" + kUnitName; }

std::string OBootUnit::linkPath() { return unitFolder() + "/multi-user.target.wants/" + kUnitName; }

int64_t OBootUnit::delaySeconds() { return OPlatformSettings::load()->count("delayed_start_seconds", kDefaultDelaySeconds); }

bool OBootUnit::commandBeside(const std::string& programPath, const std::string& serviceName) {
  size_t slash = programPath.rfind('/');
  // The command is looked for in the program's folder, or in "." when the path has no slash:
  // "/opt/x/prog" gives "/opt/x/" plus kCommand.
  std::string command = (slash == std::string::npos ? std::string(".") : programPath.substr(0, slash)) + "/" + kCommand;
  struct stat st;
  if (::stat(command.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(command.c_str(), X_OK) == 0) return true;
  std::fprintf(stderr, "%s is not installed: %s is missing (the boot unit runs it; it must lie beside %s)\n",
               serviceName.c_str(), command.c_str(), programPath.c_str());
  return false;
}

int OBootUnit::install(const std::string& programFolder) {
  std::string wants = unitFolder() + "/multi-user.target.wants";
  // An error number is always returned on failure, EACCES when errno was left 0, so only 0 means
  // success.
  if (!OPlatformPaths::ensureFolder(wants)) return errno != 0 ? errno : EACCES;
  std::string unit =
      "[Unit]\n"
      "Description=Kelo Tovlink services\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=oneshot\n"
      "RemainAfterExit=yes\n";
  // A machine root other than '/' travels with the unit, so its services are the ones started.
  if (!OPlatformPaths::root().empty()) unit += "Environment=" + unitWord("TOV_ROOT=" + OPlatformPaths::root()) + "\n";
  // The unit runs the command with the single argument boot.
  unit += "ExecStart=" + unitWord(programFolder + "/" + kCommand) + " boot\n\n[Install]\nWantedBy=multi-user.target\n";
  OString path(std::string_view{unitPath()});
  if (!OAtomicFile::writeBytes(&path, unit)) return errno != 0 ? errno : EIO;
  ::chmod(unitPath().c_str(), 0644);
  // Made aside and renamed over, so an old link is replaced and never half there.
  std::string temp = linkPath() + ".new" + std::to_string(getpid());
  ::unlink(temp.c_str());
  // symlink fails when the name exists, hence the unlink before it. The pid in the name keeps two
  // installers from sharing one temporary link.
  if (::symlink(unitPath().c_str(), temp.c_str()) != 0) return errno;
  // rename swaps the new link in place of the old in one step. On failure the temporary link is
  // removed and the error is returned.
  if (::rename(temp.c_str(), linkPath().c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return err;
  }
  return 0;
}

void OBootUnit::removeWhenUnused() {
  // The unit and its link stay while any service remains installed.
  if (anyServiceInstalled()) return;
  ::unlink(linkPath().c_str());
  ::unlink(unitPath().c_str());
}

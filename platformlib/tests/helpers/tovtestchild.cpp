// A child program for the process tests. Modes:
//   sleep                      waits until killed
//   exit N                     ends with code N
//   report FILE [ARGS...]      writes what it was started with to FILE
//   group FILE                 starts a grandchild in its group, writes its pid, waits
//   launch FILE                starts the game and ends at once, as launchers do: the game leaves
//                              the session (a daemon's double fork), writes its pid to FILE, waits
//   window FILE [unmapped]     shows an X11 window carrying its pid, writes FILE when ready
//   /S                         an installer: appends its arguments to installer-runs beside its folder
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Written whole and renamed, so the test sees all of it or nothing.
void writeFile(const std::string& path, const std::string& text) {
  std::string temp = path + ".part";
  {
    std::ofstream out(temp);
    out << text;
  }
  rename(temp.c_str(), path.c_str());
}

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "<unset>";
}

int report(int argc, char** argv) {
  std::ostringstream out;
  out << "uid=" << getuid() << "\neuid=" << geteuid() << "\ngid=" << getgid() << "\n";
  gid_t groups[256];
  int n = getgroups(256, groups);
  out << "groups=";
  for (int i = 0; i < n; ++i) out << groups[i] << (i + 1 < n ? "," : "");
  out << "\nsessionleader=" << (getsid(0) == getpid() ? 1 : 0) << "\npgid=" << getpgrp() << "\npid=" << getpid()
      << "\nppid=" << getppid() << "\nsid=" << getsid(0);
  out << "\nnice=" << getpriority(PRIO_PROCESS, 0) << "\npolicy=" << sched_getscheduler(0);
  char cwd[4096];
  out << "\ncwd=" << (getcwd(cwd, sizeof cwd) ? cwd : "?");
  std::string fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      fds += std::string(fds.empty() ? "" : ",") + e->d_name;
    }
    closedir(dir);
  }
  out << "\nfds=" << fds;
  for (int fd = 0; fd <= 2; ++fd) {
    char target[4096];
    ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    out << "\nfd" << fd << "=" << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  }
  mode_t mask = umask(0);
  umask(mask);
  out << "\numask=" << std::oct << mask << std::dec;
  // Anything written to the inherited output must land nowhere the caller reads.
  (void)!write(1, "written by the child\n", 21);
  struct sigaction sa;
  sigaction(SIGPIPE, nullptr, &sa);
  out << "\nsigpipe=" << (sa.sa_handler == SIG_IGN ? "ignored" : "default");
  for (const char* name : {"HOME", "USER", "LOGNAME", "PATH", "DISPLAY", "XDG_RUNTIME_DIR", "TOV_TEST_MARKER"}) {
    out << "\nenv." << name << "=" << env(name);
  }
  char exe[4096];
  ssize_t len = readlink("/proc/self/exe", exe, sizeof exe - 1);
  out << "\nexe=" << std::string(exe, len > 0 ? static_cast<size_t>(len) : 0);
  out << "\nargc=" << argc;
  for (int i = 0; i < argc; ++i) out << "\nargv" << i << "=" << argv[i];
  out << "\n";
  writeFile(argv[2], out.str());
  return 0;
}

int startGroup(const char* file) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  writeFile(file, std::to_string(child) + "\n");
  for (;;) pause();
}

int launch(const char* file) {
  pid_t middle = fork();
  if (middle == 0) {
    setsid();
    if (fork() == 0) {
      writeFile(file, std::to_string(getpid()) + "\n");
      for (;;) pause();
    }
    _exit(0);
  }
  return 0;
}

int window(const char* file, bool unmapped) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 3;
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 100, 100, 0, 0, 0);
  unsigned long pid = static_cast<unsigned long>(getpid());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XSelectInput(d, w, StructureNotifyMask);
  if (!unmapped) {
    XMapWindow(d, w);
    for (;;) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == MapNotify) break;
    }
  }
  XSync(d, False);
  writeFile(file, std::to_string(w) + "\n");
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "/S") {
    std::string self = argv[0];
    std::string folder = self.substr(0, self.rfind('/'));
    std::ofstream(folder.substr(0, folder.rfind('/')) + "/installer-runs", std::ios::app) << mode << "\n";
    return 0;
  }
  if (mode == "sleep") {
    for (;;) pause();
  }
  if (mode == "exit" && argc > 2) return atoi(argv[2]);
  if (mode == "report" && argc > 2) return report(argc, argv);
  if (mode == "group" && argc > 2) return startGroup(argv[2]);
  if (mode == "launch" && argc > 2) return launch(argv[2]);
  if (mode == "window" && argc > 2) return window(argv[2], argc > 3 && strcmp(argv[3], "unmapped") == 0);
  fprintf(stderr, "tovtestchild: unknown mode\n");
  return 2;
}

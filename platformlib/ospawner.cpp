#include "platformlib/ospawner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

extern char** environ;

namespace {

constexpr const char* kUserPath = "/usr/local/bin:/usr/bin:/bin";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void appendArguments(const std::string& s, size_t i, std::vector<std::string>* out) {
  const size_t n = s.size();
  for (;;) {
    while (i < n && isBlank(s[i])) ++i;
    if (i >= n) return;
    std::string current;
    bool quoted = false;
    while (i < n && (quoted || !isBlank(s[i]))) {
      if (s[i] == '\\') {
        size_t count = 0;
        while (i < n && s[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && s[i] == '"') {
          // 2n backslashes and a quote: n backslashes, the quote delimits; 2n+1: n and a literal quote.
          current.append(count / 2, '\\');
          if (count % 2 == 1) {
            current.push_back('"');
            ++i;
          }
        } else {
          current.append(count, '\\');
        }
      } else if (s[i] == '"') {
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          current.push_back('"');
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        current.push_back(s[i++]);
      }
    }
    out->push_back(current);
  }
}

std::string resolveProgram(const std::string& name, const char* searchPath) {
  if (name.empty() || name.find('/') != std::string::npos) return name;
  std::string path = searchPath ? searchPath : kUserPath;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

// Everything the child needs, built before fork: after it, in a process
// with other threads, only async-signal-safe calls are allowed.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* folder = nullptr;
  const gid_t* groups = nullptr;
  size_t groupCount = 0;
  bool asUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  int image = -1;
  bool detached = false;
  bool keeper = false;
  int errorPipe = -1;
  unsigned maxDescriptor = 1024;
};

// What the child tells the parent through the error pipe (one write each, atomic).
struct ChildReport {
  enum Kind : int { kError = 1, kPid = 2 };
  int kind;
  int value;
};

[[noreturn]] void fail(const ChildPlan& plan, int err) {
  ChildReport report{ChildReport::kError, err};
  ssize_t ignored = write(plan.errorPipe, &report, sizeof report);
  (void)ignored;
  _exit(127);
}

// The keeper's children, alive or ended and not yet reaped, at most max of
// them; -1 when the list cannot be read. Raw calls only: the keeper is a fork
// of a process with other threads and never execs.
int readChildren(pid_t* out, int max) {
  int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  int count = 0;
  long value = -1;
  char buffer[512];
  for (;;) {
    ssize_t n = syscall(SYS_read, fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c >= '0' && c <= '9') {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      } else if (value >= 0) {
        if (count < max) out[count++] = static_cast<pid_t>(value);
        value = -1;
      }
    }
  }
  if (value >= 0 && count < max) out[count++] = static_cast<pid_t>(value);
  syscall(SYS_close, fd);
  return count;
}

// The keeper's life: reaps each child by its pid as it ends (the program's
// orphans become its children), ends every one of them once SIGTERM came,
// and leaves when it has no child left.
[[noreturn]] void keepDescendants(pid_t program, const sigset_t& signals) {
  bool ending = false;
  for (;;) {
    pid_t children[256];
    int count = readChildren(children, 256);
    // Without the list only the program itself can be followed.
    bool listed = count >= 0;
    if (!listed) {
      children[0] = program;
      count = 1;
    }
    if (count == 0) _exit(0);
    for (int i = 0; i < count; ++i) {
      siginfo_t info{};
      long waited = syscall(SYS_waitid, P_PID, static_cast<id_t>(children[i]), &info, WEXITED | WNOHANG, nullptr);
      if ((waited == 0 && info.si_pid != 0) || (waited != 0 && errno == ECHILD)) {
        if (!listed) _exit(0);
        continue;
      }
      // Its own unreaped child: the pid cannot name another process.
      if (ending) syscall(SYS_kill, children[i], SIGKILL);
    }
    struct timespec wait {
      ending ? 0 : 1, ending ? 20000000L : 0L
    };
    siginfo_t got{};
    if (syscall(SYS_rt_sigtimedwait, &signals, &got, &wait, _NSIG / 8) == SIGTERM) ending = true;
  }
}

// Makes this child the keeper of the program's tree; returns in the
// program's process only.
void becomeKeeper(const ChildPlan& plan) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGCHLD);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) fail(plan, errno);
  // A raw fork: no handler of the caller's libraries runs in a child of a threaded process.
  pid_t program = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
  if (program < 0) fail(plan, errno);
  if (program == 0) {
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    sigprocmask(SIG_UNBLOCK, &signals, nullptr);
    return;
  }
  // Nothing of the caller's stays open in the keeper (a lock, a listener),
  // nor its folder in use.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    for (unsigned fd = 3; fd < plan.maxDescriptor; ++fd) close(static_cast<int>(fd));
  }
  (void)!chdir("/");
  prctl(PR_SET_NAME, "tov-keeper", 0, 0, 0);
  keepDescendants(program, signals);
}

[[noreturn]] void runChild(ChildPlan plan) {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) sigaction(s, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setsid() < 0) fail(plan, errno);
  // Nothing of the caller's terminal or files: a child started as another
  // user must not write into what the caller's descriptors 0-2 name.
  if (plan.errorPipe <= 2) plan.errorPipe = fcntl(plan.errorPipe, F_DUPFD_CLOEXEC, 3);
  if (plan.image >= 0 && plan.image <= 2) plan.image = fcntl(plan.image, F_DUPFD_CLOEXEC, 3);
  int null = open("/dev/null", O_RDWR);
  if (null < 0) fail(plan, errno);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd && dup2(null, fd) < 0) fail(plan, errno);
  }
  if (null > 2) close(null);
  umask(022);
  if (plan.detached) {
    pid_t grandchild = fork();
    if (grandchild < 0) fail(plan, errno);
    if (grandchild > 0) {
      // Tells the caller which process it started; an exec failure follows on the same pipe.
      ChildReport report{ChildReport::kPid, grandchild};
      ssize_t ignored = write(plan.errorPipe, &report, sizeof report);
      (void)ignored;
      _exit(0);
    }
  }
  if (plan.keeper) becomeKeeper(plan);
  // The normal class and niceness 0, whatever the starting thread had.
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  setpriority(PRIO_PROCESS, 0, 0);  // may fail without the right to raise priority
  if (plan.asUser) {
    // Raw calls: they change only this (single-threaded) child.
    if (syscall(SYS_setgroups, plan.groupCount, plan.groups) != 0) fail(plan, errno);
    if (syscall(SYS_setresgid, plan.gid, plan.gid, plan.gid) != 0) fail(plan, errno);
    if (syscall(SYS_setresuid, plan.uid, plan.uid, plan.uid) != 0) fail(plan, errno);
  }
  if (plan.folder != nullptr && chdir(plan.folder) != 0) fail(plan, errno);
  // Every inherited descriptor goes at exec; the error pipe and the image stay usable until then.
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (unsigned fd = 3; fd < plan.maxDescriptor; ++fd) fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (plan.image >= 0) {
    syscall(SYS_execveat, plan.image, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  } else {
    execve(plan.program, plan.argv, plan.envp);
  }
  fail(plan, errno);
}

struct Abandoned {
  pid_t pid;
  int pidfd;
};
// Process-wide and never freed: no destructor may race a thread at exit.
std::mutex& abandonedLock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::vector<Abandoned>& abandoned() {
  static auto* list = new std::vector<Abandoned>;
  return *list;
}

void reapAbandoned() {
  std::lock_guard<std::mutex> guard(abandonedLock());
  auto& list = abandoned();
  for (size_t i = 0; i < list.size();) {
    struct pollfd p {
      list[i].pidfd, POLLIN, 0
    };
    if (poll(&p, 1, 0) > 0 && waitpid(list[i].pid, nullptr, WNOHANG) != 0) {
      close(list[i].pidfd);
      list[i] = list.back();
      list.pop_back();
    } else {
      ++i;
    }
  }
}

}  // namespace

std::vector<std::string> OSpawner::splitCommandLine(const std::string& commandLine) {
  std::vector<std::string> argv;
  size_t i = 0;
  const size_t n = commandLine.size();
  while (i < n && isBlank(commandLine[i])) ++i;
  if (i >= n) return argv;
  std::string program;
  if (commandLine[i] == '"') {
    size_t end = commandLine.find('"', i + 1);
    program = commandLine.substr(i + 1, end == std::string::npos ? std::string::npos : end - i - 1);
    i = end == std::string::npos ? n : end + 1;
  } else {
    while (i < n && !isBlank(commandLine[i])) program.push_back(commandLine[i++]);
  }
  argv.push_back(program);
  appendArguments(commandLine, i, &argv);
  return argv;
}

std::vector<std::string> OSpawner::splitArguments(const std::string& arguments) {
  std::vector<std::string> argv;
  appendArguments(arguments, 0, &argv);
  return argv;
}

void OSpawner::adoptRunningChild(pid_t pid, int pidfd) {
  {
    std::lock_guard<std::mutex> guard(abandonedLock());
    abandoned().push_back({pid, pidfd});
  }
  reapAbandoned();
}

namespace {

// 0, or the errno of what failed.
int spawnChild(const OSpawnRequest& request, pid_t* pid, int* pidfd) {
  *pid = -1;
  *pidfd = -1;
  reapAbandoned();
  if (request.argv.empty()) return EINVAL;

  std::vector<std::string> environment;
  if (request.user != nullptr) {
    const OUserAccount& u = *request.user;
    environment = {"HOME=" + u.home, "USER=" + u.name, "LOGNAME=" + u.name, std::string("PATH=") + kUserPath,
                   "XDG_RUNTIME_DIR=/run/user/" + std::to_string(u.uid)};
    if (!u.display.empty()) environment.push_back("DISPLAY=" + u.display);
  } else if (!request.environment.empty() && !request.cleanEnvironment) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
  }
  for (const std::string& entry : request.environment) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return EINVAL;
    std::erase_if(environment, [&](const std::string& e) { return e.compare(0, eq + 1, entry, 0, eq + 1) == 0; });
    environment.push_back(entry);
  }
  std::string program;
  if (request.imageDescriptor < 0) {
    program = resolveProgram(request.argv[0], request.user ? kUserPath : std::getenv("PATH"));
    if (program.empty()) return ENOENT;
  }
  std::vector<char*> argv, envp;
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<gid_t> groups = request.user ? request.user->groups() : std::vector<gid_t>();

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return errno;
  ChildPlan plan;
  plan.program = program.c_str();
  plan.argv = argv.data();
  plan.envp = request.user || request.cleanEnvironment || !request.environment.empty() ? envp.data() : environ;
  plan.folder = request.folder.empty() ? nullptr : request.folder.c_str();
  plan.groups = groups.data();
  plan.groupCount = groups.size();
  plan.asUser = request.user != nullptr;
  plan.uid = request.user ? request.user->uid : 0;
  plan.gid = request.user ? request.user->gid : 0;
  plan.image = request.imageDescriptor;
  plan.detached = request.detached;
  plan.keeper = request.keepDescendants && !request.detached;
  plan.errorPipe = errorPipe[1];
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < (1u << 20)) {
    plan.maxDescriptor = static_cast<unsigned>(limit.rlim_cur);
  }

  pid_t child = fork();
  if (child == 0) runChild(plan);
  int forkError = child < 0 ? errno : 0;
  close(errorPipe[1]);
  int childError = 0;
  pid_t grandchild = -1;
  if (child > 0) {
    // Until every writer is gone: the exec closes the pipe (close-on-exec), a failure reports first.
    for (;;) {
      ChildReport report{};
      ssize_t n = read(errorPipe[0], &report, sizeof report);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof report)) break;
      if (report.kind == ChildReport::kError) childError = report.value;
      if (report.kind == ChildReport::kPid) grandchild = report.value;
    }
  }
  close(errorPipe[0]);
  if (forkError != 0) return forkError;
  if (request.detached || childError != 0) {
    // The intermediate (detached) or the failed child has ended or is ending: reap exactly it.
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (request.detached && childError == 0) *pid = grandchild;
    return childError;
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  if (fd < 0) {
    int err = errno;
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  *pidfd = fd;
  return 0;
}

}  // namespace

OStatus OSpawner::spawn(const OSpawnRequest& request, pid_t* pid, int* pidfd) {
  int err = spawnChild(request, pid, pidfd);
  if (err == 0) return OStatus::success();
  return OStatus::fromErrno(err, "spawn " + (request.argv.empty() ? std::string() : request.argv[0]));
}

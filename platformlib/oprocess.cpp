/*
 * Starts, watches and stops child processes. Every launch goes through OSpawner::spawn and is
 * either kept or detached. A kept launch (start) stores pid_ and a pidfd_ descriptor used later to
 * poll, signal and reap; a detached one (startDetached) keeps nothing. Web addresses are checked
 * by isAcceptableWebAddress and passed to xdg-open as the interactive user. attach rebuilds an
 * OProcess for an existing pid after matching boot id, start time and owner. isRunning polls the
 * descriptor and reaps once, terminate signals through it, and the destructor hands a live,
 * unreaped child to OSpawner or closes the descriptor.
 */
#include "platformlib/oprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "corelib/ologger.h"
#include "corelib/ostringutils.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oservicefolder.h"
#include "platformlib/ospawner.h"
#include "platformlib/osystem.h"
#include "platformlib/owindow.h"

namespace {

// The code reported when no interactive user is found, both by noInteractiveUser and by the
// as-user launches.
constexpr uint32_t ERROR_NO_TOKEN = 1008;
// How long isRunning keeps reporting assumeRunning_ for a handed-off browser launch that left no
// descriptor.
constexpr int64_t kHandOffGraceMs = 30000;
constexpr char16_t kHttp[] = u"http://";
constexpr char16_t kHttps[] = u"https://";

// Every non-null element followed by one blank.
std::string joined(const OStringArray* arguments) {
  std::string text;
  if (arguments == nullptr) return text;
  for (const auto& argument : *arguments) {
    if (argument) text += argument->narrow() + " ";
  }
  return text;
}

// argv[0] is the program unsplit, so a path with blanks stays one argument; only the parameter
// text is split.
std::vector<std::string> withArguments(const std::string& program, const std::string& arguments) {
  std::vector<std::string> argv{program};
  for (std::string& a : OSpawner::splitArguments(arguments)) argv.push_back(std::move(a));
  return argv;
}

// The folder part of a path; empty (the caller's folder) when it has none.
std::string folderOf(const std::string& path) {
  // "/opt/a/b" gives "/opt/a", "/b" gives "/", and "b" gives "".
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool isWebAddress(const OString* text) {
  OString http(kHttp), https(kHttps);
  return text != nullptr && (text->startsWithIgnoreCase(&http) || text->startsWithIgnoreCase(&https));
}

int64_t monotonicMs() {
  // The steady clock does not move when the wall clock is changed, so the hand-off grace period
  // cannot jump.
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Starts without keeping anything: the child is double-forked.
OStatus startDetached(const std::vector<std::string>& argv, const OUserAccount* user, const OSignedFile* image) {
  OSpawnRequest request;
  request.argv = argv;
  request.user = user;
  // -1 when there is no signed image to run from.
  request.imageDescriptor = image ? image->descriptor() : -1;
  request.detached = true;
  // spawn needs both out-parameters, but they are discarded, so nothing can later poll or signal
  // the detached child.
  pid_t pid;
  int pidfd;
  return OSpawner::spawn(request, &pid, &pidfd);
}

// The program of a whole command line and its parameters: "quoted file"
// params, else up to ".exe" (a program's folder may hold blanks); false when
// the line has neither.
bool splitProgram(const OString* command, OString* file, OString* parameters) {
  // For example "\"/opt/my app/run\" -x" gives the file "/opt/my app/run" and the parameters "-x",
  // and "/games/my game.exe -w" gives "/games/my game.exe" and "-w". The cut falls at the first
  // ".exe" plus its 4 characters.
  OString text(command);
  text.trim();
  int length = static_cast<int>(text.length());
  OString exe(u".exe");
  if (text.charAt(0) == u'"') {
    int close = text.indexOfChar(u'"', 1);
    *file = text.substringInto(1, close < 0 ? length : close);
    // With no closing quote the rest of the line is the file, and parameters keep whatever value
    // the caller passed in.
    if (close >= 0) *parameters = text.substringInto(close + 1, length);
  } else if (int at = text.indexOf(&exe); at >= 0) {
    *file = text.substringInto(0, at + 4);
    *parameters = text.substringInto(at + 4, length);
  } else {
    return false;
  }
  parameters->trim();
  return true;
}

OStatus checkedAddress(const OString* address) {
  // Logs and refuses any address that isAcceptableWebAddress rejects.
  if (OProcess::isAcceptableWebAddress(address)) return OStatus::success();
  OLOG_FAILURE_AT(nullptr, "OProcess::openInBrowser", "Refusing to open [%s]: not a plain web address", address);
  return OStatus::fromCode(OErrorCodes::ERROR_INVALID_PARAMETER, "open in browser");
}

// A small file of /proc, whole; empty when it cannot be read.
std::string readSmall(const std::string& path) {
  // Reads until end of file or a read error, retrying on EINTR.
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The size test runs before the append, so it stops once more than 1 MiB has been gathered,
    // after at most one further 4096-byte chunk.
    if (n <= 0 || text.size() > (1u << 20)) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

std::vector<std::string> folderNames(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* e = readdir(dir)) {
      // Skips every name beginning with '.', including "." and "..".
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  return names;
}

OStatus noInteractiveUser() { return OStatus::fromCode(ERROR_NO_TOKEN, "open in browser: no interactive user"); }

}  // namespace

// status_ stays "undefined" until setError replaces it.
OProcess::OProcess() : status_("undefined") {}

// A kept child that is still running and was not attached goes with its descriptor to
// OSpawner::adoptRunningChild, and pidfd_ is not closed here; otherwise the descriptor is closed.
// The isRunning call in the test may itself reap the child.
OProcess::~OProcess() {
  if (pidfd_ < 0) return;
  if (!attached_ && !reaped_ && isRunning()) {
    OSpawner::adoptRunningChild(pid_, pidfd_);
    return;
  }
  close(pidfd_);
}

// status_ becomes "Error <code>:<system text>", or just "Error <code>:" when no text is found.
void OProcess::setError(const OStatus& failure, size_t commandBytes) {
  startStatus_ = failure;
  uint32_t code = failure.code;
  // E2BIG gets its own text naming the command size, which the caller counts the way start does.
  if (failure.err == E2BIG) {
    // The system's own texts have no word for it.
    auto text = OString::format("Error %d:The launch command (%l bytes) is too long for the system.\r\n", code,
                                static_cast<uint64_t>(commandBytes));
    status_.assign(text.get());
    return;
  }
  auto message = OStringUtils::getSystemErrorText(code);
  auto text = message ? OString::format("Error %d:%s", code, message) : OString::format("Error %d:", code);
  status_.assign(text.get());
}

OStatus OProcess::start(const std::vector<std::string>& argv, const std::string& folder, const OUserAccount* user,
                        const OSignedFile* image, bool keeper) {
  OSpawnRequest request;
  // keeper_ is kept for terminate, which signals a keeper differently.
  request.keepDescendants = keeper;
  keeper_ = keeper;
  request.argv = argv;
  request.folder = folder;
  request.user = user;
  request.imageDescriptor = image ? image->descriptor() : -1;
  OStatus started = OSpawner::spawn(request, &pid_, &pidfd_);
  if (!started) {
    size_t bytes = 0;
    // Each argument plus its terminating NUL: {"run","-a"} gives 4 + 3 = 7 bytes.
    for (const std::string& argument : argv) bytes += argument.size() + 1;
    setError(started, bytes);
  }
  return started;
}

OStatus OProcess::openInBrowser(const OString* address, const OUserAccount* user, bool keepProcess) {
  OStatus started = checkedAddress(address);
  // With no user there is no session in which to show the browser.
  if (started && user == nullptr) started = noInteractiveUser();
  if (started) {
    std::vector<std::string> argv{"xdg-open", address->narrow()};
    // A kept launch goes through start so this object can watch the browser. Otherwise the launch
    // is detached, and handedOff_ lets isRunning report assumeRunning_ for the grace period.
    if (keepProcess) return start(argv, std::string(), user, nullptr);
    started = startDetached(argv, user, nullptr);
    handedOff_ = started.ok();
  }
  if (!started) setError(started);
  return started;
}

bool OProcess::isAcceptableWebAddress(const OString* address) {
  if (!isWebAddress(address)) return false;
  OString http(kHttp);
  uint32_t schemeLength = address->startsWithIgnoreCase(&http) ? 7 : 8;
  if (address->length() <= schemeLength) return false;
  for (uint32_t i = 0; i < address->length(); ++i) {
    char16_t c = address->charAt(i);
    if (c <= 0x20 || c == 0x7f || c > 0xff || c == u'"' || c == u'\'' || c == u'`') return false;
  }
  return true;
}

std::unique_ptr<OProcess> OProcess::executeWithCreateProcess(const OString* executable, const OStringArray* arguments,
                                                             const OString* folder, const OSignedFile* image) {
  if (executable == nullptr) return nullptr;
  OLOG(nullptr, "Launching With CreateProcess Executable: %s", executable);
  std::unique_ptr<OProcess> process(new OProcess());
  std::string program = executable->narrow();
  // With no folder given, the program's own folder is used.
  std::string workFolder = folder != nullptr && folder->isNotEmpty() ? folder->narrow() : folderOf(program);
  process->start(withArguments(program, joined(arguments)), workFolder, nullptr, image);
  return process;
}

std::unique_ptr<OProcess> OProcess::executeCommand(const OString* command, const OSignedFile* image) {
  if (command == nullptr) return nullptr;
  OLOG(nullptr, "Launching Executable: %s [visible:%d admin:%d]", command, 1, 0);
  std::unique_ptr<OProcess> process(new OProcess());
  OString file, parameters;
  // A line with neither a quote nor ".exe" is taken whole as the file, with no parameters.
  if (!splitProgram(command, &file, &parameters)) {
    file = *command;
    file.trim();
  }
  // A web address opens detached as the session user. When no user is found, openInBrowser records
  // the no-user error in status_.
  if (isWebAddress(&file)) {
    auto user = OSystem::getUserHandleForInteractiveSession();
    process->openInBrowser(&file, user.get(), false);
  } else {
    OStatus started = process->start(withArguments(file.narrow(), parameters.narrow()), std::string(), nullptr, image);
    if (!started) {
      std::string cause = started.message();
      OLOG_FAILURE(nullptr, "Launch failed: %s", cause.c_str());
    }
  }
  return process;
}

std::unique_ptr<OProcess> OProcess::execute(const OString* executable, const OStringArray* arguments) {
  if (executable == nullptr) return nullptr;
  OLOG(nullptr, "Launching Executable: %s", executable);
  std::string params = joined(arguments);
  // Parameters are logged only when arguments were passed.
  if (arguments != nullptr) OLOG(nullptr, "Using Params: %s", params.c_str());
  std::unique_ptr<OProcess> process(new OProcess());
  if (isWebAddress(executable)) {
    auto user = OSystem::getUserHandleForInteractiveSession();
    process->openInBrowser(executable, user.get(), false);
  } else {
    std::string program = executable->narrow();
    process->start(withArguments(program, params), folderOf(program), nullptr, nullptr);
  }
  return process;
}

// A detached launch with nothing returned to watch. A web address goes to xdg-open as the
// interactive user; anything else is spawned with no user.
OStatus OProcess::executeNoControl(const OString* target, const OStringArray* arguments, const OSignedFile* image) {
  if (target == nullptr) return OStatus::fromCode(OErrorCodes::ERROR_INVALID_PARAMETER, "spawn");
  OLOG(nullptr, "Launching Executable (No Control):  %s", target);
  if (isWebAddress(target)) {
    OLOG(nullptr, "Launching via xdg-open");
    OStatus checked = checkedAddress(target);
    if (!checked) return checked;
    auto user = OSystem::getUserHandleForInteractiveSession();
    if (!user) return noInteractiveUser();
    return startDetached({"xdg-open", target->narrow()}, user.get(), nullptr);
  }
  return startDetached(withArguments(target->narrow(), joined(arguments)), nullptr, image);
}

std::unique_ptr<OProcess> OProcess::executeAsUser(const OString* target, const OStringArray* arguments,
                                                  const OString* folder, const OSignedFile* image,
                                                  int64_t settleMs, bool followDescendants) {
  // Waits up to kUserLookupWaitMs for someone to log on; null ends the launch.
  auto user = OSystem::waitForInteractiveUser(OSystem::kUserLookupWaitMs, nullptr);
  OLOG(nullptr, "Attempting to launch as user");
  if (!user) {
    OLOG_FAILURE(nullptr, "DuplicateTokenEx Last Error Code: %d", ERROR_NO_TOKEN);
    return nullptr;
  }
  if (target == nullptr) {
    OLOG_FAILURE(nullptr, "Exe/Command to launch as user is invalid/null");
    return nullptr;
  }
  std::unique_ptr<OProcess> process(new OProcess());
  OStatus started;
  if (isWebAddress(target)) {
    started = process->openInBrowser(target, user.get(), true);
  } else {
    std::string workFolder;
    if (folder != nullptr && folder->isNotEmpty()) {
      workFolder = folder->narrow();
    } else if (auto parent = OFileManager::getParentFolder(target)) {
      workFolder = parent->narrow();
    }
    started = process->start(withArguments(target->narrow(), joined(arguments)), workFolder, user.get(), image,
                             followDescendants);
  }
  if (!started) {
    OLOG_FAILURE(nullptr, "CreateProcessAsUser Last Error Code: %d", started.code);
    // A failed start still returns the object, whose status_ holds the error from setError.
    return process;
  }
  OLOG(nullptr, "Launched");
  // A positive settleMs blocks the calling thread after a successful launch.
  if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
  return process;
}

std::unique_ptr<OProcess> OProcess::executeCommandAsUser(const OString* command, const OSignedFile* image,
                                                         OStatus* failure) {
  OStatus lookUp;
  auto user = OSystem::waitForInteractiveUser(OSystem::kUserLookupWaitMs, &lookUp);
  OLOG(nullptr, "Attempting to launch as user");
  if (!user) {
    OLOG_FAILURE(nullptr, "DuplicateTokenEx Last Error Code: %d", ERROR_NO_TOKEN);
    // Nobody logged on, or a look-up that failed for a passing cause, which is said as it is.
    if (failure != nullptr) *failure = lookUp ? OStatus::fromCode(ERROR_NO_TOKEN, "no interactive user") : lookUp;
    return nullptr;
  }
  std::vector<std::string> argv;
  OString file, parameters;
  if (command != nullptr && !isWebAddress(command)) {
    // The program is one argument whatever blanks its path holds.
    argv = splitProgram(command, &file, &parameters) ? withArguments(file.narrow(), parameters.narrow())
                                                     : OSpawner::splitCommandLine(command->narrow());
  }
  // Also reached when splitting yields no arguments, for example for a blank command.
  if (command == nullptr || (!isWebAddress(command) && argv.empty())) {
    OLOG_FAILURE(nullptr, "Exe/Command to launch as user is invalid/null");
    if (failure != nullptr) *failure = OStatus::fromCode(OErrorCodes::ERROR_INVALID_PARAMETER, "command");
    return nullptr;
  }
  std::unique_ptr<OProcess> process(new OProcess());
  OStatus started = isWebAddress(command) ? process->openInBrowser(command, user.get(), true)
                                          : process->start(argv, std::string(), user.get(), image);
  if (!started) {
    std::string cause = started.message();
    OLOG_FAILURE(nullptr, "CreateProcessAsUser Last Error Code: %d (%s)", started.code, cause.c_str());
    if (failure != nullptr) *failure = started;
    return nullptr;
  }
  OLOG(nullptr, "Launched [%s]", command);
  // Unlike executeAsUser, every successful start here blocks the caller for one second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  return process;
}

// Rebuilds a handle for a process from the pid, start ticks, boot id and owner uid saved earlier,
// and returns null on any mismatch. attached_ stops isRunning from waiting on it and the
// destructor from passing it to OSpawner.
std::unique_ptr<OProcess> OProcess::attach(pid_t pid, uint64_t processStart, const std::string& bootId,
                                           int64_t owner, bool keeper) {
  // Start ticks count from boot: after another boot they name nothing.
  if (pid <= 0 || processStart == 0 || bootId.empty() || bootId != OProcess::bootId()) return nullptr;
  // pidfd_open through a raw syscall; it fails if the pid no longer exists.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return nullptr;
  std::unique_ptr<OProcess> process(new OProcess());
  process->pid_ = pid;
  process->pidfd_ = fd;
  process->attached_ = true;
  process->keeper_ = keeper;
  // Checked after the descriptor is held: the pid cannot pass to another process unseen now.
  if (!OServiceFolder::isProcessAlive(pid, processStart) || process->ownerId() != owner) return nullptr;
  return process;
}

// The kernel's identifier for the current boot, with the trailing newline trimmed so it compares
// equal to a saved copy.
std::string OProcess::bootId() {
  auto text = readSmall("/proc/sys/kernel/random/boot_id");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

uint64_t OProcess::startTime() const { return pid_ > 0 ? OServiceFolder::processStartTime(pid_) : 0; }

// Reads the first number after "Uid:" in /proc/<pid>/status, which is the real uid; -1 when the
// pid is unset or the line is missing.
int64_t OProcess::ownerId() const {
  if (pid_ <= 0) return -1;
  std::string status = readSmall("/proc/" + std::to_string(pid_) + "/status");
  size_t at = status.find("\nUid:");
  if (at == std::string::npos) return -1;
  return std::strtoll(status.c_str() + at + 5, nullptr, 10);
}

// With 100 ticks a second and a start at 50,000 ticks, startMs is 500,000. A boot-time clock at
// 600 s gives an age of 100,000 ms. A start time in the future gives 0.
int64_t OProcess::ageMs() const {
  uint64_t started = startTime();
  long ticks = sysconf(_SC_CLK_TCK);
  if (started == 0 || ticks <= 0) return 0;
  // The start is counted in ticks on the clock since boot, suspend included.
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  int64_t nowMs = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  int64_t startMs = static_cast<int64_t>(started * 1000 / static_cast<uint64_t>(ticks));
  return nowMs > startMs ? nowMs - startMs : 0;
}

// A breadth-first walk from pid_ through /proc/<pid>/task/<tid>/children. The root pid comes
// first, and no further processes are visited once 4096 pids are listed.
std::vector<pid_t> OProcess::tree() const {
  std::vector<pid_t> pids;
  if (pid_ <= 0) return pids;
  pids.push_back(pid_);
  // Each thread lists the children it started.
  for (size_t next = 0; next < pids.size() && pids.size() < 4096; ++next) {
    std::string tasks = "/proc/" + std::to_string(pids[next]) + "/task";
    for (const auto& task : folderNames(tasks)) {
      std::string children = readSmall(tasks + "/" + task + "/children");
      const char* at = children.c_str();
      char* end = nullptr;
      // strtol skips leading blanks and leaves end equal to at when no digits remain, which ends
      // the loop.
      for (long child = std::strtol(at, &end, 10); end != at; child = std::strtol(at, &end, 10)) {
        pids.push_back(static_cast<pid_t>(child));
        at = end;
      }
    }
  }
  return pids;
}

// With a descriptor, POLLIN on a pidfd means the process has ended. The zero timeout makes the
// check non-blocking, and a poll error counts as running. Without a descriptor only a handed-off
// launch can report true.
bool OProcess::isRunning() {
  if (pidfd_ >= 0) {
    assumeRunning_ = false;
    if (reaped_) return false;
    struct pollfd p {
      pidfd_, POLLIN, 0
    };
    int ready;
    do {
      ready = poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return true;
    // Ended: reap exactly this child so no zombie stays behind.
    while (!attached_ && waitpid(pid_, nullptr, WNOHANG) < 0 && errno == EINTR) {
    }
    // Set for an attached process too, which is not waited on because it is not this process's
    // child; later calls return false at once.
    reaped_ = true;
    return false;
  }
  if (!handedOff_) return false;
  int64_t now = monotonicMs();
  // The first check starts the grace clock; assumeRunning_ holds only until kHandOffGraceMs have
  // passed since then.
  if (firstCheckMs_ < 0) {
    firstCheckMs_ = now;
    return assumeRunning_;
  }
  return now - firstCheckMs_ > kHandOffGraceMs ? false : assumeRunning_;
}

// Up to 11 tries, 100 ms apart (about one second). ESRCH means the process is already gone and
// counts as done.
void OProcess::terminate() {
  if (pidfd_ < 0) return;
  for (int attempt = 0; attempt < 11; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A keeper ends its tree and then itself; killing it would leave the tree to init.
    if (keeper_) {
      if (syscall(SYS_pidfd_send_signal, pidfd_, SIGTERM, nullptr, 0) == 0 || errno == ESRCH) return;
      continue;
    }
    // Until it is reaped the child's pid cannot be reused, so its group is still its own.
    if (!reaped_ && !attached_) kill(-pid_, SIGKILL);
    // Signalling through the descriptor reaches exactly this process, even if its pid number has
    // since been reused.
    if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return;
  }
}

// Searches the windows of the whole process tree, not only pid_.
std::unique_ptr<OWindow> OProcess::findWindow() const {
  if (pid_ <= 0) return nullptr;
  return OWindow::findForProcesses(tree());
}

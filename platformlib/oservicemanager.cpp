/*
 * Carries out the manager's operations on installed services on top of OServiceFolder: listing,
 * opening, creating, deleting, starting, controlling, querying and changing configuration. Names
 * are resolved through openService, which first completes any deletion left pending, and errno
 * values are mapped to service error codes. Starting and deleting hold the folder's start lock. A
 * start writes a start record with a random token, spawns the program detached with a clean
 * environment that names the service and carries the token, and then waits until the process takes
 * its liveness lock or ends. Controls go to the running dispatcher as one line over the folder's
 * socket, and the answer comes back as one line.
 */
#include "platformlib/oservicemanager.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "platformlib/obootunit.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/oplatformpaths.h"
#include "platformlib/oservicefolder.h"
#include "platformlib/ospawner.h"

namespace {

using E = OServiceError;
using S = OServiceStatus;

// Owns one descriptor and closes it on destruction. A negative value is held without effect, so
// failed opens can be wrapped and checked through get().
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

uint32_t errorOf(int err, uint32_t fallback) {
  // Permission and read-only errors become access denied; anything else becomes the caller's
  // fallback.
  return err == EACCES || err == EPERM || err == EROFS ? E::ERROR_ACCESS_DENIED : fallback;
}

// The folder of an installed service; forChange also requires the right to change it.
uint32_t openService(const OString* name, bool forChange, std::unique_ptr<OServiceFolder>* folder) {
  *folder = OServiceFolder::forName(name);
  if (!*folder) return E::ERROR_INVALID_NAME;
  (*folder)->completePendingDelete();
  if (!(*folder)->hasConfig()) return E::ERROR_SERVICE_DOES_NOT_EXIST;
  if (forChange && !(*folder)->mayControl()) return E::ERROR_ACCESS_DENIED;
  return 0;
}

std::string newToken() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Stops when getrandom fails or returns nothing. A partial fill gives a shorter token.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  std::string token;
  char hex[3];
  for (size_t i = 0; i < got; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
    token += hex;
  }
  // 16 bytes give 32 hex characters. Without any random bytes, the pid and the boot-time
  // milliseconds stand in.
  return token.empty() ? std::to_string(getpid()) + "-" + std::to_string(OServiceFolder::nowMs()) : token;
}

// Waits up to the connect time-out until done() holds, waking on the
// process's end when a pidfd is given; false on time-out or cancel.
bool waitUntil(const std::function<bool()>& done, int pidfd, const std::atomic<bool>* cancel) {
  int64_t deadline = OServiceFolder::nowMs() + OServiceFolder::kConnectTimeoutMs;
  for (;;) {
    if (done()) return true;
    if ((cancel != nullptr && cancel->load()) || OServiceFolder::nowMs() >= deadline) return false;
    // With a pidfd, poll returns as soon as the process exits, so an end is noticed at once rather
    // than after the next 10 ms tick.
    if (pidfd >= 0) {
      struct pollfd p {
        pidfd, POLLIN, 0
      };
      poll(&p, 1, 10);
    } else {
      usleep(10000);
    }
  }
}

// A service gets nothing of its starter's environment: only what any start
// at boot would give it, and the test hook under a test root.
std::vector<std::string> serviceEnvironment() {
  std::vector<std::string> environment = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                          "LANG=C.UTF-8"};
  std::string root = OPlatformPaths::root();
  if (!root.empty()) environment.push_back("TOV_ROOT=" + root);
  const char* user = std::getenv("TOV_INTERACTIVE_USER");
  // The interactive user is passed on only under a test root.
  if (user != nullptr && OPlatformPaths::isTestRoot()) environment.push_back(std::string("TOV_INTERACTIVE_USER=") + user);
  return environment;
}

// The absolute folder of a service's program: the boot command lies beside it.
std::string programFolder(const std::string& program) {
  std::string folder = "/proc/self/exe";
  char resolved[PATH_MAX];
  if (program.find('/') != std::string::npos) {
    // For example "/opt/x/bin/svc" gives "/opt/x/bin", and "/svc" gives "/". realpath removes
    // symlinks where it can.
    folder = program.substr(0, program.rfind('/'));
    if (folder.empty()) folder = "/";
    if (realpath(folder.c_str(), resolved) != nullptr) return resolved;
    return folder;
  }
  // A bare name runs from the PATH; the boot command is then taken to lie beside this program.
  if (realpath(folder.c_str(), resolved) == nullptr) return "/usr/bin";
  std::string self = resolved;
  return self.substr(0, self.rfind('/'));
}

uint32_t changeConfig(const OString* name, const std::function<void(OServiceConfig*)>& change) {
  std::unique_ptr<OServiceFolder> folder;
  if (uint32_t error = openService(name, true, &folder)) return error;
  OServiceConfig config;
  if (!folder->readConfig(&config)) return E::ERROR_SERVICE_DOES_NOT_EXIST;
  // The whole config is read, changed in memory and rewritten.
  change(&config);
  return folder->rewriteConfig(config) ? 0 : errorOf(errno, OErrorCodes::fromErrno(errno));
}

}  // namespace

uint32_t OServiceManager::connect(bool forCreate) {
  // Opening an existing service needs nothing here; only creating one needs a writable services
  // root.
  if (!forCreate) return 0;
  std::string root = OServiceFolder::servicesRoot();
  if (!OPlatformPaths::ensureFolder(root)) return errorOf(errno, OErrorCodes::fromErrno(errno));
  return ::faccessat(AT_FDCWD, root.c_str(), W_OK, AT_EACCESS) == 0 ? 0 : E::ERROR_ACCESS_DENIED;
}

std::vector<OString> OServiceManager::list() {
  std::vector<OString> names;
  std::string root = OServiceFolder::servicesRoot();
  DIR* dir = opendir(root.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    OServiceConfig config;
    OString key(e->d_name);
    auto folder = OServiceFolder::forName(&key);
    // Each entry name is fed back through forName and kept only when it yields the same path. The
    // listed name then comes from config.json, not from the folder name.
    if (folder && folder->path() == root + "/" + e->d_name && folder->readConfig(&config)) {
      names.push_back(config.name);
    }
  }
  closedir(dir);
  return names;
}

uint32_t OServiceManager::open(const OString* name, bool forChange) {
  std::unique_ptr<OServiceFolder> folder;
  return openService(name, forChange, &folder);
}

uint32_t OServiceManager::create(const OServiceConfig& config) {
  auto folder = OServiceFolder::forName(&config.name);
  if (!folder) return E::ERROR_INVALID_NAME;
  // argv[0] is the program, and its folder decides where the boot unit looks.
  if (config.argv.empty() || !config.argv[0] || config.argv[0]->isEmpty()) return E::ERROR_INVALID_PARAMETER;
  folder->completePendingDelete();
  // The boot unit first: a service that could never start at boot is not installed.
  int unit = OBootUnit::install(programFolder(config.argv[0]->narrow()));
  if (unit != 0) return errorOf(unit, OErrorCodes::fromErrno(unit));
  int rc = folder->createConfig(config);
  // The boot unit installed above is released again when no config was created.
  if (rc != 0) OBootUnit::removeWhenUnused();
  if (rc == EEXIST) {
    return folder->isMarkedForDelete() ? E::ERROR_SERVICE_MARKED_FOR_DELETE : E::ERROR_SERVICE_EXISTS;
  }
  return rc == 0 ? 0 : errorOf(rc, OErrorCodes::fromErrno(rc));
}

uint32_t OServiceManager::remove(const OString* name) {
  std::unique_ptr<OServiceFolder> folder;
  if (uint32_t error = openService(name, true, &folder)) return error;
  if (folder->isMarkedForDelete()) return E::ERROR_SERVICE_MARKED_FOR_DELETE;
  // Held until return, so no start can run between the checks below and the removal or marking.
  Descriptor starting(folder->lockForStart());
  if (starting.get() < 0) return errorOf(errno, E::ERROR_SERVICE_REQUEST_TIMEOUT);
  // A process that has reported stopped is on its way out: the service goes
  // when it has ended, rather than staying marked with nothing left to finish it.
  if (folder->currentStatus().currentState == S::SERVICE_STOPPED) {
    waitUntil([&] { return !folder->isServiceProcessAlive(); }, -1, nullptr);
  }
  // Removes the folder only when no process holds the lock and the status reads stopped. For
  // example, a running service is marked instead, and a later openService removes the folder once
  // its process has ended.
  if (!folder->isServiceProcessAlive() && folder->currentStatus().currentState == S::SERVICE_STOPPED) {
    return folder->remove() ? 0 : E::ERROR_ACCESS_DENIED;
  }
  // Its process ends first; whoever sees it gone removes the folder.
  return folder->markForDelete() ? 0 : errorOf(errno, OErrorCodes::fromErrno(errno));
}

uint32_t OServiceManager::start(const OString* name, const OStringArray* arguments,
                                const std::atomic<bool>* cancel) {
  std::unique_ptr<OServiceFolder> folder;
  if (uint32_t error = openService(name, true, &folder)) return error;
  Descriptor starting(folder->lockForStart());
  if (starting.get() < 0) return errorOf(errno, E::ERROR_SERVICE_REQUEST_TIMEOUT);
  OServiceConfig config;
  // Read again under the lock, since a delete or another start may have run while this one waited.
  if (!folder->hasConfig() || !folder->readConfig(&config)) return E::ERROR_SERVICE_DOES_NOT_EXIST;
  if (folder->isMarkedForDelete()) return E::ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.startType == OServiceConfig::SERVICE_DISABLED) return E::ERROR_SERVICE_DISABLED;

  if (folder->isServiceProcessAlive()) {
    if (folder->currentStatus().currentState != S::SERVICE_STOPPED) return E::ERROR_SERVICE_ALREADY_RUNNING;
    // The last process has reported stopped and is ending; the new one needs its lock.
    if (!waitUntil([&] { return !folder->isServiceProcessAlive(); }, -1, cancel)) {
      return E::ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  } else if (folder->currentStatus().currentState != S::SERVICE_STOPPED) {
    // For example, a start under 30 s old that has not yet reached the dispatcher reads as start
    // pending.
    return E::ERROR_SERVICE_ALREADY_RUNNING;  // an earlier start is still on its way
  }

  OServiceFolder::StartRecord record;
  // The spawned process's dispatcher must find this token in start.json.
  record.token = newToken();
  if (arguments != nullptr) {
    for (const auto& a : *arguments) record.arguments.push_back(a ? a->narrow() : std::string());
  }
  // Taken before the spawn, so the 30 s pending window starts here.
  record.startedMs = OServiceFolder::nowMs();
  if (!folder->writeStart(record)) return errorOf(errno, OErrorCodes::fromErrno(errno));

  OSpawnRequest request;
  for (const auto& a : config.argv) request.argv.push_back(a ? a->narrow() : std::string());
  request.folder = "/";
  request.detached = true;
  request.environment = serviceEnvironment();
  request.environment.push_back(std::string(ENV_SERVICE_NAME) + "=" + config.name.narrow());
  request.environment.push_back(std::string(ENV_SERVICE_TOKEN) + "=" + record.token);
  request.cleanEnvironment = true;
  pid_t pid = -1;
  int unused = -1;
  if (OStatus started = OSpawner::spawn(request, &pid, &unused); !started) return started.code;
  record.pid = pid;
  // Recording the start time keeps a reused pid from being taken for this process later.
  record.processStart = OServiceFolder::processStartTime(pid);
  folder->writeStart(record);

  // If pidfd_open fails, the descriptor is -1 and waitUntil falls back to sleeping.
  Descriptor watch(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool ended = false;
  bool arrived = waitUntil(
      [&] {
        if (folder->isServiceProcessAlive()) return true;
        ended = !OServiceFolder::isProcessAlive(pid, record.processStart);
        return ended;
      },
      watch.get(), cancel);
  if (!arrived) return E::ERROR_SERVICE_REQUEST_TIMEOUT;
  // Arrival means the process took the liveness lock, which is counted as started.
  if (!ended) return 0;
  // Gone: it either ran and stopped already, or never reached its dispatcher.
  OServiceStatus reported;
  // A process that ended counts as started only when the last status report came from it.
  return folder->readStatus(&reported) && reported.processId == pid ? 0 : E::ERROR_PROCESS_ABORTED;
}

uint32_t OServiceManager::control(const OString* name, uint32_t control, OServiceStatus* status) {
  OServiceStatus ignored;
  if (status == nullptr) status = &ignored;
  *status = OServiceStatus();
  // Codes outside stop to shutdown are refused before any disk access.
  if (control < S::SERVICE_CONTROL_STOP || control > S::SERVICE_CONTROL_SHUTDOWN) {
    return E::ERROR_INVALID_SERVICE_CONTROL;
  }
  std::unique_ptr<OServiceFolder> folder;
  if (uint32_t error = openService(name, true, &folder)) return error;
  // Decided here, not by the service: a stop sent from inside its own stop
  // handler must not wait for the very thread that sends it.
  auto refusal = [&]() -> uint32_t {
    *status = folder->currentStatus();
    switch (status->currentState) {
      case S::SERVICE_STOPPED: return E::ERROR_SERVICE_NOT_ACTIVE;
      case S::SERVICE_START_PENDING:
      case S::SERVICE_STOP_PENDING: return E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
      default: return 0;
    }
  };
  if (uint32_t error = refusal()) return error;
  // A failed connect is checked against a fresh status, so a service that stopped meanwhile is
  // reported as not active.
  Descriptor connection(folder->connectForControl());
  if (connection.get() < 0) {
    uint32_t error = refusal();
    return error != 0 ? error : E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  std::string request = std::to_string(control) + "\n";
  // MSG_NOSIGNAL keeps a dispatcher that has closed its end from raising SIGPIPE here.
  if (send(connection.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  }
  std::string answer;
  uint32_t error = 0;
  // A missing, late or malformed answer is reported as a time-out, with status possibly partly
  // filled.
  if (!OServiceFolder::readLine(connection.get(), OServiceFolder::kConnectTimeoutMs, &answer) ||
      !OServiceFolder::parseAnswer(answer, &error, status)) {
    return E::ERROR_SERVICE_REQUEST_TIMEOUT;
  }
  return error;
}

uint32_t OServiceManager::query(const OString* name, OServiceStatus* status) {
  std::unique_ptr<OServiceFolder> folder;
  if (uint32_t error = openService(name, false, &folder)) return error;
  *status = folder->currentStatus();
  return 0;
}

uint32_t OServiceManager::waitWhileStarting(const OString* name, OServiceStatus* status,
                                           const std::atomic<bool>* cancel) {
  uint32_t error = 0;
  // Queries about every 10 ms. On time-out or cancel it returns 0, with the last status, which is
  // still start pending.
  waitUntil(
      [&] {
        error = query(name, status);
        return error != 0 || status->currentState != S::SERVICE_START_PENDING;
      },
      -1, cancel);
  return error;
}

uint32_t OServiceManager::queryConfig(const OString* name, OServiceConfig* config) {
  std::unique_ptr<OServiceFolder> folder;
  if (uint32_t error = openService(name, false, &folder)) return error;
  return folder->readConfig(config) ? 0 : E::ERROR_SERVICE_DOES_NOT_EXIST;
}

uint32_t OServiceManager::setDescription(const OString* name, const OString* description) {
  // A null description clears it.
  return changeConfig(name, [&](OServiceConfig* config) { config->description = description ? *description : OString(); });
}

uint32_t OServiceManager::setDelayedAutoStart(const OString* name, bool delayed) {
  return changeConfig(name, [&](OServiceConfig* config) { config->delayedAutoStart = delayed; });
}

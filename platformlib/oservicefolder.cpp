/*
 * Keeps one installed service's state in a folder under the services root and works out its live
 * status from that state. Configuration, status and start record are JSON objects, each written
 * whole through OAtomicFile. A service process is taken as live while it holds an exclusive flock
 * on the liveness file. Pids are checked against their /proc start time so that a reused pid is
 * not mistaken for the old process. currentStatus combines the status report, the start record and
 * that lock. Controls cross a Unix socket in the folder as one text line each way, framed by
 * formatAnswer, parseAnswer and readLine.
 */
#include "platformlib/oservicefolder.h"

#include <fcntl.h>
#include <poll.h>
#include <json/json.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "platformlib/oatomicfile.h"
#include "platformlib/obootunit.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/olockfile.h"
#include "platformlib/oplatformpaths.h"

namespace {

constexpr const char* kConfigFile = "config.json";
constexpr const char* kStatusFile = "status.json";
constexpr const char* kStartFile = "start.json";
constexpr const char* kLivenessLock = "lock";
constexpr const char* kStartLock = "start.lock";
constexpr const char* kDeleteMark = "delete";
constexpr const char* kControlSocket = "control.sock";
constexpr uint32_t kMaxNameLength = 256;
// Probes hold the liveness lock for an instant; a live service holds it for good.
constexpr int64_t kLivenessLockWaitMs = 2000;
// A second starter waits five seconds longer than the connect time-out, so it outlasts a first
// starter that holds this lock while it waits the full time-out for its process to arrive.
constexpr int64_t kStartLockWaitMs = OServiceFolder::kConnectTimeoutMs + 5000;

std::string readText(const std::string& path) {
  std::string text;
  // The "e" mode opens the file close-on-exec under glibc, so spawned processes do not inherit it.
  // A missing or unreadable file gives an empty string.
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  std::fclose(f);
  return text;
}

bool parseJson(const std::string& path, Json::Value* root) {
  std::string text = readText(path);
  // An empty or missing file fails here, and so do malformed text and a top level that is not an
  // object, so callers can index members without checking the root's type.
  if (text.empty()) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), root, &errors) && root->isObject();
}

bool writeJson(const std::string& path, const Json::Value& root) {
  Json::StreamWriterBuilder builder;
  // Written compact on one line with a trailing newline.
  builder["indentation"] = "";
  OString target(std::string_view{path});
  return OAtomicFile::writeBytes(&target, Json::writeString(builder, root) + "\n");
}

uint32_t member(const Json::Value& root, const char* key) {
  const Json::Value& v = root[key];
  // Missing, negative, fractional and non-numeric members all read as 0 rather than failing the
  // whole read.
  return v.isUInt() ? v.asUInt() : 0;
}

OString textMember(const Json::Value& root, const char* key) {
  const Json::Value& v = root[key];
  return v.isString() ? OString(std::string_view{v.asString()}) : OString();
}

Json::Value configJson(const OServiceConfig& config) {
  Json::Value root(Json::objectValue);
  root["name"] = config.name.narrow();
  root["display_name"] = config.displayName.narrow();
  root["description"] = config.description.narrow();
  Json::Value argv(Json::arrayValue);
  // A null argument is stored as an empty string, which keeps later arguments at their positions.
  for (const auto& a : config.argv) argv.append(a ? a->narrow() : std::string());
  root["argv"] = argv;
  root["service_type"] = config.serviceType;
  root["start_type"] = config.startType;
  root["error_control"] = config.errorControl;
  root["delayed_auto_start"] = config.delayedAutoStart;
  root["account"] = config.account.narrow();
  return root;
}

// Opens and locks a lock file, trying for up to waitMs; the descriptor or -1.
int lockFile(const std::string& path, int operation, int64_t waitMs) {
  int fd = OLockFile::open(path);
  if (fd < 0) return -1;
  if (OLockFile::lock(fd, operation, waitMs)) return fd;
  // errno is saved across the close, so callers such as the manager, which map errno through
  // errorOf, see why locking failed.
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// The socket's address; a path too long for sun_path goes through an open
// descriptor of the folder (*folderFd, closed by the caller).
bool controlAddress(const std::string& folder, sockaddr_un* address, int* folderFd) {
  *address = {};
  address->sun_family = AF_UNIX;
  std::string path = folder + "/" + kControlSocket;
  *folderFd = -1;
  // On Linux sun_path is 108 bytes. A folder path of, for example, 100 characters plus
  // "/control.sock" no longer fits, so the socket is reached through
  // /proc/self/fd/<n>/control.sock of a descriptor opened on the folder.
  if (path.size() >= sizeof address->sun_path) {
    *folderFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (*folderFd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(*folderFd) + "/" + kControlSocket;
  }
  // Copies at most one byte less than sun_path holds. The struct was zeroed first, so the name
  // stays NUL-terminated.
  path.copy(address->sun_path, sizeof address->sun_path - 1);
  return true;
}

int controlSocket(const std::string& folder, bool listening) {
  sockaddr_un address;
  int folderFd;
  if (!controlAddress(folder, &address, &folderFd)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = fd >= 0;
  if (ok && listening) {
    ::unlink((folder + "/" + kControlSocket).c_str());  // a socket left by a process that has ended
    // A backlog of 16 lets that many controllers wait while the dispatcher handles one control at
    // a time.
    ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 16) == 0;
  } else if (ok) {
    int rc;
    do {
      rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    ok = rc == 0;
  }
  // errno is kept across the closes so callers see the bind, listen or connect error itself.
  int err = errno;
  if (!ok && fd >= 0) ::close(fd);
  if (folderFd >= 0) ::close(folderFd);
  errno = err;
  return ok ? fd : -1;
}

}  // namespace

std::string OServiceFolder::servicesRoot() { return OPlatformPaths::platformState() + "/services"; }

std::unique_ptr<OServiceFolder> OServiceFolder::forName(const OString* name) {
  if (name == nullptr || name->isEmpty() || name->length() > kMaxNameLength) return nullptr;
  std::string key;
  for (char16_t unit : std::u16string_view(name->units(), name->length())) {
    // Control characters, both separators and 0x7f are refused outright rather than escaped, so
    // such a name never maps to a folder.
    if (unit < 0x20 || unit == u'/' || unit == u'\\' || unit == 0x7f) return nullptr;
  }
  // One path component, lower case (names compare ignoring case), escaped where it could mislead.
  for (unsigned char c : name->narrow()) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    // A dot is kept only after the first character, so a key never starts with a dot, and list()
    // skips dot entries such as the .removed folders. For example ".svc" becomes "%2esvc", while
    // "My.Svc" becomes "my.svc".
    bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' ||
                 c == '_' || c == '-' || (c == '.' && !key.empty());
    if (plain) {
      key.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      // Every other byte becomes "%" and two lowercase hex digits, for example "a:b" becomes
      // "a%3ab". A literal "%" becomes "%25", so escaped and plain keys cannot collide.
      std::snprintf(escaped, sizeof escaped, "%%%02x", c);
      key += escaped;
    }
  }
  // Only the path is formed here; createConfig creates the folder.
  return std::unique_ptr<OServiceFolder>(new OServiceFolder(servicesRoot() + "/" + key));
}

bool OServiceFolder::hasConfig() const {
  struct stat st;
  // stat follows symlinks, so only a regular file, or a link to one, counts.
  return ::stat(file(kConfigFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool OServiceFolder::readConfig(OServiceConfig* config) const {
  Json::Value root;
  if (!parseJson(file(kConfigFile), &root)) return false;
  config->name = textMember(root, "name");
  config->displayName = textMember(root, "display_name");
  config->description = textMember(root, "description");
  config->argv.clear();
  for (const Json::Value& a : root["argv"]) {
    if (a.isString()) config->argv.push_back(std::make_unique<OString>(std::string_view{a.asString()}));
  }
  config->serviceType = member(root, "service_type");
  config->startType = member(root, "start_type");
  config->errorControl = member(root, "error_control");
  config->delayedAutoStart = root["delayed_auto_start"].isBool() && root["delayed_auto_start"].asBool();
  config->account = textMember(root, "account");
  // A config with no name or no usable argv counts as unreadable; callers turn that into "does not
  // exist".
  return config->name.isNotEmpty() && !config->argv.empty();
}

int OServiceFolder::createConfig(const OServiceConfig& config) const {
  // ensureFolder may fail with errno left at 0, hence the EACCES fallback.
  if (!OPlatformPaths::ensureFolder(servicesRoot())) return errno != 0 ? errno : EACCES;
  // An existing folder is accepted, so a new config can be linked into it.
  if (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  // Written aside and linked into place: two creators cannot both succeed.
  std::string temp = file("config.json.new") + std::to_string(getpid());
  if (!writeJson(temp, configJson(config))) return errno != 0 ? errno : EIO;
  // link fails with EEXIST when config.json is already there, which create() reports as "exists"
  // or "marked for delete". The temporary file is unlinked on success and on failure.
  int rc = ::link(temp.c_str(), file(kConfigFile).c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  return rc;
}

bool OServiceFolder::rewriteConfig(const OServiceConfig& config) const {
  // Replaces the file whatever it held, with no check that the service exists.
  return writeJson(file(kConfigFile), configJson(config));
}

bool OServiceFolder::readStatus(OServiceStatus* status) const {
  Json::Value root;
  if (!parseJson(file(kStatusFile), &root)) return false;
  status->serviceType = member(root, "type");
  status->currentState = member(root, "state");
  status->controlsAccepted = member(root, "controls_accepted");
  status->win32ExitCode = member(root, "win32_exit_code");
  status->serviceSpecificExitCode = member(root, "service_exit_code");
  status->checkPoint = member(root, "check_point");
  status->waitHint = member(root, "wait_hint");
  status->processId = static_cast<pid_t>(member(root, "pid"));
  // A report whose state lies outside the stopped-to-paused range counts as no report.
  return status->currentState >= OServiceStatus::SERVICE_STOPPED &&
         status->currentState <= OServiceStatus::SERVICE_PAUSED;
}

bool OServiceFolder::writeStatus(const OServiceStatus& status) const {
  Json::Value root(Json::objectValue);
  root["type"] = status.serviceType;
  root["state"] = status.currentState;
  root["controls_accepted"] = status.controlsAccepted;
  root["win32_exit_code"] = status.win32ExitCode;
  root["service_exit_code"] = status.serviceSpecificExitCode;
  root["check_point"] = status.checkPoint;
  root["wait_hint"] = status.waitHint;
  // The pid is stored as an unsigned number and cast back by readStatus.
  root["pid"] = static_cast<Json::UInt>(status.processId);
  return writeJson(file(kStatusFile), root);
}

bool OServiceFolder::readStart(StartRecord* record) const {
  Json::Value root;
  if (!parseJson(file(kStartFile), &root)) return false;
  record->token = root["token"].isString() ? root["token"].asString() : std::string();
  record->arguments.clear();
  for (const Json::Value& a : root["arguments"]) {
    if (a.isString()) record->arguments.push_back(a.asString());
  }
  record->pid = static_cast<pid_t>(member(root, "pid"));
  // A missing process start reads as 0, which isProcessAlive takes as "any start time".
  record->processStart = root["process_start"].isUInt64() ? root["process_start"].asUInt64() : 0;
  record->startedMs = root["started_ms"].isInt64() ? root["started_ms"].asInt64() : 0;
  // Only the token decides validity; a record written before the spawn has pid 0.
  return !record->token.empty();
}

bool OServiceFolder::writeStart(const StartRecord& record) const {
  Json::Value root(Json::objectValue);
  root["token"] = record.token;
  Json::Value arguments(Json::arrayValue);
  for (const std::string& a : record.arguments) arguments.append(a);
  root["arguments"] = arguments;
  root["pid"] = static_cast<Json::UInt>(record.pid);
  root["process_start"] = static_cast<Json::UInt64>(record.processStart);
  root["started_ms"] = static_cast<Json::Int64>(record.startedMs);
  return writeJson(file(kStartFile), root);
}

bool OServiceFolder::isServiceProcessAlive() const {
  // O_NOFOLLOW refuses a symlink in place of the lock; a missing file means no process is live.
  int fd = ::open(file(kLivenessLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // Only the service's account may open its lock; others go by the process that last reported.
    OServiceStatus reported;
    return readStatus(&reported) && reported.processId > 0 && isProcessAlive(reported.processId, 0);
  }
  if (fd < 0) return false;
  // Shared, so that probes never stand in each other's way.
  bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// The caller keeps the descriptor open; its close, or the process's exit, releases the flock and
// ends liveness.
int OServiceFolder::takeLivenessLock() const { return lockFile(file(kLivenessLock), LOCK_EX, kLivenessLockWaitMs); }

int OServiceFolder::lockForStart() const { return lockFile(file(kStartLock), LOCK_EX, kStartLockWaitMs); }

namespace {

// A process that ended without reporting that it stopped.
OServiceStatus stoppedAfterAbort(const OServiceStatus& reported) {
  // Only the type and the aborted exit code are kept; every other field keeps OServiceStatus's
  // defaults.
  OServiceStatus status;
  status.serviceType = reported.serviceType;
  status.win32ExitCode = OServiceError::ERROR_PROCESS_ABORTED;
  return status;
}

}  // namespace

OServiceStatus OServiceFolder::currentStatus() const {
  OServiceStatus reported;
  bool haveReport = readStatus(&reported);
  StartRecord start;
  // The start's process counts only while its pid is alive with the recorded start time.
  bool startLive = readStart(&start) && start.pid > 0 && isProcessAlive(start.pid, start.processStart);
  OServiceStatus status;
  if (isServiceProcessAlive()) {
    // The holder is the process that reported, unless a later start's process has yet to report.
    bool reporterLive = haveReport && reported.processId > 0 && isProcessAlive(reported.processId, 0);
    // For example, a report from pid 100 that has died, a start record for pid 200 and a held lock
    // give laterStart, so the status is start pending with pid 200.
    bool laterStart = startLive && (!haveReport || start.pid != reported.processId);
    if (reporterLive || (haveReport && !laterStart)) {
      if (reported.currentState == OServiceStatus::SERVICE_STOPPED) {
        // A stopped report is shown without its pid, since its process is only exiting.
        reported.processId = 0;
        return reported;
      }
      // Still holding the lock while it exits: what it reported no longer holds.
      if (!reporterLive) return stoppedAfterAbort(reported);
      return reported;
    }
    status.currentState = OServiceStatus::SERVICE_START_PENDING;
    status.processId = startLive ? start.pid : 0;
    return status;
  }
  // With no lock holder, a start at most 30 s old whose pid has not yet reported is still pending.
  // Once that pid has reported, its report decides instead.
  if (startLive && nowMs() - start.startedMs <= kConnectTimeoutMs &&
      !(haveReport && reported.processId == start.pid)) {
    status.currentState = OServiceStatus::SERVICE_START_PENDING;
    status.processId = start.pid;
    return status;
  }
  if (!haveReport) return status;
  // A report of any state other than stopped, with no live holder, means the process ended without
  // reporting.
  if (reported.currentState != OServiceStatus::SERVICE_STOPPED) return stoppedAfterAbort(reported);
  // Only the type and exit codes are carried over; the pid, check point and wait hint are dropped.
  status.serviceType = reported.serviceType;
  status.win32ExitCode = reported.win32ExitCode;
  status.serviceSpecificExitCode = reported.serviceSpecificExitCode;
  return status;
}

bool OServiceFolder::isMarkedForDelete() const {
  struct stat st;
  // lstat makes any entry named "delete", even a dangling symlink, count as the mark.
  return ::lstat(file(kDeleteMark).c_str(), &st) == 0;
}

bool OServiceFolder::markForDelete() const {
  // Without O_EXCL, marking an already marked service still succeeds. O_NOFOLLOW refuses to create
  // through a symlink.
  int fd = ::open(file(kDeleteMark).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool OServiceFolder::remove() const {
  // Moved aside first, so the name is free at once and nobody sees half a folder.
  static std::atomic<unsigned> counter{0};
  // The pid and counter keep aside names apart between processes and between threads. The leading
  // dot keeps list() and forName keys off them.
  std::string aside = servicesRoot() + "/.removed." + std::to_string(getpid()) + "." + std::to_string(++counter);
  // ENOENT means the folder is already gone, which counts as removed.
  if (::rename(path_.c_str(), aside.c_str()) != 0) return errno == ENOENT;
  OBootUnit::removeWhenUnused();
  OString folder(std::string_view{aside});
  return OFileManager::deleteFolder(&folder);
}

void OServiceFolder::completePendingDelete() const {
  // Waits for two things: no process may hold the liveness lock, and no start under 30 s old may
  // still be alive. Otherwise a freshly spawned process would lose its folder before reaching the
  // dispatcher.
  if (!isMarkedForDelete() || isServiceProcessAlive()) return;
  StartRecord start;
  if (readStart(&start) && start.pid > 0 && isProcessAlive(start.pid, start.processStart) &&
      nowMs() - start.startedMs <= kConnectTimeoutMs) {
    return;
  }
  remove();
}

// AT_EACCESS checks with the effective user and group ids.
bool OServiceFolder::mayControl() const { return ::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) == 0; }

int OServiceFolder::listenForControls() const {
  int fd = controlSocket(path_, true);
  // Controls are also checked by the peer's user; the mode keeps others from even connecting.
  if (fd >= 0) ::chmod(file(kControlSocket).c_str(), 0600);
  return fd;
}

int OServiceFolder::connectForControl() const { return controlSocket(path_, false); }

namespace {

// The state letter and start time of a process; false when it is gone.
bool readProcessStat(pid_t pid, char* state, uint64_t* started) {
  // Pid 0 and negative pids are refused before any /proc lookup.
  if (pid <= 0) return false;
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces or ')', so fields are counted from the
  // last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // After the name: the state is field 3, the start time field 22.
  for (int index = 3; fields >> field; ++index) {
    if (index == 3) *state = field[0];
    if (index == 22) {
      *started = std::strtoull(field.c_str(), nullptr, 10);
      return true;
    }
  }
  return false;
}

}  // namespace

uint64_t OServiceFolder::processStartTime(pid_t pid) {
  char state = 0;
  uint64_t started = 0;
  return readProcessStat(pid, &state, &started) ? started : 0;
}

bool OServiceFolder::isProcessAlive(pid_t pid, uint64_t processStart) {
  char state = 0;
  uint64_t started = 0;
  if (!readProcessStat(pid, &state, &started)) return false;
  // Zombie and dead states count as ended even though the /proc entry is still there.
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  return processStart == 0 || started == processStart;
}

int64_t OServiceFolder::nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // CLOCK_BOOTTIME keeps running through suspend and ignores wall-clock changes, so startedMs ages
  // are measured the same way by every process.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string OServiceFolder::formatAnswer(uint32_t error, const OServiceStatus& s) {
  // Nine numbers of at most eleven characters each, plus spaces and the newline, stay well under
  // 160 bytes.
  char line[160];
  std::snprintf(line, sizeof line, "%u %u %u %u %u %u %u %u %d\n", error, s.serviceType, s.currentState,
                s.controlsAccepted, s.win32ExitCode, s.serviceSpecificExitCode, s.checkPoint, s.waitHint,
                static_cast<int>(s.processId));
  return line;
}

bool OServiceFolder::parseAnswer(const std::string& line, uint32_t* error, OServiceStatus* s) {
  int pid = 0;
  int n = std::sscanf(line.c_str(), "%u %u %u %u %u %u %u %u %d", error, &s->serviceType, &s->currentState,
                      &s->controlsAccepted, &s->win32ExitCode, &s->serviceSpecificExitCode, &s->checkPoint,
                      &s->waitHint, &pid);
  s->processId = pid;
  // All nine fields must parse. Text after the pid is ignored.
  return n == 9;
}

bool OServiceFolder::readLine(int fd, int64_t timeoutMs, std::string* line) {
  line->clear();
  int64_t deadline = nowMs() + timeoutMs;
  // At most 256 bytes are read before giving up, so a peer that never sends a newline cannot grow
  // the line without bound.
  while (line->size() < 256) {
    int64_t left = deadline - nowMs();
    if (left <= 0) return false;
    struct pollfd p {
      fd, POLLIN, 0
    };
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char c;
    // One byte per read, so nothing past the newline is taken from the descriptor.
    ssize_t n = ::read(fd, &c, 1);
    // Interrupted polls and reads retry against the same deadline, so signals never lengthen the
    // wait.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

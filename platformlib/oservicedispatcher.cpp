/*
 * Runs the single service this process hosts. run admits only a process that the manager started
 * under this service name, with a token that matches the folder's start record. It then takes the
 * liveness lock, listens on the control socket, starts the service's main on its own thread, and
 * loops on poll over the control socket, the stop-signal descriptor and an eventfd. The main calls
 * registerControlHandler to receive controls and setStatus to publish its state, which wakes the
 * loop. All of this state lives in one OServiceStatusHandle guarded by its mutex.
 */
#include "platformlib/oservicedispatcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "platformlib/oservicefolder.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/ostopsignals.h"
#include "platformlib/othread.h"

using E = OServiceError;
using S = OServiceStatus;

// The one service this process runs.
struct OServiceStatusHandle {
  // Guards every field below. deliver copies the handler out under it and calls it after the lock
  // is released.
  std::mutex lock;
  bool active = false;
  // Set once SERVICE_STOPPED is reported, or once main ends without a handler. From then on
  // setStatus and registerControlHandler refuse, and the loop ends.
  bool stopped = false;
  OString name;
  std::unique_ptr<OServiceFolder> folder;
  OServiceControlHandler handler = nullptr;
  OServiceStatus status;
  // The eventfd that wakes the loop; -1 before run sets it and after run closes it, and
  // wakeDispatcher skips a negative value.
  int wake = -1;
};

namespace {

// The loop serves one connection at a time, so this bounds how long a client that sends nothing
// can hold up every other control and signal.
constexpr int64_t kRequestTimeoutMs = 2000;

// Never freed: the service's threads may still report while the process ends.
OServiceStatusHandle& service() {
  static auto* handle = new OServiceStatusHandle;
  return *handle;
}

void wakeDispatcher(int fd) {
  uint64_t one = 1;
  // Adds 1 to the eventfd counter, which makes poll report it readable. The descriptor is
  // nonblocking, so this never stalls the caller.
  if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

class ServiceMainThread : public OThread {
 public:
  ServiceMainThread(OServiceMainFunction main, std::vector<OString> arguments, int wake)
      : OThread(OString(u"ServiceMain"), 0), main_(main), arguments_(std::move(arguments)), wake_(wake) {}
  // Set before the dispatcher is woken (isFinished() turns true only later).
  bool hasEnded() const { return ended_.load(); }
  void markEnded() { ended_.store(true); }

 protected:
  int32_t run() override {
    std::vector<const OString*> argv;
    // The pointers refer into arguments_, which lives as long as the thread object, so they stay
    // valid for the whole call.
    for (const OString& a : arguments_) argv.push_back(&a);
    main_(static_cast<uint32_t>(argv.size()), argv.data());
    ended();
    return 0;
  }
  // A crash in main marks the end as well, so the loop stops with ERROR_PROCESS_ABORTED.
  void internallyHandleCrash() override { ended(); }

 private:
  void ended() {
    ended_.store(true);
    wakeDispatcher(wake_);
  }

  OServiceMainFunction main_;
  std::vector<OString> arguments_;
  int wake_;
  std::atomic<bool> ended_{false};
};

// 0 when the handler may get the control now, else the manager's refusal.
uint32_t refusal(OServiceStatusHandle& d, uint32_t control) {
  // The checks run in order: no handler, then the state (stopped or pending), then the accept bit
  // for the control. For example, STOP while controlsAccepted lacks SERVICE_ACCEPT_STOP gives
  // ERROR_INVALID_SERVICE_CONTROL, and INTERROGATE passes in any running state.
  if (d.handler == nullptr) return E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  switch (d.status.currentState) {
    case S::SERVICE_STOPPED: return E::ERROR_SERVICE_NOT_ACTIVE;
    case S::SERVICE_START_PENDING:
    case S::SERVICE_STOP_PENDING: return E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    default: break;
  }
  uint32_t needed = 0;
  switch (control) {
    case S::SERVICE_CONTROL_INTERROGATE: return 0;
    case S::SERVICE_CONTROL_STOP: needed = S::SERVICE_ACCEPT_STOP; break;
    case S::SERVICE_CONTROL_PAUSE:
    case S::SERVICE_CONTROL_CONTINUE: needed = S::SERVICE_ACCEPT_PAUSE_CONTINUE; break;
    case S::SERVICE_CONTROL_SHUTDOWN: needed = S::SERVICE_ACCEPT_SHUTDOWN; break;
    default: return E::ERROR_INVALID_SERVICE_CONTROL;
  }
  return (d.status.controlsAccepted & needed) != 0 ? 0 : E::ERROR_INVALID_SERVICE_CONTROL;
}

// Runs the handler on this thread when the service takes the control now.
uint32_t deliver(OServiceStatusHandle& d, uint32_t control) {
  OServiceControlHandler handler;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    if (uint32_t error = refusal(d, control)) return error;
    handler = d.handler;
  }
  // The lock is not held here, so the handler may call setStatus, which takes the lock, without
  // deadlocking.
  handler(control);
  return 0;
}

bool isPermittedPeer(int fd) {
  struct ucred peer {};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  // SO_PEERCRED gives the uid of the connecting process, and only root or this process's effective
  // uid may send controls.
  return peer.uid == 0 || peer.uid == geteuid();
}

void answerControl(OServiceStatusHandle& d, int connection) {
  std::string request;
  uint32_t error = E::ERROR_ACCESS_DENIED;
  if (isPermittedPeer(connection)) {
    // A client that sends no line in time gets no answer, and run then closes the connection.
    if (!OServiceFolder::readLine(connection, kRequestTimeoutMs, &request)) return;
    char* end = nullptr;
    unsigned long control = std::strtoul(request.c_str(), &end, 10);
    // The whole request must be decimal digits with nothing after them, so "5x" and "" are both
    // refused.
    bool wellFormed = !request.empty() && end != nullptr && *end == '\0' && control <= S::SERVICE_CONTROL_SHUTDOWN;
    error = wellFormed ? deliver(d, static_cast<uint32_t>(control)) : E::ERROR_INVALID_SERVICE_CONTROL;
  }
  OServiceStatus status;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // The status is copied after delivery, so the answer shows any state the handler has just set.
    status = d.status;
  }
  std::string answer = OServiceFolder::formatAnswer(error, status);
  (void)!send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace

uint32_t OServiceDispatcher::run(const OString* serviceName, OServiceMainFunction serviceMain) {
  OServiceStatusHandle& d = service();
  const char* startedAs = std::getenv(OServiceManager::ENV_SERVICE_NAME);
  const char* token = std::getenv(OServiceManager::ENV_SERVICE_TOKEN);
  OString started(startedAs != nullptr ? startedAs : "");
  auto folder = OServiceFolder::forName(serviceName);
  OServiceFolder::StartRecord record;
  // Only the process of the latest start: a child that inherited the marker is not the service.
  if (serviceMain == nullptr || !folder || token == nullptr || !started.equalsIgnoreCase(serviceName) ||
      !folder->hasConfig() || !folder->readStart(&record) || record.token != token) {
    return E::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // A second run in the same process is refused while the first is active.
    if (d.active) return E::ERROR_SERVICE_ALREADY_RUNNING;
  }
  // Before anyone can see the process as the service: a stop signal must never find the default action.
  OStopSignals::install();
  // Held until the process ends, closed by nothing: that is how others see it live.
  if (folder->takeLivenessLock() < 0) return E::ERROR_SERVICE_ALREADY_RUNNING;

  int listening = folder->listenForControls();
  if (listening < 0) {
    OLOG_FAILURE_AT(nullptr, "OServiceDispatcher::run", "Control socket failed [%d]", errno);
    return E::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  }
  // If eventfd fails, wake is -1. wakeDispatcher then skips it, and poll ignores the negative
  // entry.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = true;
    d.stopped = false;
    d.name = *serviceName;
    d.handler = nullptr;
    d.status = OServiceStatus();
    d.status.currentState = S::SERVICE_START_PENDING;
    d.status.processId = getpid();
    d.wake = wake;
    // The START_PENDING status is written before folder is moved into the shared handle.
    folder->writeStatus(d.status);
    d.folder = std::move(folder);
  }

  std::vector<OString> arguments{*serviceName};
  for (const std::string& a : record.arguments) arguments.emplace_back(std::string_view{a});
  // Released so that run owns the thread object itself. It is deleted only after main has ended.
  auto* mainThread = OThread::make<ServiceMainThread>(serviceMain, std::move(arguments), wake).release();
  if (!mainThread->start()) mainThread->markEnded();  // never ran: the service stops as if its main had ended

  uint32_t result = 0;
  uint32_t signalled = 0;  // a stop signal that came while the service could not take it yet
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(d.lock);
      if (d.stopped) break;
      // Main ended without ever registering a handler, so nothing can report a stop. The service
      // is marked aborted. With a handler registered, the loop instead waits for setStatus to
      // report SERVICE_STOPPED.
      if (d.handler == nullptr && mainThread->hasEnded()) {
        d.status.currentState = S::SERVICE_STOPPED;
        d.status.win32ExitCode = E::ERROR_PROCESS_ABORTED;
        d.folder->writeStatus(d.status);
        d.stopped = true;
        result = E::ERROR_PROCESS_ABORTED;
        break;
      }
    }
    // A held signal is tried again on each pass and dropped once any answer other than "cannot
    // accept now" comes back. setStatus wakes the loop, so leaving START_PENDING brings a retry.
    if (signalled != 0 && deliver(d, signalled) != E::ERROR_SERVICE_CANNOT_ACCEPT_CTRL) {
      signalled = 0;
      continue;
    }
    struct pollfd fds[3] = {{listening, POLLIN, 0}, {OStopSignals::descriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
    int rc = poll(fds, 3, -1);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (fds[2].revents != 0) {
      uint64_t count;
      (void)!::read(wake, &count, sizeof count);
    }
    if (fds[1].revents != 0) {
      int sig = OStopSignals::wait(0);
      // SIGPWR becomes a shutdown control and any other stop signal becomes a stop control, while
      // a result of 0 leaves signalled unchanged.
      if (sig != 0) signalled = sig == SIGPWR ? S::SERVICE_CONTROL_SHUTDOWN : S::SERVICE_CONTROL_STOP;
    }
    if (fds[0].revents != 0) {
      int connection = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection >= 0) {
        answerControl(d, connection);
        ::close(connection);
      }
    }
  }

  ::close(listening);
  std::unique_ptr<OServiceFolder> done;
  {
    std::lock_guard<std::mutex> guard(d.lock);
    // From here on setStatus returns false and registerControlHandler fails.
    d.active = false;
    d.handler = nullptr;
    done = std::move(d.folder);
  }
  ::unlink(done->file("control.sock").c_str());
  if (done->isMarkedForDelete()) done->remove();
  // A main that still runs ends with the process, as it would after the system's dispatcher returned.
  if (mainThread->hasEnded()) {
    delete mainThread;
    std::lock_guard<std::mutex> guard(d.lock);
    d.wake = -1;
    ::close(wake);
  }
  return result;
}

OServiceStatusHandle* OServiceDispatcher::registerControlHandler(const OString* serviceName,
                                                                 OServiceControlHandler handler, uint32_t* error) {
  OServiceStatusHandle& d = service();
  std::lock_guard<std::mutex> guard(d.lock);
  uint32_t code = 0;
  // An inactive or stopped service fails first. A name that differs other than by case then gives
  // ERROR_SERVICE_DOES_NOT_EXIST.
  if (!d.active || d.stopped) code = E::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
  else if (serviceName == nullptr || !d.name.equalsIgnoreCase(serviceName)) code = E::ERROR_SERVICE_DOES_NOT_EXIST;
  if (error != nullptr) *error = code;
  if (code != 0) return nullptr;
  // A later call replaces the handler, and from then on refusal passes controls on to it.
  d.handler = handler;
  return &d;
}

bool OServiceDispatcher::setStatus(OServiceStatusHandle* handle, const OServiceStatus& status) {
  OServiceStatusHandle& d = service();
  std::lock_guard<std::mutex> guard(d.lock);
  // Only the handle that registerControlHandler returned is accepted, and only while the service
  // runs.
  if (handle != &d || !d.active || d.stopped) return false;
  d.status = status;
  // processId is always this process, whatever the caller passed.
  d.status.processId = getpid();
  bool written = d.folder->writeStatus(d.status);
  // stopped is set even when the write failed, and the wake below lets the loop see it and end.
  if (status.currentState == S::SERVICE_STOPPED) d.stopped = true;
  wakeDispatcher(d.wake);
  return written;
}

#include "platformlib/othread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/ofaultguard.h"
#include "platformlib/oplatformpaths.h"

struct OThread::Start {
  OThread* thread;
  std::shared_ptr<Control> control;
};

OThread::OThread(const OString& name, int priority) : name_(name), priority_(priority) {}

OThread::~OThread() { finish(); }

void OThread::finish() {
  if (!created_ || joined_) return;
  if (!awaitStop()) {
    OLOG_FAILURE_AT(nullptr, "OThread::finish", "Thread(%s) did not stop within its bound; waiting for its end",
                    &name_);
  }
  join();
}

namespace {

// Starts that fail on cue, by thread name (count < 0: all of them).
struct StartFailures {
  std::mutex lock;
  std::map<std::string, int> byName;
  bool readEnvironment = false;
};

StartFailures& startFailures() {
  static auto* failures = new StartFailures;  // ends with the process
  return *failures;
}

bool failsOnCue(const std::string& name) {
  StartFailures& failures = startFailures();
  std::lock_guard<std::mutex> guard(failures.lock);
  if (!failures.readEnvironment) {
    failures.readEnvironment = true;
    const char* cue = OPlatformPaths::isTestRoot() ? std::getenv("TOV_TEST_THREAD_FAILURES") : nullptr;
    std::string text = cue != nullptr ? cue : "";
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(',', at);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(at, end - at);
      size_t eq = item.rfind('=');
      if (eq != std::string::npos) failures.byName[item.substr(0, eq)] = std::atoi(item.c_str() + eq + 1);
      at = end + 1;
    }
  }
  auto it = failures.byName.find(name);
  if (it == failures.byName.end() || it->second == 0) return false;
  if (it->second > 0) --it->second;
  return true;
}

}  // namespace

void OThread::failStarts(const OString& name, int count) {
  failsOnCue(std::string());  // the environment is read first, so a test's own cue wins
  StartFailures& failures = startFailures();
  std::lock_guard<std::mutex> guard(failures.lock);
  failures.byName[name.narrow()] = count;
}

OStatus OThread::start() {
  if (started_.exchange(true)) return startStatus_;
  std::string name = name_.narrow();
  if (!owned_) {
    // Its members would go before the worker is stopped: such an object never runs.
    OLOG_FAILURE_AT(nullptr, "OThread::start", "Thread(%s) was not made through OThread::make; not started", &name_);
    startStatus_ = OStatus::fromErrno(EINVAL, "start thread " + name);
    return startStatus_;
  }
  // 1 MiB, the stack a thread gets by default on the system this was designed for;
  // small enough for the C library to reuse the stacks of ended threads.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  auto* start = new Start{this, control_};
  int err = failsOnCue(name) ? EAGAIN : pthread_create(&handle_, &attr, &OThread::threadProc, start);
  pthread_attr_destroy(&attr);
  created_ = err == 0;
  if (!created_) {
    // Nothing runs; the other operations return at once.
    delete start;
    startStatus_ = OStatus::fromErrno(err, "start thread " + name);
    std::string cause = startStatus_.message();
    OLOG_FAILURE_AT(nullptr, "OThread::start", "Thread(%s) could not be started: %s", &name_, cause.c_str());
  }
  return startStatus_;
}

void* OThread::threadProc(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  OThread* thread = start->thread;
  Control& control = *start->control;
  int priority = thread->priority_;
  if (priority == THREAD_PRIORITY_TIME_CRITICAL) {
    // Reset on fork: a child of this thread starts at the normal class.
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_RR);
    if (sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) {
      priority = 0;
    } else {
      priority = THREAD_PRIORITY_ABOVE_NORMAL;
    }
  }
  const id_t self = static_cast<id_t>(syscall(SYS_gettid));
  if (priority != 0) {
    // Windows' priorities map to a niceness for this thread only: the lowest to
    // a high one; one above normal to a low one where the account may take it
    // (root), else the thread stays at normal.
    setpriority(PRIO_PROCESS, self, -priority * 5);
  } else {
    // A thread inherits its starter's niceness: a normal one started by a low one is set back to the
    // process's (the main thread's), where the account may (root).
    int process = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
    if (getpriority(PRIO_PROCESS, self) > process) setpriority(PRIO_PROCESS, self, process);
  }
  std::string name = thread->name_.narrow();
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  int32_t code = OThread::STILL_ACTIVE;
  struct Call {
    OThread* thread;
    int32_t* code;
  } call{thread, &code};
  bool clean = OFaultGuard::guard(
      name.c_str(), [](void* arg) {
        auto* c = static_cast<Call*>(arg);
        *c->code = c->thread->run();
      },
      &call);
  if (!clean) {
    thread->internallyHandleCrash();
    code = EXIT_CRASHED;
  }
  // One alternate stack per thread that ends: a server thread per connection must not leak them.
  OFaultGuard::releaseThread();
  // From here on only control: the object may be gone.
  OThread* orphan;
  {
    std::lock_guard<std::mutex> guard(control.lock);
    control.exitCode.store(code);
    control.finished = true;
    orphan = control.orphan;
  }
  control.cond.notify_all();
  if (control.endWaiter) control.endWaiter->wake();
  if (control.onEnd) control.onEnd();
  delete orphan;
  return nullptr;
}

void OThread::requestStop() {
  {
    std::lock_guard<std::mutex> guard(control_->lock);
    stopRequested_.store(true);
  }
  control_->cond.notify_all();
  wakeForStop();
}

void OThread::Control::wake() {
  {
    std::lock_guard<std::mutex> guard(lock);
    woken = true;
  }
  cond.notify_all();
}

void OThread::wake() { control_->wake(); }

std::function<void()> OThread::waker() {
  std::shared_ptr<Control> control = control_;
  return [control] { control->wake(); };
}

void OThread::wakeOnEnd(OThread* waiter) {
  if (!started_.load()) control_->endWaiter = waiter != nullptr ? waiter->control_ : nullptr;
}

void OThread::callOnEnd(std::function<void()> call) {
  if (!started_.load()) control_->onEnd = std::move(call);
}

bool OThread::waitFor(int64_t ms) {
  Control& control = *control_;
  std::unique_lock<std::mutex> lock(control.lock);
  bool early = control.cond.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                     [&] { return stopRequested_.load() || control.woken; });
  control.woken = false;
  return early;
}

bool OThread::pauseUnlessStopped(int64_t ms) {
  if (isStopRequested()) return false;
  waitFor(ms);
  return !isStopRequested();
}

bool OThread::isFinished() const {
  if (!created_) return false;
  std::lock_guard<std::mutex> guard(control_->lock);
  return control_->finished;
}

bool OThread::waitForEnd(int64_t ms) {
  std::unique_lock<std::mutex> lock(control_->lock);
  return control_->cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return control_->finished; });
}

bool OThread::awaitStop() {
  requestStop();
  // Up to 100 polls of 100 ms, woken as soon as the worker ends; once only:
  // a worker that let the bound pass is not waited for again.
  if (waitForEnd(stopTimedOut_ ? 0 : kStopBoundMs)) return true;
  stopTimedOut_ = true;
  return false;
}

void OThread::stop() {
  if (created_ && awaitStop()) join();
}

void OThread::stopAndDelete(OThread* thread) {
  if (thread == nullptr) return;
  thread->stop();
  if (thread->created_ && !thread->joined_) {
    Control& control = *thread->control_;
    std::lock_guard<std::mutex> guard(control.lock);
    if (!control.finished) {
      OLOG_FAILURE_AT(nullptr, "OThread::stopAndDelete", "Thread(%s) did not stop; it is deleted when it ends",
                      &thread->name_);
      pthread_detach(thread->handle_);
      thread->joined_ = true;
      control.orphan = thread;
      return;
    }
  }
  delete thread;
}

void OThread::join() {
  if (!created_ || joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}

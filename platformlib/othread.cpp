#include "platformlib/othread.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

#include "platformlib/ofaultguard.h"

OThread::OThread(const OString& name, int priority) : name_(name), priority_(priority) {}

OThread::~OThread() {
  // The worker uses this object: never leave it running past its owner.
  if (created_ && !joined_) {
    requestStop();
    pthread_join(handle_, nullptr);
  }
}

void OThread::start() {
  if (started_.exchange(true)) return;
  // A failed create leaves nothing running; the other operations then return at once.
  // 1 MiB, the stack a thread gets by default on the system this was designed for;
  // small enough for the C library to reuse the stacks of ended threads.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  created_ = pthread_create(&handle_, &attr, &OThread::threadProc, this) == 0;
  pthread_attr_destroy(&attr);
}

void* OThread::threadProc(void* self) {
  auto* thread = static_cast<OThread*>(self);
  if (thread == nullptr) return nullptr;
  if (thread->priority_ < 0) {
    // Windows' lowest priority maps to a high niceness for this thread only.
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), -thread->priority_ * 5);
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
  {
    std::lock_guard<std::mutex> guard(thread->waitLock_);
    thread->exitCode_.store(code);
    thread->finished_ = true;
  }
  thread->waitCond_.notify_all();
  if (OThread* waiter = thread->endWaiter_.load()) waiter->wake();
  return nullptr;
}

void OThread::requestStop() {
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    stopRequested_.store(true);
  }
  waitCond_.notify_all();
}

void OThread::wake() {
  {
    std::lock_guard<std::mutex> guard(waitLock_);
    woken_ = true;
  }
  waitCond_.notify_all();
}

bool OThread::waitFor(int64_t ms) {
  std::unique_lock<std::mutex> lock(waitLock_);
  bool early = waitCond_.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms),
                                  [this] { return stopRequested_.load() || woken_; });
  woken_ = false;
  return early;
}

bool OThread::isFinished() const {
  if (!created_) return false;
  std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(waitLock_));
  return finished_;
}

void OThread::stop() {
  if (!created_) return;
  requestStop();
  // Up to 100 polls of 100 ms, woken as soon as the worker ends.
  std::unique_lock<std::mutex> lock(waitLock_);
  waitCond_.wait_for(lock, std::chrono::milliseconds(100 * 100), [this] { return finished_; });
  bool done = finished_;
  lock.unlock();
  if (done) join();
}

void OThread::join() {
  if (!created_ || joined_) return;
  pthread_join(handle_, nullptr);
  joined_ = true;
}

// OThread: base of every worker thread. A crash inside run() is written as a
// crash report, internallyHandleCrash() runs on the same thread, and the
// thread ends while the process lives on. Stopping is cooperative: stop()
// sets the flag, wakes the worker's waits and waits within a bound. A worker
// is never killed, and its object is never freed while it runs: an owner that
// must not wait longer than a stop hands the object to its worker with
// stopAndDelete(); otherwise destroying the object waits for the end.
//
// Threads are made with OThread::make (or held as OOwnedThread<T>): the
// object's outermost destructor stops and joins the worker before any member
// of the subclass goes, so no subclass has to remember to. start() refuses a
// thread made any other way.
#ifndef TOV_PLATFORMLIB_OTHREAD_H
#define TOV_PLATFORMLIB_OTHREAD_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "corelib/ostring.h"
#include "platformlib/ostatus.h"

template <class T>
class OOwnedThread;

class OThread {
 public:
  static constexpr int THREAD_PRIORITY_LOWEST = -2;
  // The process's own niceness, also for a thread started by a lower one.
  static constexpr int THREAD_PRIORITY_NORMAL = 0;
  static constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
  // The lowest real-time priority (round robin) where the account may take it
  // (root), else as above normal. Nothing the thread starts inherits it. A
  // thread that has it must pause on its own now and then: normal threads
  // queued on its processor wait while it runs.
  static constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
  static constexpr int32_t STILL_ACTIVE = 259;
  static constexpr int32_t EXIT_CRASHED = -2;
  static constexpr size_t kStackSize = 1 << 20;

  explicit OThread(const OString& name, int priority = THREAD_PRIORITY_LOWEST);
  virtual ~OThread();
  OThread(const OThread&) = delete;
  OThread& operator=(const OThread&) = delete;

  // A thread of type T whose worker ends before any of T's members go.
  template <class T, class... Args>
  static std::unique_ptr<T> make(Args&&... args) {
    return std::make_unique<OOwnedThread<T>>(std::forward<Args>(args)...);
  }
  template <class T, class... Args>
  static std::shared_ptr<T> makeShared(Args&&... args) {
    return std::make_shared<OOwnedThread<T>>(std::forward<Args>(args)...);
  }

  // Starts the thread once and answers whether it runs; later calls start
  // nothing and answer the same. A failure names the cause (EAGAIN when the
  // system has no thread to give); nothing of the thread runs then, and
  // isFinished() stays false.
  [[nodiscard]] OStatus start();
  // Whether start() made a thread that runs or ran.
  bool isCreated() const { return created_; }
  static constexpr int64_t kStopBoundMs = 100 * 100;

  // For tests, which drive the system when it has no threads to give: the next
  // count starts of threads of that name fail with EAGAIN (count < 0: every
  // start; 0: none again). The started programs read the same from
  // TOV_TEST_THREAD_FAILURES ("name=count,name=count") on a test root only.
  static void failStarts(const OString& name, int count);
  // Sets the stop flag, wakes waitFor()/sleeps and waits up to about 10 s
  // (100 polls of 100 ms) for run() to return; after one wait that ran out,
  // later stops do not wait again. Never kills the thread.
  void stop();
  // Stops the thread and deletes it; when it has not ended within the stop
  // bound it is deleted by its own worker once run() returns, so the caller
  // never waits longer than a stop and the worker never runs on freed memory.
  static void stopAndDelete(OThread* thread);
  template <class T>
  static void stopAndDelete(std::unique_ptr<T>& thread) {
    stopAndDelete(static_cast<OThread*>(thread.release()));
  }
  // Stop flag and wake only; returns at once.
  void requestStop();
  // Stops the thread and waits for run() to return, past the stop bound too
  // (with a line that says so): what the worker reads must not go under it.
  // The outermost destructor does this.
  void finish();
  bool isFinished() const;
  void join();
  // The exit code: run()'s result, EXIT_CRASHED after a crash, STILL_ACTIVE while running.
  int32_t exitCode() const { return control_->exitCode.load(); }
  bool isStopRequested() const { return stopRequested_.load(); }
  const OString& name() const { return name_; }

  // For code running on the worker: sleeps up to ms, returns early (true) when
  // a stop was requested or wake() was called.
  bool waitFor(int64_t ms);
  // For code running on the worker: a wait of up to ms that a stop or a wake
  // ends sooner; false once a stop was requested (an ODescriptorWait pause).
  bool pauseUnlessStopped(int64_t ms);
  // Wakes a waitFor() without asking to stop.
  void wake();
  // What wakes this thread's waitFor() from elsewhere; safe to call after this object is gone.
  std::function<void()> waker();
  // Before the start: waiter's waits are woken when run() has returned, so an
  // owner that waits for this thread's outcome sees it at once. The wake goes
  // through what the waiter's worker shares, so the waiter may be gone by then.
  void wakeOnEnd(OThread* waiter);
  // Before the start: call runs on the worker once run() has returned, after the waiter's wake, for owners
  // that are no thread (several waiters of one download). What it uses must outlive the worker.
  void callOnEnd(std::function<void()> call);

 protected:
  virtual int32_t run() = 0;
  virtual void internallyHandleCrash() = 0;
  // Wakes a wait of the worker that the stop flag's own wake does not reach
  // (a poll on something else); called by every stop request.
  virtual void wakeForStop() {}

  std::atomic<bool> stopRequested_{false};

 private:
  // What the worker still touches after run() has returned. Shared with the
  // worker, so it outlives an object deleted while its thread still runs.
  struct Control {
    std::mutex lock;
    std::condition_variable cond;
    bool woken = false;
    bool finished = false;
    OThread* orphan = nullptr;  // deleted by the worker when run() returns
    std::atomic<int32_t> exitCode{STILL_ACTIVE};
    std::shared_ptr<Control> endWaiter;  // set before the start, read by the worker at its end
    std::function<void()> onEnd;         // likewise

    void wake();
  };
  struct Start;
  template <class>
  friend class OOwnedThread;

  static void* threadProc(void* start);
  // Waits up to ms for run() to return; true when it has.
  bool waitForEnd(int64_t ms);
  // The stop flag and the bounded wait of stop(); true when run() has returned.
  bool awaitStop();

  OString name_;
  int priority_;
  std::atomic<bool> started_{false};
  bool created_ = false;
  bool joined_ = false;  // joined, or detached: nobody joins it any more
  bool stopTimedOut_ = false;
  bool owned_ = false;  // made as OOwnedThread: finished before its members go
  OStatus startStatus_;
  pthread_t handle_{};
  std::shared_ptr<Control> control_ = std::make_shared<Control>();
};

// T as it is made and held: its destructor runs first, so it stops and joins
// the worker while all of T is still there.
template <class T>
class OOwnedThread final : public T {
 public:
  template <class... Args>
  explicit OOwnedThread(Args&&... args) : T(std::forward<Args>(args)...) {
    static_cast<OThread*>(this)->owned_ = true;
  }
  ~OOwnedThread() override { static_cast<OThread*>(this)->finish(); }
};

#endif  // TOV_PLATFORMLIB_OTHREAD_H

// OThread: base of every worker thread. A crash inside run() is written as a
// crash report, internallyHandleCrash() runs on the same thread, and the
// thread ends while the process lives on. Stopping is cooperative: stop()
// sets the flag, wakes the worker's waits and waits within a bound.
#ifndef TOV_PLATFORMLIB_OTHREAD_H
#define TOV_PLATFORMLIB_OTHREAD_H

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "corelib/ostring.h"

class OThread {
 public:
  static constexpr int THREAD_PRIORITY_LOWEST = -2;
  static constexpr int32_t STILL_ACTIVE = 259;
  static constexpr int32_t EXIT_CRASHED = -2;
  static constexpr size_t kStackSize = 1 << 20;

  explicit OThread(const OString& name, int priority = THREAD_PRIORITY_LOWEST);
  virtual ~OThread();
  OThread(const OThread&) = delete;
  OThread& operator=(const OThread&) = delete;

  // Starts the thread once; later calls do nothing.
  void start();
  // Sets the stop flag, wakes waitFor()/sleeps and waits up to about 10 s
  // (100 polls of 100 ms) for run() to return. Never kills the thread.
  void stop();
  // Stop flag and wake only; returns at once.
  void requestStop();
  bool isFinished() const;
  void join();
  // The exit code: run()'s result, EXIT_CRASHED after a crash, STILL_ACTIVE while running.
  int32_t exitCode() const { return exitCode_.load(); }
  bool isStopRequested() const { return stopRequested_.load(); }
  const OString& name() const { return name_; }

  // For code running on the worker: sleeps up to ms, returns early (true) when
  // a stop was requested or wake() was called.
  bool waitFor(int64_t ms);
  // Wakes a waitFor() without asking to stop.
  void wake();
  // Before the start: waiter->wake() when run() has returned, so an owner
  // that waits for this thread's outcome sees it at once. The waiter must
  // outlive this thread's run.
  void wakeOnEnd(OThread* waiter) { endWaiter_.store(waiter); }

 protected:
  virtual int32_t run() = 0;
  virtual void internallyHandleCrash() = 0;

  std::atomic<bool> stopRequested_{false};

 private:
  static void* threadProc(void* self);

  OString name_;
  int priority_;
  std::atomic<bool> started_{false};
  bool created_ = false;
  bool joined_ = false;
  pthread_t handle_{};
  std::atomic<int32_t> exitCode_{STILL_ACTIVE};
  std::atomic<OThread*> endWaiter_{nullptr};
  std::mutex waitLock_;
  std::condition_variable waitCond_;
  bool woken_ = false;
  bool finished_ = false;
};

#endif  // TOV_PLATFORMLIB_OTHREAD_H

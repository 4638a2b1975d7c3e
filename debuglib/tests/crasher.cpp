// A program that crashes on request, for crash-report tests.
//   crasher thread-segv|thread-divide|thread-throw|threads-segv|main-segv|terminate|alloc LOGFOLDER
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "debuglib/osystemreport.h"
#include "platformlib/othread.h"
#include "platformlib/tests/faults.h"

namespace {

// Faults inside run() the way its mode asks; handled records whether the thread layer called
// internallyHandleCrash, and main reads it after join.
class CrashingThread : public OThread {
 public:
  explicit CrashingThread(const std::string& mode, std::atomic<int>* waiting = nullptr)
      : OThread(OString("OverviewThread")), mode_(mode), waiting_(waiting) {}
  bool handled = false;

 protected:
  int32_t run() override {
    if (waiting_ != nullptr) {
      // Every thread faults at the same moment.
      waiting_->fetch_sub(1);
      // Busy-wait with no sleep so the faults follow one another as closely as possible; a thread
      // that never starts leaves the others spinning for good.
      while (waiting_->load() > 0) {
      }
    }
    if (mode_ == "thread-divide") return faults::divideByZero();
    if (mode_ == "thread-throw") throw std::runtime_error("nobody catches this");
    // Any other mode, threads-segv included, reads through a null pointer.
    return faults::readNull();
  }
  void internallyHandleCrash() override { handled = true; }

 private:
  std::string mode_;
  std::atomic<int>* waiting_;
};

}  // namespace

// argv[1] is the mode, argv[2] the log folder; too few arguments return 2, an unknown mode returns
// 3, a succeeding huge allocation returns 4.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  OString folder(argv[2]);
  OLogger::initialise(&folder, true);
  std::string mode = argv[1];
  if (mode == "threads-segv") {
    constexpr int kThreads = 8;
    std::atomic<int> waiting{kThreads};
    std::vector<std::unique_ptr<CrashingThread>> threads;
    for (int i = 0; i < kThreads; ++i) threads.push_back(OThread::make<CrashingThread>(mode, &waiting));
    for (auto& t : threads) (void)t->start();
    int handled = 0;
    for (auto& t : threads) {
      t->join();
      // Counts threads whose fault the thread layer handled; the printed total is what the test
      // reads.
      handled += t->handled ? 1 : 0;
    }
    std::printf("handled=%d\n", handled);
    OLogger::shutdown();
    return 0;
  }
  if (mode.rfind("thread-", 0) == 0) {
    // No process handlers: the thread layer must report on its own.
    OOwnedThread<CrashingThread> t(mode);
    (void)t.start();
    t.join();
    std::printf("handled=%d exit=%d\n", t.handled ? 1 : 0, t.exitCode());
    OLogger::shutdown();
    return 0;
  }
  // Reached only by the process-level modes, since both thread branches have returned.
  OSystemReport::installHandlers();
  if (mode == "main-segv") return faults::readNull();
  if (mode == "terminate") throw std::runtime_error("nobody catches this");
  if (mode == "alloc") {
    // volatile keeps the compiler from folding or dropping a request of 2^62+12345 bytes, which
    // cannot be met, so new fails into the report's new handler, which exits with 255.
    volatile size_t huge = (size_t(1) << 62) + 12345;
    char* bytes = new char[huge];
    bytes[0] = 1;
    std::printf("%p\n", static_cast<void*>(bytes));  // used, so the allocation is made
    return 4;
  }
  return 3;
}

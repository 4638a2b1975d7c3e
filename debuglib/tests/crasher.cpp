// A program that crashes on request, for crash-report tests.
//   crasher thread-segv|thread-divide|thread-throw|main-segv|terminate LOGFOLDER
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "corelib/ologger.h"
#include "debuglib/osystemreport.h"
#include "platformlib/othread.h"
#include "platformlib/tests/faults.h"

namespace {

class CrashingThread : public OThread {
 public:
  explicit CrashingThread(const std::string& mode) : OThread(OString("OverviewThread")), mode_(mode) {}
  bool handled = false;

 protected:
  int32_t run() override {
    if (mode_ == "thread-divide") return faults::divideByZero();
    if (mode_ == "thread-throw") throw std::runtime_error("nobody catches this");
    return faults::readNull();
  }
  void internallyHandleCrash() override { handled = true; }

 private:
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  OString folder(argv[2]);
  OLogger::initialise(&folder, true);
  std::string mode = argv[1];
  if (mode.rfind("thread-", 0) == 0) {
    // No process handlers: the thread layer must report on its own.
    CrashingThread t(mode);
    t.start();
    t.join();
    std::printf("handled=%d exit=%d\n", t.handled ? 1 : 0, t.exitCode());
    OLogger::shutdown();
    return 0;
  }
  OSystemReport::installHandlers();
  if (mode == "main-segv") return faults::readNull();
  if (mode == "terminate") throw std::runtime_error("nobody catches this");
  return 3;
}

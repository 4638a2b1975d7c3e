// A program that crashes on request, for crash-report tests.
//   crasher thread-segv|thread-divide|main-segv|terminate LOGFOLDER
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "corelib/ologger.h"
#include "debuglib/osystemreport.h"
#include "platformlib/othread.h"

namespace {

volatile int gZero = 0;

class CrashingThread : public OThread {
 public:
  explicit CrashingThread(bool divide) : OThread(OString("OverviewThread")), divide_(divide) {}
  bool handled = false;

 protected:
  int32_t run() override {
    if (divide_) return 10 / gZero;
    volatile int* p = nullptr;
    return *p;
  }
  void internallyHandleCrash() override { handled = true; }

 private:
  bool divide_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  OString folder(argv[2]);
  OLogger::initialise(&folder, true);
  std::string mode = argv[1];
  if (mode == "thread-segv" || mode == "thread-divide") {
    // No process handlers: the thread layer must report on its own.
    CrashingThread t(mode == "thread-divide");
    t.start();
    t.join();
    std::printf("handled=%d exit=%d\n", t.handled ? 1 : 0, t.exitCode());
    OLogger::shutdown();
    return 0;
  }
  OSystemReport::installHandlers();
  if (mode == "main-segv") {
    volatile int* p = nullptr;
    return *p;
  }
  if (mode == "terminate") throw std::runtime_error("nobody catches this");
  return 3;
}

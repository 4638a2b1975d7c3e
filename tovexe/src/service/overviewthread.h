// OverviewThread: the heart of a serving process. It brings up the listener,
// the online thread and the upgrade thread, runs a waiting upgrade when the
// game library is idle, and takes the three down again when stopped.
#ifndef TOV_TOVEXE_OVERVIEWTHREAD_H
#define TOV_TOVEXE_OVERVIEWTHREAD_H

#include <memory>

#include "platformlib/othread.h"

class HttpHandler;
namespace Ludor {
class GameLibrary;
}
class OnlineThread;

class OverviewThread : public OThread {
 public:
  explicit OverviewThread(Ludor::GameLibrary* library);
  // The listener's port once run() has bound it; 0 when no port of the list
  // could be bound; -1 before either, and after the listener was taken down.
  int32_t listeningPort() const { return port_.load(); }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  Ludor::GameLibrary* library_;
  std::atomic<int32_t> port_{-1};
};

// False when an overview thread exists already; otherwise starts one serving library.
bool startOverviewThread(Ludor::GameLibrary* library);
// Stops the overview thread and waits for it, then runs the common end of a stop.
// Does nothing without an overview thread.
void stopOverviewThread();
// The process's overview thread, or null.
OverviewThread* overviewThread();

#endif  // TOV_TOVEXE_OVERVIEWTHREAD_H

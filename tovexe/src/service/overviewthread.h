// OverviewThread: the heart of a serving process. It starts the listener
// (bound before the thread starts, so that a start without a port fails at
// once), the online thread and the upgrade thread, runs a waiting upgrade when the
// game library is idle, and takes the three down again when stopped.
#ifndef TOV_TOVEXE_OVERVIEWTHREAD_H
#define TOV_TOVEXE_OVERVIEWTHREAD_H

#include <atomic>
#include <memory>
#include <string>

#include "platformlib/othread.h"

class HttpHandler;
namespace Ludor {
class GameLibrary;
}
class OnlineThread;

class OverviewThread : public OThread {
 public:
  OverviewThread(Ludor::GameLibrary* library, std::unique_ptr<HttpHandler> listener);
  ~OverviewThread() override;
  // The listener's port once run() has started it; -1 before, and after the
  // listener was taken down.
  int32_t listeningPort() const { return port_.load(); }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  Ludor::GameLibrary* library_;
  std::unique_ptr<HttpHandler> listener_;
  std::atomic<int32_t> port_{-1};
};

enum class OverviewStart {
  kStarted,
  kExists,  // an overview thread exists already
  kNoPort,  // no port of the list could be bound: nothing started, the reason logged
  kNoThread,  // its thread could not be started (logged with the cause)
};
// Binds the listener, then starts the overview thread serving library.
OverviewStart startOverviewThread(Ludor::GameLibrary* library);
// The usable ports of the list, "2080,2081,2082".
std::string configuredPorts();
// The code a service's start fails with when it could bind no port of the list (WSAEADDRINUSE).
inline constexpr uint32_t ERROR_NO_PORT = 10048;
// The console's line for a start that could bind no port of the list, without its line end.
std::string noPortText();
// Stops the overview thread and waits for it, then runs the common end of a stop.
// Does nothing without an overview thread.
void stopOverviewThread();
// The process's overview thread, or null.
OverviewThread* overviewThread();

#endif  // TOV_TOVEXE_OVERVIEWTHREAD_H

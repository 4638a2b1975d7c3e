/*
 * Owns the process's single overview thread through gOverview, which startOverviewThread sets
 * under gOverviewLock only after the thread has started and which is never cleared. run moves the
 * listener out of the object and starts it together with the online and upgrade threads. It then
 * wakes once a second to run a pending upgrade, and on stop tears the three down and sets the port
 * to -1.
 */
#include "tovexe/src/service/overviewthread.h"

#include <mutex>
#include <string>

#include "corelib/ologger.h"
#include "platformlib/osystem.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/interface/httphandler.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/service/onlinethread.h"
#include "tovexe/src/process/tovhoststate.h"
#include "tovexe/src/service/upgradethread.h"
#include "tovexe/src/process/watchercontrol.h"

namespace {

// One per process, never freed: handler threads may still ask for it.
std::mutex gOverviewLock;
OverviewThread* gOverview = nullptr;

}  // namespace

OverviewThread::OverviewThread(Ludor::GameLibrary* library, std::unique_ptr<HttpHandler> listener)
    : OThread(OString(u"OverviewThread")), library_(library), listener_(std::move(listener)) {}

OverviewThread::~OverviewThread() = default;

int32_t OverviewThread::run() {
  std::unique_ptr<HttpHandler> listener = std::move(listener_);
  if (listener) {
    OLOG_AT(&LOG_MAIN, "OverviewThread::run", "Listening on port %d", listener->getPort());
    port_.store(listener->getPort());
    // A listener that fails to start leaves port 0, which tells that case apart from -1.
    if (!listener->start()) port_.store(0);
  }
  auto online = OThread::make<OnlineThread>(GlobalConfig::instance().globalPing);
  (void)online->start();  // a failed start is logged; the service serves without it
  auto upgrade = OThread::make<UpgradeThread>(static_cast<int64_t>(OSystem::getLocalFileTime()));
  (void)upgrade->start();
  OLOG_AT(&LOG_MAIN, "OverviewThread::run", "Thread Running");

  while (!isStopRequested()) {
    // A pending upgrade waits while the library is busy; with no library it runs at once.
    if (UpgradeThread::isUpgradePending() && (library_ == nullptr || !library_->isBusy())) upgrade->runUpgrade();
    waitFor(1000);
  }

  OLOG_AT(&LOG_MAIN, "OverviewThread::run", "Thread Ended");
  OThread::stopAndDelete(online);
  OThread::stopAndDelete(listener);
  OThread::stopAndDelete(upgrade);
  port_.store(-1);
  return 0;
}

std::string configuredPorts() {
  std::string ports;
  for (int32_t p : GlobalConfig::instance().ports) {
    // Unusable ports are dropped: with ports 2080 and 2081 both usable the result is "2080,2081",
    // and with none usable it is an empty string.
    if (isUsablePort(p)) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  }
  return ports;
}

std::string noPortText() {
  return "Quarn listens on no port: every port of the list (" + configuredPorts() + ") is taken";
}

OverviewStart startOverviewThread(Ludor::GameLibrary* library) {
  std::lock_guard<std::mutex> guard(gOverviewLock);
  if (gOverview != nullptr) return OverviewStart::kExists;
  std::unique_ptr<HttpHandler> listener = HttpHandler::create(library);
  if (!listener) {
    // A service that nobody can reach is no service: the start fails.
    OLOG_FAILURE_AT(&LOG_MAIN, "startOverviewThread", "Every port of the list (%s) is taken: nothing can be served",
                    configuredPorts().c_str());
    return OverviewStart::kNoPort;
  }
  auto overview = OThread::make<OverviewThread>(library, std::move(listener));
  // On failure the unique pointer destroys the thread along with the listener it holds, and
  // gOverview stays null.
  if (!overview->start()) return OverviewStart::kNoThread;
  gOverview = overview.release();
  return OverviewStart::kStarted;
}

OverviewThread* overviewThread() {
  std::lock_guard<std::mutex> guard(gOverviewLock);
  return gOverview;
}

void stopOverviewThread() {
  // gOverview is not reset here, so a later startOverviewThread still returns kExists.
  OverviewThread* overview = overviewThread();
  if (overview == nullptr) return;
  // Joined when it ends within the stop's bound; a stuck one must not hang the stop.
  overview->stop();
  Tovhost::stopServiceAndRecordShutdown();
}

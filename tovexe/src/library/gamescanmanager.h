// The daily check of installed games: once at the library's start and then
// every period (a day unless the platform settings say otherwise), every
// "ready" or "playing" row of any user and channel is checked against the disk, and a game whose row is incomplete or whose
// install folder or launch command is gone is uninstalled.
#ifndef TOV_TOVEXE_GAMESCANMANAGER_H
#define TOV_TOVEXE_GAMESCANMANAGER_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "platformlib/operiodictimer.h"
#include "platformlib/othread.h"

namespace Ludor {

class GameLibrary;

// Arms the daily timer once the library's start has signalled it, then ends.
class GameScanManager : public OThread {
 public:
  // The period comes from the platform settings, so a test can run passes seconds apart.
  static constexpr const char* kPeriodSetting = "daily_check_period_seconds";
  static constexpr int64_t kDefaultPeriodSeconds = 86400;

  explicit GameScanManager(GameLibrary& library);
  ~GameScanManager() override;

  // The start event; latched, so it may come before the thread waits for it.
  void signalStart();
  // Stops the daily timer and waits for a pass that is running.
  void stopTimer();
  // One pass.
  void runDailyCheck();
  // The settings' period (at least a second), else a day.
  static int64_t periodMs();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  int32_t doRun();

  GameLibrary& library_;
  std::atomic<bool> startEvent_{false};
  std::unique_ptr<OPeriodicTimer> timer_;
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_GAMESCANMANAGER_H

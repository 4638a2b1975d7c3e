// The daily check of installed games: once at the library's start and then
// every period (a day unless the platform settings say otherwise), every "ready" or "playing" row of any user and channel is
// checked against the disk, and a game whose row is incomplete or whose
// install folder or launch command is gone is uninstalled.
#ifndef TOV_TOVEXE_GAMESCANMANAGER_H
#define TOV_TOVEXE_GAMESCANMANAGER_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "platformlib/operiodictimer.h"
#include "platformlib/othread.h"
#include "tovexe/src/process/database.h"

namespace Ludor {

// Arms the daily timer once the library's start has signalled it, then ends.
class GameScanManager : public OThread {
 public:
  // The period comes from the platform settings, so a test can run passes seconds apart.
  static constexpr const char* kPeriodSetting = "daily_check_period_seconds";
  static constexpr int64_t kDefaultPeriodSeconds = 86400;

  GameScanManager();
  ~GameScanManager() override;

  // The start event; latched, so it may come before the thread waits for it.
  void signalStart();
  // Stops the daily timer and waits for a pass that is running.
  void stopTimer();
  // One pass.
  static void runDailyCheck();
  // The settings' period (at least a second), else a day.
  static int64_t periodMs();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  int32_t doRun();

  std::atomic<bool> startEvent_{false};
  std::unique_ptr<OPeriodicTimer> timer_;
};

// Every "ready" or "playing" row, all columns; root "games". Null without a connection.
std::unique_ptr<DatabaseQueryJson> getTovGameListForScan();
void scanForInstalledTovGames();
// False when the install folder or the launch command is not found: the game
// has then been uninstalled, unless its row (rowId) changed since it was read.
// A file that cannot be looked at keeps the game.
bool validateGameFiles(const OString* installFolder, int index, const OString* launchCommand, const OString* game,
                       const OString* user, const OString* channel, int64_t rowId);

}  // namespace Ludor

#endif  // TOV_TOVEXE_GAMESCANMANAGER_H

// UpgradeThread: looks for a newer version of the service once a day, and
// leaves the downloaded installer waiting until the game library is idle.
#ifndef TOV_TOVEXE_UPGRADETHREAD_H
#define TOV_TOVEXE_UPGRADETHREAD_H

#include <atomic>

#include "corelib/ostring.h"
#include "platformlib/othread.h"

inline constexpr OString UPGRADE_VERSION_FILE{u"/prodver.json"};
inline constexpr OString UPGRADE_INSTALLER_FILE{u"/upgrade.exe"};

class UpgradeThread : public OThread {
 public:
  static constexpr int64_t kCheckIntervalSeconds = 86400;

  explicit UpgradeThread(int64_t lastCheck);

  void checkForUpgrade();
  // Runs the waiting installer once, when its signature names the maker.
  void runUpgrade();

  static bool isUpgradePending() { return upgradePending_.load(); }
  static bool hasUpgradeRun() { return upgradeRun_.load(); }
  // Tests start from a clean process state.
  static void resetFlags();

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  // True when the downloaded installer's own version block names the offered
  // version and that version is newer than ours; logs why not otherwise.
  static bool isOfferedInstaller(const OString& installer, const OString& offered, const OString& own);
  enum class Fetch { kNotMade, kComplete, kFailed };
  // Downloads url into path on one stream, waiting interruptibly for the end.
  Fetch download(const OString& url, const OString& path, int64_t* errorCode, std::unique_ptr<OString>* error);

  int64_t lastCheck_;
  static std::atomic<bool> upgradePending_;
  static std::atomic<bool> upgradeRun_;
};

#endif  // TOV_TOVEXE_UPGRADETHREAD_H

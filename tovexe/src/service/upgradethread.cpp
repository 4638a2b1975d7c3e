/*
 * Checks an update endpoint for a newer build and stages its installer for a later launch. The
 * thread runs checkForUpgrade once after a short first wait, then again whenever a day has passed
 * since the last check. Each check wipes the upgrade folder, fetches the version JSON, requires an
 * https installer URL and a newer version, and downloads the installer. It keeps the installer
 * only if its own version block names the offered version. Success sets upgradePending_.
 * runUpgrade, called from elsewhere, launches the installer through a publisher-signature check
 * and sets upgradeRun_, which ends all further checks and launches.
 */
#include "tovexe/src/service/upgradethread.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "corelib/ostringutils.h"
#include "formatlib/ojson.h"
#include "networklib/ofiledownload.h"
#include "platformlib/ofileinputstream.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oprocess.h"
#include "platformlib/osystem.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"

// Process-wide flags shared by every instance. checkForUpgrade sets upgradePending_ and runUpgrade
// clears it; runUpgrade sets upgradeRun_ and nothing but resetFlags clears it.
std::atomic<bool> UpgradeThread::upgradePending_{false};
std::atomic<bool> UpgradeThread::upgradeRun_{false};

namespace {

constexpr OString kVersion{u"version"};
constexpr OString kUrl{u"url"};
constexpr OString kSilent{u"/S"};

// Only differences of this value against lastCheck_ are used, never its absolute meaning.
int64_t now() { return static_cast<int64_t>(OSystem::getLocalFileTime()); }

}  // namespace

// lastCheck_ is taken from the caller, but run overwrites it after its first check.
UpgradeThread::UpgradeThread(int64_t lastCheck) : OThread(OString(u"UpdateThread")), lastCheck_(lastCheck) {}

void UpgradeThread::resetFlags() {
  upgradePending_.store(false);
  upgradeRun_.store(false);
}

int32_t UpgradeThread::run() {
  // A true return from waitFor ends the thread, so a stop during the first wait skips every
  // network call.
  if (waitFor(30)) return 0;
  checkForUpgrade();
  lastCheck_ = now();
  while (!waitFor(1000)) {
    // While an installer waits, no check runs: a new check would wipe the folder and delete the
    // staged installer.
    if (upgradePending_.load()) continue;
    int64_t at = now();
    // For example, lastCheck_ 1000 and at 500 give since -500, which triggers a check; since 90000
    // exceeds 86400 and also triggers one.
    int64_t since = at - lastCheck_;
    // A day has passed, or the clock went back.
    if (since < 0 || since > kCheckIntervalSeconds) {
      checkForUpgrade();
      lastCheck_ = at;
    }
  }
  return 0;
}

UpgradeThread::Fetch UpgradeThread::download(const OString& url, const OString& path, int64_t* errorCode,
                                             std::unique_ptr<OString>* error) {
  // A null transfer is reported as kNotMade, and errorCode and error are left untouched.
  auto transfer = OFileDownload::create(&url, &path, nullptr, 1, 1);
  if (!transfer) return Fetch::kNotMade;
  // The transfer's own time-outs bound this wait; a stop of ours ends it.
  while (!transfer->isFinished()) {
    // Polls for the end; if the thread is asked to stop, the transfer is told to stop and the poll
    // ends.
    if (waitFor(100)) {
      transfer->stop();
      break;
    }
  }
  if (!transfer->isFinished()) {
    // Stuck past the stop's bound: it must not hang the service's stop.
    OThread::stopAndDelete(transfer);
    return Fetch::kFailed;
  }
  // Only a finished transfer is joined, and only then are errorCode and error written.
  transfer->join();
  *errorCode = transfer->getErrorCode();
  *error = transfer->getErrorMessage();
  return transfer->getState() == FILE_DOWNLOAD_COMPLETE ? Fetch::kComplete : Fetch::kFailed;
}

void UpgradeThread::checkForUpgrade() {
  // Once the installer has been launched, no further check runs.
  if (upgradeRun_.load()) return;
  auto folder = getFolderPath(FOLDER_UPGRADE);
  if (!folder) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Failed to download upgrade json");
    return;
  }
  OString versionFile(*folder), installer(*folder);
  versionFile.append(&UPGRADE_VERSION_FILE);
  installer.append(&UPGRADE_INSTALLER_FILE);
  // Every check starts from an empty folder, so neither a stale version file nor a stale installer
  // survives into it.
  OFileManager::deleteFolder(folder.get());
  OFileManager::createFolders(folder.get());
  // What lies here is run as the service's account: nobody else may even look in.
  OFileManager::setMode(folder.get(), 0700);

  // A missing settings file and a missing endpoint end the check in the same way.
  auto settings = OPlatformSettings::load();
  auto endpoint = settings ? settings->updateEndpoint() : nullptr;
  if (!endpoint) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Failed to download upgrade json");
    return;
  }
  int64_t code = 0;
  std::unique_ptr<OString> error;
  Fetch fetched = download(*endpoint, versionFile, &code, &error);
  if (fetched == Fetch::kNotMade) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Failed to download upgrade json");
    return;
  }
  if (fetched == Fetch::kFailed) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Failed to download upgrade json [%d:%s]", code, error);
    return;
  }
  auto in = OFileInputStream::open(&versionFile);
  auto doc = in ? OJSon::parseStream(in.get()) : nullptr;
  if (!doc) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Failed to parse upgrade version jsons file");
    return;
  }
  auto offered = doc->getString(&kVersion);
  auto url = doc->getString(&kUrl);
  // A missing or empty version or url ends the check without a log line.
  if (!offered || offered->isEmpty() || !url || url->isEmpty()) return;
  const OString& own = Tovhost::state().version;
  // The installer runs as root: it comes over TLS only.
  static constexpr OString kHttps{u"https://"};
  if (!url->startsWithIgnoreCase(&kHttps)) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Upgrade refused: the installer URL [%s] is not https",
                    OLogText::url(*url));
    return;
  }
  // When isVersionNewer(own, offered) is false, the check ends and logs both versions.
  if (!OStringUtils::isVersionNewer(&own, offered.get())) {
    OLOG_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Version the same c[%s] n[%s]", own, OLogText::clip(*offered));
    return;
  }
  OLOG_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Downloading new Version n[%s] from [%s]",
          OLogText::clip(*offered), OLogText::url(*url));
  fetched = download(*url, installer, &code, &error);
  if (fetched == Fetch::kNotMade) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Unable to download upgrade installer from [%s]",
                    OLogText::url(*url));
    return;
  }
  if (fetched == Fetch::kFailed) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Failed to download installer from [%d:%s]", code, error);
    return;
  }
  // A downloaded installer whose embedded version fails the check is deleted, so nothing is left
  // staged.
  if (OFileManager::doesFileExist(&installer) && !isOfferedInstaller(installer, *offered, own)) {
    OFileManager::deleteFile(&installer);
    return;
  }
  if (OFileManager::doesFileExist(&installer)) {
    // Executable for its owner alone; it runs from the descriptor its signature is checked through.
    OFileManager::setMode(&installer, 0700);
    OLOG_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Upgrade installer downloaded and ready to go");
    // Setting this flag also pauses the periodic checks in run.
    upgradePending_.store(true);
  } else {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Upgrade installer [%s] downloaded but cannot be found [%s]",
                    OLogText::url(*url), installer);
  }
}

bool UpgradeThread::isOfferedInstaller(const OString& installer, const OString& offered, const OString& own) {
  // A maker-signed installer of another version (an older one, rolling the
  // service back to its known faults) must not pass for the one offered.
  auto version = OSystem::getVersionInfo(&installer, OSystem::PRODUCT_VERSION);
  // The offered string is trimmed first, so " 2.0.1 " from the JSON matches a version block of
  // "2.0.1". The block's version is compared with own again, because that version, not the JSON's,
  // is what would run.
  OString trimmedOffered(offered);
  trimmedOffered.trim();
  if (!version || !version->equals(&trimmedOffered)) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Upgrade refused: the installer is version [%s], not [%s]",
                    version ? OLogText::clip(*version) : OString(), OLogText::clip(offered));
    return false;
  }
  if (!OStringUtils::isVersionNewer(&own, version.get())) {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::checkForUpgrade", "Upgrade refused: the installer [%s] is not newer than [%s]",
                    OLogText::clip(*version), own);
    return false;
  }
  return true;
}

void UpgradeThread::runUpgrade() {
  // Launches at most once per process.
  if (upgradeRun_.load()) return;
  OLOG_AT(&LOG_MAIN, "UpgradeThread::runUpgrade", "Running Upgrader");
  // Pending is cleared before the launch, and upgradeRun_ is set afterwards even when the launch
  // fails, so a failed launch is never retried.
  upgradePending_.store(false);
  auto folder = getFolderPath(FOLDER_UPGRADE);
  bool started = false;
  if (folder) {
    OString installer(*folder);
    installer.append(&UPGRADE_INSTALLER_FILE);
    // The bytes verified are the bytes that run: the checked descriptor is executed.
    auto image = OSystem::openSignedByPublisher(&installer);
    if (image) {
      OStringArray arguments;
      arguments.push_back(std::make_unique<OString>(kSilent));
      // The installer receives the single argument /S.
      OStatus launched = OProcess::executeNoControl(&installer, &arguments, image.get());
      if (!launched) OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::runUpgrade", "%s", launched.message().c_str());
      started = launched.ok();
    }
  }
  if (started) {
    OLOG_AT(&LOG_MAIN, "UpgradeThread::runUpgrade", "Upgrader is running");
  } else {
    OLOG_FAILURE_AT(&LOG_MAIN, "UpgradeThread::runUpgrade", "Failed to Run Upgrader");
  }
  upgradeRun_.store(true);
}

#include "tovexe/src/service/tovhost.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "corelib/ologger.h"
#include "corelib/ostringoutputstream.h"
#include "formatlib/ojson.h"
#include "httpserverlib/ohttpserver.h"
#include "networklib/ohttpstream.h"
#include "networklib/onetworktools.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/oprivatefile.h"
#include "platformlib/ostopsignals.h"
#include "platformlib/osystem.h"
#include "tovexe/src/interface/channelmanager.h"
#include "tovexe/src/process/datafile.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorlaunch.h"
#include "tovexe/src/library/modules.h"
#include "tovexe/src/service/overviewthread.h"
#include "tovexe/src/service/servicemodes.h"
#include "tovexe/src/service/shortcuts.h"
#include "tovexe/src/process/startuphistory.h"
#include "tovexe/src/process/tovfolders.h"
#include "tovexe/src/process/tovhoststate.h"
#include "tovexe/src/process/watchercontrol.h"

namespace {

constexpr OString kWatcherName{u"/TovWatcher.exe"};
constexpr OString kLauncherName{u"/TovLauncher.exe"};
constexpr OString kChannelsFile{u"/channels.dat"};
constexpr OString kGamesFile{u"/games.dat"};
constexpr OString kStatusQueued{u"queued"};
constexpr OString kStatusActive{u"ACTIVE"};

bool instanceExists() { return OMutex::doesExist(&INSTANCE_MUTEX_NAME); }

// How long a shutdown waits for what it stopped to end.
constexpr int64_t kStopWaitMs = 60000;

// Whether the service is installed and not stopped; false for an empty name.
bool isActive(const OString& service) {
  OServiceStatus status;
  return service.isNotEmpty() && OServiceManager::query(&service, &status) == 0 &&
         status.currentState != OServiceStatus::SERVICE_STOPPED;
}

// "<name> is stopped." or "<name> failed to stop." on the console, as the uninstall says it; stopped.
bool sayStopped(const OString& name, bool stopped) {
  std::printf(stopped ? "%s is stopped.\n" : "%s failed to stop.\n", name.narrow().c_str());
  std::fflush(stdout);
  return stopped;
}

// Polls done() until it holds or ms have passed; whether it held.
bool waitUntil(const std::function<bool()>& done, int64_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// GET (or POST with body) of base + path; the status, and the reply parsed when it is JSON.
int32_t request(const OString& base, const OString& path, int32_t method, const std::string* body,
                std::unique_ptr<OJSon>* reply) {
  OString url(base);
  url.append(&path);
  auto stream = OHttpStream::openLocal(&url, method);
  if (!stream) return -1;
  const uint8_t* bytes = body != nullptr ? reinterpret_cast<const uint8_t*>(body->data()) : nullptr;
  if (!stream->sendRequest(bytes, body != nullptr ? static_cast<uint32_t>(body->size()) : 0)) return 0;
  if (reply != nullptr) {
    auto text = stream->readLine();
    *reply = text ? OJSon::parse(text.get()) : nullptr;
  }
  return stream->statusCode();
}

}  // namespace

namespace Tovhost {

const char* unknownArgument(int argc, const char* const* argv) {
  return OCommandLine::firstUnknown(argc, argv,
                                    {&SWITCH_INSTALL, &SWITCH_UNINSTALL, &SWITCH_RUN_AS_ADMIN, &SWITCH_RUN,
                                     &SWITCH_CHANNEL_REGISTER, &SWITCH_SHUTDOWN, &SWITCH_REMOVE_SHORTCUTS,
                                     &SWITCH_ALL_SHORTCUTS, &SWITCH_CHANNEL_LAUNCH});
}

void printUsage(const char* unknown) {
  std::fprintf(stderr,
               "Tovhost.exe: not a switch: %s\n"
               "usage: Tovhost.exe [-KEY=VALUE], KEY one of\n"
               "  service.install      install the service (and the boot unit)\n"
               "  service.uninstall    stop and remove the service\n"
               "  service.run          start the installed service\n"
               "  service.runasadmin   serve in the foreground\n"
               "  service.shutdown     stop the running service or foreground instance\n"
               "  channel.register=URL, channel.removeshortcuts=CODE, uninstall.allshortcuts\n"
               "Without a switch it runs as the service, when the service manager started it.\n",
               unknown);
}

Mode chosenMode(const OCommandLine& commandLine) {
  static constexpr struct {
    const OString* key;
    Mode mode;
  } kOrder[] = {
      {&SWITCH_INSTALL, Mode::kInstall},
      {&SWITCH_UNINSTALL, Mode::kUninstall},
      {&SWITCH_RUN_AS_ADMIN, Mode::kRunAsAdmin},
      {&SWITCH_RUN, Mode::kRun},
      {&SWITCH_CHANNEL_REGISTER, Mode::kRegisterChannel},
      {&SWITCH_SHUTDOWN, Mode::kShutdown},
      {&SWITCH_REMOVE_SHORTCUTS, Mode::kRemoveShortcuts},
      {&SWITCH_ALL_SHORTCUTS, Mode::kAllShortcuts},
  };
  for (const auto& entry : kOrder) {
    if (commandLine.find(entry.key) != nullptr) return entry.mode;
  }
  return Mode::kNone;
}

bool startsWatcher(const OCommandLine& commandLine) {
  Mode mode = chosenMode(commandLine);
  bool serves = mode == Mode::kRunAsAdmin ||
                (mode == Mode::kNone && std::getenv(OServiceManager::ENV_SERVICE_NAME) != nullptr);
  // A serving mode that finds an instance running ends at once.
  return serves && !instanceExists();
}

// A settings.json that is there but cannot be used is said once at the start: every
// later reader falls back to the defaults without a word.
static void reportUnusableSettings() {
  std::string problem;
  OPlatformSettings::load(&problem);
  if (problem.empty()) return;
  std::string file = OPlatformSettings::path();
  OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::initialise", "Unable to use the settings [%s], the defaults are used: %s",
                  file.c_str(), problem.c_str());
  // Not started by the service manager: someone may be reading the console.
  if (std::getenv(OServiceManager::ENV_SERVICE_NAME) == nullptr) {
    std::fprintf(stderr, "Unable to use the settings %s, the defaults are used: %s\n", file.c_str(), problem.c_str());
    std::fflush(stderr);
  }
}

void initialise(bool startWatcher) {
  ProcessState& state = Tovhost::state();
  for (int folder = FOLDER_BASE; folder <= FOLDER_MODULES; ++folder) {
    auto path = getFolderPath(folder);
    if (path) OFileManager::createFolders(path.get());
  }
  auto logs = getFolderPath(FOLDER_LOGS);
  OLogger::initialise(logs.get(), true);
  // Logs and crash reports an older version left readable by everyone.
  static constexpr OString kLogFilePrefix{u"zx."};
  OPrivateFile::restrictFolder(logs.get(), &kLogFilePrefix);
  OLOG_AT(&LOG_MAIN, "Tovhost::initialise", "----- Startup of Quarn ----");
  reportUnusableSettings();

  auto watcher = getFolderPath(FOLDER_EXECUTABLE);
  if (watcher) watcher->append(&kWatcherName);
  if (watcher && OFileManager::doesFileExist(watcher.get())) {
    state.watcherPath = *watcher;
    OLOG_AT(&LOG_MAIN, "Tovhost::initialise", "Watcher found at: %s", watcher);
    if (startWatcher) onStartWatcher();
  } else {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::initialise", "Watcher Not Found");
  }

  auto name = OSystem::getVersionInfo(nullptr, OSystem::PRODUCT_NAME);
  auto display = OSystem::getVersionInfo(nullptr, OSystem::FILE_DESCRIPTION);
  if (name && display) {
    state.serviceName = *name;
    state.displayName = *display;
  } else {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::initialise", "Manifest data in exe is missing, this will affect service controls");
  }
  if (auto version = OSystem::getVersionInfo(nullptr, OSystem::PRODUCT_VERSION)) state.version = *version;

  ONetworkTools::initialise();
  initGlobalConfig();
  state.channelDatabase = openDataFile(FOLDER_CONFIG, kChannelsFile);
  ChannelManager::createTables(state.channelDatabase.get());
  ChannelManager::removeCodesOverBounds(state.channelDatabase.get());
  state.eventsDatabase = openDataFile(FOLDER_CONFIG, kGamesFile);
  Ludor::createEventsTable(state.eventsDatabase.get());
  openStartupHistory();
  state.shortcutDatabase = openDataFile(FOLDER_CONFIG, SHORTCUTS_FILE_NAME);
  createShortcutsTable(state.shortcutDatabase.get());
}

bool checkForRequiredFiles() {
  auto path = getFolderPath(FOLDER_EXECUTABLE);
  if (!path) return true;
  path->append(&kLauncherName);
  bool exists = OFileManager::doesFileExist(path.get());
  OLOG_AT(&LOG_MAIN, "CheckForRequiredFiles", "Checking for file %s : %s", path, exists ? "true" : "false");
  if (!exists) OLOG_FAILURE_AT(&LOG_MAIN, "CheckForRequiredFiles", "Startup Check for Required Install Files Failed");
  return exists;
}

void startup(const OCommandLine& commandLine) {
  switch (chosenMode(commandLine)) {
    case Mode::kInstall: return onInstallService();
    case Mode::kUninstall: return onUninstallService();
    case Mode::kRunAsAdmin: return onLaunchAsAdmin();
    case Mode::kRun: return onLaunchService();
    case Mode::kRegisterChannel: return onRegisterChannel(&commandLine.find(&SWITCH_CHANNEL_REGISTER)->value);
    case Mode::kShutdown: return onShutdownRequested();
    case Mode::kRemoveShortcuts: return removeChannelShortcuts(&commandLine.find(&SWITCH_REMOVE_SHORTCUTS)->value);
    case Mode::kAllShortcuts: return removeAllShortcuts();
    case Mode::kNone: break;
  }
  if (instanceExists()) {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::startup", "Unable to do anything, no commands specified");
    return;
  }
  onLaunchAsService();
}

void onLaunchAsAdmin() {
  ProcessState& state = Tovhost::state();
  if (instanceExists()) {
    static constexpr OString kRunning{u"Cannot launch as administrator, TOV already running"};
    OLOG_AT(&LOG_MAIN, "Tovhost::onLaunchAsAdmin", "%s", kRunning);
    std::fprintf(stderr, "%s\n", kRunning.narrow().c_str());
    recordStartup(false, &kRunning);
    return;
  }
  OStopSignals::install();
  state.instanceMutex = OMutex::create(&INSTANCE_MUTEX_NAME);
  // Handlers that outlived the listener may still ask it until the process ends: never freed,
  // and held here so that it stays reachable when no listener took it (every port taken).
  static Ludor::GameLibrary* library = nullptr;
  library = Ludor::GameLibrary::open().release();
  library->start();
  OverviewStart started = startOverviewThread(library);
  if (started == OverviewStart::kNoPort) {
    std::string text = noPortText();
    std::fprintf(stderr, "%s\n", text.c_str());
    OString notes(text.c_str());
    recordStartup(false, &notes);
    state.exitCode.store(EXIT_NO_PORT);
  } else if (started != OverviewStart::kStarted) {
    static constexpr OString kFailed{u"Service Thread failed to initialise"};
    recordStartup(false, &kFailed);
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onLaunchAsAdmin", "%s", kFailed);
  } else {
    recordStartup(true, nullptr);
    OverviewThread* overview = overviewThread();
    // Wait until the overview thread was found listening for the console line.
    bool announced = false;
    while (!overview->isFinished()) {
      int32_t port = overview->listeningPort();
      if (!announced && port > 0) {
        std::printf("Quarn listens on http://127.0.0.1:%d\n", port);
        std::fflush(stdout);
        announced = true;
      }
      // A stop signal ends the mode in order, as /service_stop does.
      if (OStopSignals::wait(announced ? 500 : 20) != 0) stopOverviewThread();
    }
    overview->join();
    OLOG_AT(&LOG_MAIN, "Tovhost::onLaunchAsAdmin", "Service Thread returned %d", overview->exitCode());
  }
  // Downloads end in order (their records saved) rather than being abandoned at exit;
  // the game is ended as a normal end is: its row, play time and play event are recorded.
  library->stop();
  if (state.instanceMutex) state.instanceMutex->release();
  state.instanceMutex.reset();
}

OString encodeChannelSegment(const OString& url) {
  OString out;
  for (uint32_t i = 0; i < url.length(); ++i) {
    char16_t u = url.charAt(i);
    bool plain = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'-' ||
                 u == u'_' || u == u'.' || u == u'~';
    if (plain) {
      out.appendChar(u);
    } else if (u == u' ') {
      out.appendChar(u'+');
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%%%02x", static_cast<unsigned>(u));
      out.appendNarrow(hex);
    }
  }
  return out;
}

std::string channelRegisterBody(const OString& url) {
  auto doc = OJSon::createObject();
  static constexpr OString kChannelUrl{u"channel_url"};
  doc->setString(&kChannelUrl, &url);
  OStringOutputStream text;
  doc->write(&text);
  std::string body = text.text->narrow();
  body.push_back('\0');  // the terminating zero travels with the body
  return body;
}

void onRegisterChannel(const OString* url) {
  if (url == nullptr || url->isEmpty()) {
    OLOG_FAILURE_AT(&LOG_MAIN, "Tovhost::onRegisterChannel", "Cannot register channel, channel info is invalid");
    return;
  }
  OString segment = encodeChannelSegment(*url);
  auto server = findRunningServer();
  if (!server) return;
  static constexpr OString kStatus{u"status"}, kData{u"data"}, kState{u"STATUS"};
  std::string body = channelRegisterBody(*url);
  std::unique_ptr<OJSon> reply;
  static constexpr OString kRegister{u"/system/channel/register"};
  if (request(*server, kRegister, 1, &body, &reply) != 200 || !reply) return;
  auto status = reply->getString(&kStatus);
  if (!status || !status->equalsIgnoreCase(&kStatusQueued)) return;
  server = findRunningServer();
  if (!server) return;
  OStopSignals::install();
  OString info(u"/system/channel/info/url/");
  info.append(&segment);
  for (;;) {
    if (OStopSignals::wait(10000) != 0) return;
    if (request(*server, info, 0, nullptr, &reply) != 200 || !reply) continue;
    if (reply->selectKey(&kData) && reply->selectIndex(0)) {
      auto active = reply->getString(&kState);
      if (active && active->equalsIgnoreCase(&kStatusActive)) return;
    }
  }
}

void onShutdownRequested() {
  static constexpr const char* kShutdown = "Tovhost::onShutdownRequested";
  // What runs now; each one this stop ends is named once it has ended.
  const OString watcher = watcherServiceName();
  const bool watcherRan = isActive(watcher);
  if (!instanceExists()) {
    static constexpr OString kNothing{u"Unable to shutdown running service / or stop running as admin"};
    OLOG_AT(&LOG_MAIN, kShutdown, "%s", kNothing);
    // The watcher runs without Quarn when Quarn's service was stopped or removed: it is stopped all the same.
    if (watcherRan) {
      onStopWatcher();
      if (sayStopped(watcher, !isActive(watcher))) return;
    } else {
      std::fprintf(stderr, "%s: nothing is running\n", kNothing.narrow().c_str());
    }
    state().exitCode.store(EXIT_NOTHING_STOPPED);
    return;
  }
  const bool serviceRan = isActive(state().serviceName);
  // Only a listener of root or of our own account is asked: another account's
  // listener on a port of the list is not the service.
  bool accepted = false;
  if (auto server = findRunningServer()) {
    static constexpr OString kStop{u"/system/stop"};
    int32_t status = request(*server, kStop, 0, nullptr, nullptr);
    if (status < 0) {
      OLOG_FAILURE_AT(&LOG_MAIN, kShutdown, "Unable to shutdown, http request failed");
    } else if (status == 0) {
      OLOG_FAILURE_AT(&LOG_MAIN, kShutdown, "Unable to shutdown, http send failed");
    } else if (status == 200) {
      OLOG_AT(&LOG_MAIN, kShutdown, "Shutdown sent and accepted");
      accepted = true;
    } else {
      OLOG_FAILURE_AT(&LOG_MAIN, kShutdown, "Unable to shutdown, http send response was [%d]", status);
    }
  } else {
    OLOG_AT(&LOG_MAIN, kShutdown, "No service of ours answers on the ports of the list (%s)",
            configuredPorts().c_str());
  }
  stopServiceAndRecordShutdown();
  if (!accepted && !serviceRan) {
    std::fprintf(stderr, "Unable to shutdown: no running service of ours answered on the ports of the list (%s)\n",
                 configuredPorts().c_str());
    state().exitCode.store(EXIT_NOTHING_STOPPED);
    return;
  }
  // The instance ends with the process that held it; the server stops the watcher on its own thread.
  waitUntil([&] { return !instanceExists() && !isActive(watcher); }, kStopWaitMs);
  bool stopped = watcherRan ? sayStopped(watcher, !isActive(watcher)) : true;
  static constexpr OString kAdministratorMode{u"Quarn (administrator mode)"};
  stopped = sayStopped(serviceRan ? state().serviceName : kAdministratorMode, !instanceExists()) && stopped;
  if (!stopped) state().exitCode.store(EXIT_NOTHING_STOPPED);
}

void cleanup() {
  ProcessState& state = Tovhost::state();
  // Every thread that may still use a connection ends before the connections close:
  // the overview thread (online, upgrade, listener), the listener's handlers (the module thread
  // ended with the game library's stop).
  if (OverviewThread* overview = overviewThread()) {
    // Joined when it ends within the stop's bound; a stuck one must not hang the stop.
    overview->stop();
  }
  OHttpServer::joinOutlivingHandlers();
  state.channelDatabase.reset();
  state.shortcutDatabase.reset();
  OLogger::shutdown();
}

}  // namespace Tovhost

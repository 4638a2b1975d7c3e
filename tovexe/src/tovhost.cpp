/*
 * Runs the service program's life in order. initialise creates folders, starts logging, records
 * the watcher path and the name, description and version from the executable's version info, loads
 * configuration, and opens the channel database. startup serves only when the run-as-admin switch
 * is present. cleanup closes the databases and then the logger.
 */
#include "tovexe/src/tovhost.h"

#include <cstdio>

#include "corelib/ologger.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/ostopsignals.h"
#include "platformlib/osystem.h"
#include "tovexe/src/channelmanager.h"
#include "tovexe/src/globalconfig.h"
#include "tovexe/src/httphandler.h"
#include "tovexe/src/tovfolders.h"
#include "tovexe/src/tovhoststate.h"

namespace {

constexpr OString kWatcherName{u"/TovWatcher.exe"};
constexpr OString kChannelsFile{u"/channels.dat"};

// Returns null when the folder path is unknown; otherwise the database at folder plus file.
std::unique_ptr<Database> openDatabase(int folder, const OString& file) {
  auto path = getFolderPath(folder);
  if (!path) return nullptr;
  path->append(&file);
  return Database::open(path.get());
}

}  // namespace

namespace Tovhost {

void initialise() {
  ProcessState& state = Tovhost::state();
  // Every folder id from FOLDER_BASE through FOLDER_MODULES is created, and failures go unchecked.
  for (int folder = FOLDER_BASE; folder <= FOLDER_MODULES; ++folder) {
    auto path = getFolderPath(folder);
    if (path) OFileManager::createFolders(path.get());
  }
  auto logs = getFolderPath(FOLDER_LOGS);
  OLogger::initialise(logs.get(), true);
  OLOG_AT(&LOG_MAIN, "Tovhost::initialise", "----- Startup of Quarn ----");

  auto watcher = getFolderPath(FOLDER_EXECUTABLE);
  if (watcher) {
    watcher->append(&kWatcherName);
    if (OFileManager::doesFileExist(watcher.get())) {
      state.watcherPath = *watcher;
      OLOG_AT(&LOG_MAIN, "Tovhost::initialise", "Watcher found at: %s", watcher);
    } else {
      OLOG_AT(&LOG_MAIN, "Tovhost::initialise", "Watcher Not Found");
    }
  }

  auto name = OSystem::getVersionInfo(nullptr, OSystem::PRODUCT_NAME);
  auto display = OSystem::getVersionInfo(nullptr, OSystem::FILE_DESCRIPTION);
  // Name and description are stored only as a pair; if either is missing, both keep their prior
  // values.
  if (name && display) {
    state.serviceName = *name;
    state.displayName = *display;
  } else {
    OLOG_AT(&LOG_MAIN, "Tovhost::initialise", "Manifest data in exe is missing, this will affect service controls");
  }
  if (auto version = OSystem::getVersionInfo(nullptr, OSystem::PRODUCT_VERSION)) state.version = *version;

  initGlobalConfig();
  state.channelDatabase = openDatabase(FOLDER_CONFIG, kChannelsFile);
  // createTables receives whatever openDatabase returned, null included.
  ChannelManager::createTables(state.channelDatabase.get());
}

void startup(const OCommandLine& commandLine) {
  if (commandLine.find(&SWITCH_RUN_AS_ADMIN) != nullptr) runAsAdministrator();
}

void runAsAdministrator() {
  ProcessState& state = Tovhost::state();
  // The signal handlers are in place before serving, so the wait below can end on a stop.
  OStopSignals::install();
  state.instanceMutex = OMutex::create(&INSTANCE_MUTEX_NAME);
  std::unique_ptr<HttpHandler> listener = HttpHandler::create();
  if (listener) {
    listener->start();
    std::printf("Quarn listens on http://127.0.0.1:%d\n", listener->getPort());
  } else {
    std::printf("Quarn could not bind any port of its port list; serving nothing\n");
  }
  std::fflush(stdout);
  // Blocks until a stop signal arrives.
  OStopSignals::wait(-1);
  // The listener is stopped and freed before the instance mutex is released, so the mutex is held
  // for as long as anything is served.
  if (listener) listener->stop();
  listener.reset();
  if (state.instanceMutex) state.instanceMutex->release();
  state.instanceMutex.reset();
}

void cleanup() {
  ProcessState& state = Tovhost::state();
  // The databases close before the logger shuts down.
  state.channelDatabase.reset();
  state.shortcutDatabase.reset();
  OLogger::shutdown();
}

}  // namespace Tovhost

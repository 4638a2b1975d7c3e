#include "tovlauncherexe/src/launcher.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "corelib/ocommandline.h"
#include "corelib/ologger.h"
#include "networklib/ohttpstream.h"
#include "networklib/onetworktools.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/oprocess.h"
#include "platformlib/oservicemanager.h"
#include "platformlib/osystem.h"
#include "tovexe/src/process/globalconfig.h"
#include "tovexe/src/process/tovfolders.h"

namespace {

constexpr int kStartupBudgetMs = 3000;
constexpr int kAttemptPauseMs = 500;

// The launcher's own folder, kept for launchService.
OString gOwnFolder;

// There is no window to show a box in: the message goes to standard error and the log.
void showError() {
  static constexpr OString kMessage{u"Tov Error: Unable to launch Tovlink"};
  std::fprintf(stderr, "%s\n", kMessage.narrow().c_str());
  OLOG_AT(&LOG_LAUNCHER, "WinMain", "%s", kMessage);
}

// The channel code as one path segment: every byte but the unreserved ones
// percent-encoded, so no '/', '.' run or '?' in it can reach another route.
OString pathSegment(const OString& code) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  OString out;
  for (unsigned char c : code.narrow()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '~';
    if (plain) {
      out.appendChar(c);
    } else {
      out.appendChar(u'%');
      out.appendChar(static_cast<char16_t>(kHex[c >> 4]));
      out.appendChar(static_cast<char16_t>(kHex[c & 15]));
    }
  }
  return out;
}

// The service program started below fails silently when this user may not
// start its service (or it is not installed): say so once, on standard error and in the log.
void sayWhyTheServiceCannotStart(const OString& program) {
  static bool said = false;
  if (said) return;
  auto name = OSystem::getVersionInfo(&program, OSystem::PRODUCT_NAME);
  if (!name) return;
  uint32_t code = OServiceManager::open(name.get(), true);
  if (code == 0) return;
  said = true;
  auto message = OString::format("Tov Error: cannot start the service [%s]: error %d (%s)", name, code,
                                 OServiceError::message(code));
  std::fprintf(stderr, "%s\n", message->narrow().c_str());
  OLOG_AT(&LOG_LAUNCHER, "launchService", "%s", message);
}

}  // namespace

namespace TovLauncher {

int run(int argc, const char* const* argv) {
  auto exe = OFileManager::getExecutablePath();
  auto folder = exe ? OFileManager::getParentFolder(exe.get()) : nullptr;
  if (folder) gOwnFolder = *folder;
  // Without the data folder the logger falls back to the user's temporary folder, then the system's.
  auto logs = getFolderPath(FOLDER_LOGS);
  OLogger::initialise(logs.get(), false);
  ONetworkTools::initialise();
  initGlobalConfig();

  OCommandLine commandLine;
  if (!commandLine.parse(argc, argv) || commandLine.count() == 0) {
    OLOG_FAILURE_AT(&LOG_LAUNCHER, "WinMain", "Unable to process command line arguments, or arguments empty/bad");
    return 0;
  }
  OString whole;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) whole.appendChar(u' ');
    whole.appendNarrow(argv[i]);
  }
  OLOG_AT(&LOG_LAUNCHER, "WinMain", "Launched with [%s]", whole);
  const OCommandLineArgument* channel = commandLine.find(&SWITCH_CHANNEL_LAUNCH);
  if (channel == nullptr) {
    OLOG_FAILURE_AT(&LOG_LAUNCHER, "WinMain", "Unable to launch as command line arguments do not contain a channel code");
    return 0;
  }

  for (int budget = kStartupBudgetMs;; budget -= kAttemptPauseMs) {
    if (budget <= 0) {
      OLOG_FAILURE_AT(&LOG_LAUNCHER, "WinMain", "Cannot find or startup the TOV, service run and find failed");
      showError();
      break;
    }
    auto server = findRunningServer();
    if (!server) launchService();
    std::this_thread::sleep_for(std::chrono::milliseconds(kAttemptPauseMs));
    if (server) {
      // The answer is not read.
      server->append(&CHANNEL_LAUNCH_PATH);
      OString segment = pathSegment(channel->value);
      server->append(&segment);
      if (auto request = OHttpStream::openLocal(server.get(), 0)) request->sendRequest(nullptr, 0);
      break;
    }
  }
  return 0;
}

void launchService() {
  OString path(gOwnFolder);
  path.append(&SERVICE_PROGRAM_NAME);
  if (!OFileManager::doesFileExist(&path)) {
    OLOG_FAILURE_AT(&LOG_LAUNCHER, "launchService", "Service exe not installed");
    return;
  }
  sayWhyTheServiceCannotStart(path);
  OStringArray arguments;
  arguments.push_back(std::make_unique<OString>(SERVICE_RUN_ARGUMENT));
  if (OStatus started = OProcess::executeNoControl(&path, &arguments); !started) {
    OLOG_FAILURE_AT(&LOG_LAUNCHER, "launchService", "Unable to start the service: %s", started.message().c_str());
  }
}

}  // namespace TovLauncher

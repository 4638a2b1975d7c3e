// Tovhost: the service program's life: the initialisation that runs first in
// every mode, the command-line modes and the clean-up before exit.
#ifndef TOV_TOVEXE_TOVHOST_H
#define TOV_TOVEXE_TOVHOST_H

#include <string>

#include "corelib/ocommandline.h"
#include "platformlib/oadminexit.h"

// The switches, in their order of precedence.
inline constexpr OString SWITCH_INSTALL{u"service.install"};
inline constexpr OString SWITCH_UNINSTALL{u"service.uninstall"};
inline constexpr OString SWITCH_RUN_AS_ADMIN{u"service.runasadmin"};
inline constexpr OString SWITCH_RUN{u"service.run"};
inline constexpr OString SWITCH_CHANNEL_REGISTER{u"channel.register"};
inline constexpr OString SWITCH_SHUTDOWN{u"service.shutdown"};
inline constexpr OString SWITCH_REMOVE_SHORTCUTS{u"channel.removeshortcuts"};
inline constexpr OString SWITCH_ALL_SHORTCUTS{u"uninstall.allshortcuts"};
// TovLauncher's switch: accepted, and the program then acts as if started without switches.
inline constexpr OString SWITCH_CHANNEL_LAUNCH{u"channel.launch"};
// The event-log source and syslog ident of Quarn's entries.
inline constexpr OString QUARN_EVENT_SOURCE{u"Quarn"};
// Exit codes of the program's own refusals; those the watcher shares are OAdminExit's.
inline constexpr int EXIT_USAGE = OAdminExit::kUsage;
inline constexpr int EXIT_INSTALL_INCOMPLETE = OAdminExit::kInstallIncomplete;
// "service.run" that did nothing: the service is not installed, or it already runs; or its start failed.
inline constexpr int EXIT_NOT_INSTALLED = OAdminExit::kNotInstalled;
inline constexpr int EXIT_ALREADY_RUNNING = OAdminExit::kAlreadyRunning;
inline constexpr int EXIT_START_FAILED = OAdminExit::kStartFailed;
// A serving mode that could bind no port of the list, and "service.run" whose service could not.
inline constexpr int EXIT_NO_PORT = 12;
// A stop request that reached no running service.
inline constexpr int EXIT_NOTHING_STOPPED = 13;

namespace Tovhost {

// The first argument that is none of the program's switches, or null.
const char* unknownArgument(int argc, const char* const* argv);
// The short usage on standard error, naming the argument that was not understood.
void printUsage(const char* unknown);
// What a command line asks for: the first switch present, in their order of precedence.
enum class Mode {
  kInstall,
  kUninstall,
  kRunAsAdmin,
  kRun,
  kRegisterChannel,
  kShutdown,
  kRemoveShortcuts,
  kAllShortcuts,
  kNone,  // runs as the service when the manager started it
};
Mode chosenMode(const OCommandLine& commandLine);
// Whether the start-up brings up the watcher: only a mode that serves does (the administrator
// mode, the service the manager started), and not when an instance runs already. The client
// switches leave both services as they found them.
bool startsWatcher(const OCommandLine& commandLine);
// Folders, logging, watcher, identity, configuration and databases. Nothing here stops the start.
void initialise(bool startWatcher = true);
// True when TovLauncher.exe lies beside the program.
bool checkForRequiredFiles();
// Acts on the command line; returns when the chosen mode has ended.
void startup(const OCommandLine& commandLine);
// Serves the local interface in this process until it is stopped.
void onLaunchAsAdmin();
// Client of a running server: registers a channel URL and waits until it is active.
void onRegisterChannel(const OString* url);
// The switch's URL as one path segment: unreserved characters stay, a blank is '+'.
OString encodeChannelSegment(const OString& url);
// The registration request's body: {"channel_url": url} and a terminating zero.
std::string channelRegisterBody(const OString& url);
// Client of a running server: asks it to stop, then stops the service.
void onShutdownRequested();
void cleanup();

}  // namespace Tovhost

#endif  // TOV_TOVEXE_TOVHOST_H

// Tovhost: the service program's life: the initialisation that runs first in
// every mode, the command-line modes and the clean-up before exit.
#ifndef TOV_TOVEXE_TOVHOST_H
#define TOV_TOVEXE_TOVHOST_H

#include <string>

#include "corelib/ocommandline.h"

// The switches, in their order of precedence.
inline constexpr OString SWITCH_INSTALL{u"service.install"};
inline constexpr OString SWITCH_UNINSTALL{u"service.uninstall"};
inline constexpr OString SWITCH_RUN_AS_ADMIN{u"service.runasadmin"};
inline constexpr OString SWITCH_RUN{u"service.run"};
inline constexpr OString SWITCH_CHANNEL_REGISTER{u"channel.register"};
inline constexpr OString SWITCH_SHUTDOWN{u"service.shutdown"};
inline constexpr OString SWITCH_REMOVE_SHORTCUTS{u"channel.removeshortcuts"};
inline constexpr OString SWITCH_ALL_SHORTCUTS{u"uninstall.allshortcuts"};

namespace Tovhost {

// Folders, logging, watcher, identity, configuration and databases. Nothing here stops the start.
void initialise();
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

// The command-line modes that talk to the service manager: install,
// uninstall, start, and running under the service dispatcher.
#ifndef TOV_TOVEXE_SERVICEMODES_H
#define TOV_TOVEXE_SERVICEMODES_H

namespace Tovhost {

void onInstallService();
void onUninstallService();
// Asks the service manager to start the installed service; nothing is waited for.
void onLaunchService();
// Runs this process as the service, under the dispatcher, until it is stopped.
void onLaunchAsService();

}  // namespace Tovhost

#endif  // TOV_TOVEXE_SERVICEMODES_H

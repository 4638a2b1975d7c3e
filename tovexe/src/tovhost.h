// Tovhost: the service program's life: the initialisation that runs first in
// every mode, the command-line dispatch and the clean-up before exit.
#ifndef TOV_TOVEXE_TOVHOST_H
#define TOV_TOVEXE_TOVHOST_H

#include "corelib/ocommandline.h"

inline constexpr OString SWITCH_RUN_AS_ADMIN{u"service.runasadmin"};

namespace Tovhost {

// Folders, logging, identity, configuration and databases. Nothing here stops the start.
void initialise();
// Acts on the command line; returns when the chosen mode has ended.
void startup(const OCommandLine& commandLine);
// Serves the local interface in this process until a stop signal arrives.
void runAsAdministrator();
void cleanup();

}  // namespace Tovhost

#endif  // TOV_TOVEXE_TOVHOST_H

// The game library: what the service core calls. Its start runs once, in the
// modes that serve the local interface, before the overview thread starts.
#ifndef TOV_TOVEXE_LUDOR_H
#define TOV_TOVEXE_LUDOR_H

#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorlaunch.h"

namespace Ludor {

// Opens the library's connection to games.dat (creating the games table, or
// setting games left "playing" back to "ready"), starts the daily check and
// the download-thread manager and resumes unfinished downloads. True when the
// games table existed or was created.
bool initialiseGameLibrary();
// Ends what the start began: downloads are paused (their games keep their
// rows and files for the next start), a running game is ended, the daily
// check and the manager are stopped, and the connection is closed.
void stopGameLibrary();
// True while a game is launched or a download thread is listed; a pending
// self-upgrade waits for false.
bool isBusy();

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDOR_H

// Uninstalling a game: the row says "removed" (and stays, so a later download
// can re-use it) and the game's folder <data>/users/<game id> is deleted.
#ifndef TOV_TOVEXE_LUDORUNINSTALL_H
#define TOV_TOVEXE_LUDORUNINSTALL_H

#include "corelib/ostring.h"

namespace Ludor {

// True when the keyed row now says "removed" and the folder deletion has run;
// false when there is no such row. Blocks until the folder is gone.
bool deleteGame(const OString* game, const OString* user, const OString* channel);
// The daily check's uninstall: only while row id still says "ready" or
// "playing" with the install folder and launch command the check found
// missing (null: NULL), tested in the statement that marks it "removed".
// The game's folder is deleted only when that install folder is its own.
// True when it was removed.
bool deleteCheckedGame(int64_t rowId, const OString* game, const OString* user, const OString* channel,
                       const OString* installFolder, const OString* launchCommand);
// True when path is the game's own folder <data>/users/<game id> or the
// install folder the download makes in it (".../game"), as text: the only
// folders whose check may delete the game's folder.
bool isGamesOwnFolder(const OString* game, const OString* path);
// Logs each game folder that no row names (games.dat was replaced or lost)
// and leaves it: nothing installed goes because a state file was unreadable.
void keepFoldersWithoutRows();
// A failed download or install: "unavailable", then uninstalled.
void failGame(const OString* game, const OString* user, const OString* channel);

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDORUNINSTALL_H

// Uninstalling a game: the row says "uninstalling" while the game's folder
// <data>/users/<game id> is deleted, then "removed" (the row stays, so a later
// download can re-use it). The operations are GameLibrary's.
#ifndef TOV_TOVEXE_LUDORUNINSTALL_H
#define TOV_TOVEXE_LUDORUNINSTALL_H

#include <memory>

#include "corelib/ostring.h"

namespace Ludor {

// Deletes <data>/users/<game> on a thread of its own and waits for it.
void removeGameFolder(const OString* game);
// True when path is the game's own folder <data>/users/<game id> or the
// install folder the download makes in it (".../game"), as text: the only
// folders whose check may delete the game's folder.
bool isGamesOwnFolder(const OString* game, const OString* path);
// The same folder under the current data root when path is the game's own
// folder (or its install folder) under another root, as after the data root
// moved; null otherwise.
std::unique_ptr<OString> ownFolderUnderCurrentRoot(const OString* game, const OString* path);

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDORUNINSTALL_H

/*
 * Removes a game for one user and channel: deleteGame marks its database row removed, checks that
 * no row for it is left in another status, and only then uninstalls its folder's manifest.
 * failGame marks the game unavailable first and then takes the same path.
 */
#include "tovexe/src/ludoruninstall.h"

#include "corelib/ologger.h"
#include "tovexe/src/ludorgames.h"
#include "tovexe/src/ogamemanifestuninstall.h"
#include "tovexe/src/tovhoststate.h"

namespace Ludor {

namespace {

constexpr OString kMarkRemoved{
    u"UPDATE games SET game_status = ? WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kCountNotRemoved{
    u"SELECT ID FROM games WHERE game_id = ? AND game_user_id = ? AND channel_id = ? AND game_status <> ?"};

}  // namespace

bool deleteGame(const OString* game, const OString* user, const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || !gameExists(game, user, channel)) return false;
  db->execute(&kMarkRemoved, {&GAME_STATUS_REMOVED, game, user, channel});
  // The result of the update above is not checked; this count is what decides success. A row still
  // not removed stops the removal here, and the folder is left untouched.
  if (db->executeCountResults(&kCountNotRemoved, {game, user, channel, &GAME_STATUS_REMOVED}) != 0) {
    OLOG(&LOG_MAIN, "Failed to remove game [%s] from the database.", game);
    return false;
  }
  // Rows are only made for ids that may name a folder; anything else has no folder to delete.
  if (auto folder = getGameFolder(game)) {
    ManifestDownloaderLib::OGameManifestUninstall uninstall(*folder);
    // start followed by join makes the uninstall finish before true is returned.
    uninstall.start();
    uninstall.join();
  }
  return true;
}

void failGame(const OString* game, const OString* user, const OString* channel) {
  setGameText(game, &COLUMN_GAME_STATUS, &GAME_STATUS_UNAVAILABLE, user, channel);
  // deleteGame's result is ignored; its failures are only logged inside it.
  deleteGame(game, user, channel);
}

}  // namespace Ludor

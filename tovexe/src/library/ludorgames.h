// The games table of games.dat: one row per game a user asked a channel for,
// keyed by game id, user id and channel code together. Its states and names;
// the statements on it belong to the games store.
#ifndef TOV_TOVEXE_LUDORGAMES_H
#define TOV_TOVEXE_LUDORGAMES_H

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "tovexe/src/process/database.h"

namespace Ludor {

enum GameState : int {
  GAME_STATE_NONE = 0,
  GAME_STATE_DOWNLOADING = 1,
  GAME_STATE_INSTALLING = 2,
  GAME_STATE_DOWNLOAD_PAUSED_BY_SERVICE = 3,
  GAME_STATE_DOWNLOAD_PAUSED_BY_USER = 4,
  GAME_STATE_INSTALL_PAUSED_BY_SERVICE = 5,
  GAME_STATE_INSTALL_PAUSED_BY_USER = 6,
  GAME_STATE_UNINSTALLING = 7,
  GAME_STATE_READY = 8,
  GAME_STATE_PLAYING = 9,
  GAME_STATE_REMOVED = 10,
};

inline constexpr OString GAME_STATUS_DOWNLOADING{u"downloading"};
inline constexpr OString GAME_STATUS_INSTALLING{u"installing"};
inline constexpr OString GAME_STATUS_DOWNLOAD_PAUSED_BY_SERVICE{u"download_paused_by_service"};
inline constexpr OString GAME_STATUS_DOWNLOAD_PAUSED_BY_USER{u"download_paused_by_user"};
inline constexpr OString GAME_STATUS_INSTALL_PAUSED_BY_SERVICE{u"install_paused_by_service"};
inline constexpr OString GAME_STATUS_INSTALL_PAUSED_BY_USER{u"install_paused_by_user"};
inline constexpr OString GAME_STATUS_UNINSTALLING{u"uninstalling"};
inline constexpr OString GAME_STATUS_READY{u"ready"};
inline constexpr OString GAME_STATUS_PLAYING{u"playing"};
inline constexpr OString GAME_STATUS_REMOVED{u"removed"};
// Written for a failed download or install just before the game is removed.
inline constexpr OString GAME_STATUS_UNAVAILABLE{u"unavailable"};

// The state names in number order (number = index + 1).
inline constexpr const OString* GameStateNames[] = {
    &GAME_STATUS_DOWNLOADING,          &GAME_STATUS_INSTALLING,           &GAME_STATUS_DOWNLOAD_PAUSED_BY_SERVICE,
    &GAME_STATUS_DOWNLOAD_PAUSED_BY_USER, &GAME_STATUS_INSTALL_PAUSED_BY_SERVICE, &GAME_STATUS_INSTALL_PAUSED_BY_USER,
    &GAME_STATUS_UNINSTALLING,         &GAME_STATUS_READY,                &GAME_STATUS_PLAYING,
    &GAME_STATUS_REMOVED,
};

inline constexpr OString GAMES_FILE_NAME{u"/games.dat"};
inline constexpr OString TABLE_GAMES{u"games"};
inline constexpr OString COLUMN_ID{u"ID"};
inline constexpr OString COLUMN_GAME_ID{u"game_id"};
inline constexpr OString COLUMN_GAME_USER_ID{u"game_user_id"};
inline constexpr OString COLUMN_GAME_STATUS{u"game_status"};
inline constexpr OString COLUMN_DOWNLOAD_STATE_DATA{u"op_game_download_state_data"};
inline constexpr OString COLUMN_DOWNLOAD_PROGRESS{u"game_download_progress"};
inline constexpr OString COLUMN_TIME_PLAYED{u"time_played"};
inline constexpr OString COLUMN_LAST_PLAYED_AT{u"last_played_at"};
inline constexpr OString COLUMN_INSTALL_TYPE{u"install_type"};
inline constexpr OString COLUMN_INSTALL_PROGRESS{u"install_progress"};
inline constexpr OString COLUMN_INSTALLED_AT{u"installed_at"};
inline constexpr OString COLUMN_LAUNCH_COMMAND{u"launch_command"};
inline constexpr OString COLUMN_CHANNEL_ID{u"channel_id"};
inline constexpr OString COLUMN_SKU_ID{u"sku_id"};
inline constexpr OString COLUMN_INSTALL_DIRECTORY{u"install_directory"};
inline constexpr OString COLUMN_IS_PLAYABLE{u"is_playable"};

inline constexpr OString SQL_CREATE_GAMES{
    u"CREATE TABLE games (ID INTEGER PRIMARY KEY AUTOINCREMENT, game_id TEXT UNIQUE NOT NULL, "
    u"game_user_id TEXT NOT NULL, game_status TEXT NOT NULL, op_game_download_state_data TEXT, "
    u"game_download_progress INTEGER DEFAULT 0, time_played UNSIGNED BIG INT, last_played_at TEXT, "
    u"install_type TEXT, install_progress INTEGER DEFAULT 0, installed_at TEXT, launch_command TEXT, "
    u"channel_id TEXT NOT NULL, sku_id TEXT, install_directory TEXT, is_playable BOOLEAN)"};

// Request members read when a row is created.
inline constexpr OString REQUEST_INSTALL_TYPE{u"install_type"};
inline constexpr OString REQUEST_SKU_ID{u"sku_id"};
inline constexpr OString REQUEST_URL{u"url"};
// Document roots and members of the answers.
inline constexpr OString ROOT_GAMES{u"games"};
inline constexpr OString ROOT_INSTALLED{u"installed"};
inline constexpr OString MEMBER_GAME_CODE{u"game_code"};
inline constexpr OString MEMBER_STATUS{u"status"};
inline constexpr OString MEMBER_MESSAGE{u"message"};
inline constexpr OString STATUS_WORD_SUCCESS{u"success"};
inline constexpr OString STATUS_WORD_FAILED{u"failed"};

// Null or empty.
inline bool isMissing(const OString* text) { return text == nullptr || text->isEmpty(); }

// 1 to 10 for the state names (any case), else 0.
int getGameStateNumber(const OString* state);

// Moves the cursor back up to a path it passed through (member names may hold '.').
void returnCursorTo(OJSon* document, const OString& path);
// A text member of the first row under root; null when there is no such row.
std::unique_ptr<OString> firstRowText(const DatabaseQueryJson* document, const OString* root, const OString* member);

// Game ids and channel codes are 1 to 64 characters: what a page sends stays small in
// every row, event, folder name and reply that carries it.
inline constexpr uint32_t ID_MAX_CHARS = 64;

// True for an id of 1 to 64 letters, digits, '_' and '-': the set the game routes match, so
// it also names one folder safely.
bool isSafeGameId(const OString* game);
// True for a channel code of 1 to 64 letters, digits, '.', '_' and '-': the set the routes match.
bool isValidChannelCode(const OString* channel);
// Letters, digits, '_' and '-' only, of any length: an id an earlier version may have given
// a folder, which may be deleted as one path component.
bool isGameIdText(const OString* game);
// <data>/users/<game>; null for an id that is not safe.
std::unique_ptr<OString> getGameFolder(const OString* game);
// <data>/users/<game>/temp, where the game's files are downloaded; null for an id that is not safe.
std::unique_ptr<OString> getDownloadFolder(const OString* game);

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDORGAMES_H

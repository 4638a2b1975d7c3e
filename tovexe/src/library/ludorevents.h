// Game events: the game library's messages to the channel pages, rows of the
// table "events" in games.dat. They run on the start-up's own connection to
// games.dat (Tovhost::state().eventsDatabase), not on the games connection.
#ifndef TOV_TOVEXE_LUDOREVENTS_H
#define TOV_TOVEXE_LUDOREVENTS_H

#include <cstdint>
#include <functional>
#include <memory>

#include "corelib/ostring.h"
#include "tovexe/src/process/database.h"

namespace Ludor {

inline constexpr OString TABLE_EVENTS{u"events"};
inline constexpr OString SQL_CREATE_EVENTS{
    u"CREATE TABLE events (ID INTEGER PRIMARY KEY AUTOINCREMENT, game_id TEXT NOT NULL, game_user_id TEXT NOT NULL, "
    u"event_type TEXT NOT NULL, channel_id TEXT NOT NULL, event_code INTEGER, failure_code TEXT, event_message TEXT, "
    u"event_time DATETIME DEFAULT CURRENT_TIMESTAMP, op_event_endtime DATETIME DEFAULT 0, "
    u"acknowledged INTEGER DEFAULT 0)"};

inline constexpr OString EVENT_TYPE_DOWNLOAD{u"download"};
inline constexpr OString EVENT_TYPE_PLAY{u"play"};
// Chosen by index: EventTypes[EVENT_DOWNLOAD], EventTypes[EVENT_PLAY].
inline constexpr const OString* EventTypes[] = {&EVENT_TYPE_DOWNLOAD, &EVENT_TYPE_PLAY};
enum EventTypeIndex : int { EVENT_DOWNLOAD = 0, EVENT_PLAY = 1 };

// Download event codes.
enum DownloadEventCode : int32_t {
  DOWNLOAD_EVENT_RECEIVED = 0,
  DOWNLOAD_EVENT_PROGRESS = 1,
  DOWNLOAD_EVENT_FAILED = 2,
  DOWNLOAD_EVENT_PAUSED = 3,
  DOWNLOAD_EVENT_IN_PROGRESS = 4,
  DOWNLOAD_EVENT_INSTALLED = 5,
};
// Play event codes.
enum PlayEventCode : int32_t {
  PLAY_EVENT_OK = 0,
  PLAY_EVENT_NO_GAME_DATA = 1,
  PLAY_EVENT_NOT_PLAYABLE = 2,
  PLAY_EVENT_NO_LAUNCH_COMMAND = 4,
  PLAY_EVENT_START_FAILED = 5,
  PLAY_EVENT_DATABASE_ERROR = 6,
};

inline constexpr OString FAILURE_CODE_NONE{u""};
// The message of a play that started.
inline constexpr OString PLAY_OK{u"Ok"};
inline constexpr OString FAILURE_CODE_GAME_SPECIFIC{u"GAME_SPECIFIC_ERROR"};

inline constexpr OString ROOT_FAILED{u"failed"};
inline constexpr OString ROOT_PLAYED{u"played"};
inline constexpr OString ROOT_INSTALLING{u"installing"};

// Creates the table when it is missing; true when it exists afterwards. The
// start-up calls it on the events connection right after opening games.dat.
bool createEventsTable(Database* database);

// The new row's id, 0 when the insert failed. A null text is stored as "null".
int64_t addGameEvent(int type, int32_t code, const OString* failureCode, const OString* message, const OString* game,
                     const OString* user, const OString* channel);
// The same on another connection to games.dat: inside a transaction of the games store, so that a change of a
// game's row and its events are one write.
int64_t addGameEventOn(Database* db, int type, int32_t code, const OString* failureCode, const OString* message,
                       const OString* game, const OString* user, const OString* channel);
// Runs work, whose addGameEvent calls are made on this thread, as one transaction: several events cost one
// synced write, and all of them are kept or none. False when it was not committed.
bool addGameEventsTogether(const std::function<bool()>& work);
// The play has ended after seconds measured on the monotonic clock; its end
// label is its start label plus that.
void endGameEvent(int64_t eventId, int64_t seconds);
// Only an event of that user and channel: a page never acknowledges another channel's.
void acknowledgeEvent(int64_t eventId, const OString* user, const OString* channel);
void acknowledgeGameEvents(const OString* game, const OString* user, const OString* channel);
// History: the channel's events that no answer lists any more (acknowledged,
// or not the latest of their game and type, or of a game with no row for
// that user and channel) beyond the newest keep go, oldest first; every
// channel's when channel is null. The number deleted.
int64_t pruneEvents(const OString* channel, int64_t keep);
// Events whose game id or channel code is out of bounds (empty, over 64
// characters, or outside the routes' sets), as earlier versions left them. The number deleted.
int64_t removeEventsOverBounds();

// Unacknowledged failed launches; root "failed".
std::unique_ptr<DatabaseQueryJson> getFailedPlayEvents(const OString* user, const OString* channel);
// Unacknowledged finished plays with "duration_in_seconds"; root "played".
std::unique_ptr<DatabaseQueryJson> getPlayedEvents(const OString* user, const OString* channel);
// The latest unacknowledged download event of each game with the progress and
// state of that user's and channel's row; root "installing".
std::unique_ptr<DatabaseQueryJson> getDownloadStatusEvents(const OString* user, const OString* channel);

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDOREVENTS_H

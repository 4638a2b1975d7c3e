/*
 * Stores and reads game events through the events connection kept in the host state. Each function
 * fetches that connection through events() and, when it is null, returns 0, null or false, or does
 * nothing. Writes bind their values to fixed statements. Reads return a JSON document under a
 * fixed root. Pruning first runs a LIMIT 1 check and deletes only when that finds a row; the check
 * and the delete share one selection text and one set of bound values.
 */
#include "tovexe/src/library/ludorevents.h"

#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

// Bound in place of a missing text, so the NOT NULL columns of the insert still accept the row.
constexpr OString kNull{u"null"};
constexpr OString kInsert{
    u"INSERT INTO events (game_id, game_user_id, channel_id, event_type, event_code, failure_code, event_message) "
    u"VALUES (?, ?, ?, ?, ?, ?, ?)"};
// The end is the start's label plus the measured play: a wall clock set back
// or forward meanwhile changes neither the duration nor its sign.
constexpr OString kEnd{
    u"UPDATE events SET op_event_endtime = datetime(event_time, '+' || ? || ' seconds') WHERE ID = ?"};
// The user and channel in the WHERE make an id from another channel change no row.
constexpr OString kAcknowledge{
    u"UPDATE events SET acknowledged = 1 WHERE ID = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kAcknowledgeGame{
    u"UPDATE events SET acknowledged = 1 WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
// Every unacknowledged play event whose code is not the bound success code.
constexpr OString kFailedPlays{
    u"SELECT ID AS event_id, event_code, failure_code, event_message AS failure_message, event_time, "
    u"game_id AS game_code FROM events WHERE event_type = ? AND acknowledged = 0 AND game_user_id = ? AND "
    u"channel_id = ? AND event_code <> ?"};
// Whole seconds between the two stamps, exact (a difference of Julian days
// times 86400 can land a hair below the whole second).
constexpr OString kPlayed{
    u"SELECT ID AS event_id, event_code, failure_code, event_message AS failure_message, event_time, "
    u"game_id AS game_code, CAST(strftime('%s', op_event_endtime) - strftime('%s', event_time) AS INTEGER) "
    u"AS duration_in_seconds FROM events WHERE event_type = ? AND acknowledged = 0 AND game_user_id = ? AND "
    u"channel_id = ? AND event_code = ? AND op_event_endtime <> ?"};
// The subquery keeps each game's highest ID, which is its latest download event. The LEFT JOIN
// keeps events of games with no row, whose progress and status then read NULL. The CASE reports a
// row in state ?1 as ?2.
constexpr OString kDownloadStatus{
    u"SELECT e.ID AS event_id, e.game_id AS game_code, g.game_download_progress AS downloaded, "
    u"g.install_progress AS installed, CASE WHEN g.game_status = ? THEN ? ELSE g.game_status END AS status, "
    u"e.event_message AS message, e.event_code AS event_code FROM events e LEFT JOIN games g ON g.game_id = e.game_id "
    u"AND g.game_user_id = e.game_user_id AND g.channel_id = e.channel_id "
    u"WHERE e.ID IN (SELECT MAX(ID) FROM events WHERE event_type = ? AND acknowledged = 0 AND game_user_id = ? AND "
    u"channel_id = ? GROUP BY game_id) ORDER BY e.ID"};
// The answers and the history's pruning look events up by channel, user and game.
constexpr OString kCreateIndex{
    u"CREATE INDEX IF NOT EXISTS events_by_game ON events (channel_id, game_user_id, game_id, event_type)"};
// The events no answer lists any more, of the channel ?1 (every channel when NULL), newest first per
// channel past the ?2 kept.
#define TOV_PRUNED_EVENTS                                                                                          \
  u"SELECT ID FROM (SELECT ID, row_number() OVER (PARTITION BY channel_id ORDER BY ID DESC) AS n FROM events e "  \
  u"WHERE (?1 IS NULL OR e.channel_id = ?1) AND (e.acknowledged <> 0 OR "                                         \
  u"EXISTS (SELECT 1 FROM events l WHERE l.channel_id = e.channel_id AND l.game_user_id = e.game_user_id AND "    \
  u"l.game_id = e.game_id AND l.event_type = e.event_type AND l.ID > e.ID) OR "                                   \
  u"NOT EXISTS (SELECT 1 FROM games g WHERE g.game_id = e.game_id AND g.game_user_id = e.game_user_id AND "       \
  u"g.channel_id = e.channel_id))) WHERE n > ?2"
// LIMIT 1 lets the check stop at the first candidate instead of listing them all.
constexpr OString kPrunedEvents{TOV_PRUNED_EVENTS u" LIMIT 1"};
// Same selection and same values as the check, so the delete takes the rows the check saw when
// nothing changed in between.
constexpr OString kDeletePruned{u"DELETE FROM events WHERE ID IN (" TOV_PRUNED_EVENTS u")"};
#undef TOV_PRUNED_EVENTS
// A GLOB class with ^ matches any character outside the set. The game id set has no '.', the
// channel set has one, as in isSafeGameId and isValidChannelCode. For example, game id "a b" holds
// a blank, so its row is deleted.
constexpr OString kDeleteOverBounds{
    u"DELETE FROM events WHERE length(game_id) NOT BETWEEN 1 AND 64 OR length(channel_id) NOT BETWEEN 1 AND 64 OR "
    u"game_id GLOB '*[^A-Za-z0-9_-]*' OR channel_id GLOB '*[^A-Za-z0-9._-]*'"};
// Bound into the CASE of kDownloadStatus: a removed row is reported as failed.
constexpr OString kRemoved{u"removed"};
constexpr OString kFailed{u"failed"};

Database* events() { return Tovhost::state().eventsDatabase.get(); }

const OString* orNull(const OString* text) { return text != nullptr ? text : &kNull; }

}  // namespace

// The index's result is not checked: an index that could not be made still leaves the table
// usable.
bool createEventsTable(Database* database) {
  if (database == nullptr) return false;
  if (!database->createTableIfMissing(&TABLE_EVENTS, &SQL_CREATE_EVENTS)) return false;
  database->execute(&kCreateIndex);
  return true;
}

int64_t pruneEvents(const OString* channel, int64_t keep) {
  Database* db = events();
  if (db == nullptr) return 0;
  // A negative keep counts as 0, so every prunable event of the channel goes. The window numbers
  // only prunable events. With keep 20 and 25 such events, n runs 1 to 25, and the five oldest (n
  // 21 to 25) are deleted.
  Database::Values values{channel, keep < 0 ? 0 : keep};
  // Nothing to delete is the usual case: asked without a write.
  if (db->executeCountResults(&kPrunedEvents, values) == 0) return 0;
  int64_t deleted = db->executeChanges(&kDeletePruned, values);
  // A negative result from the delete is reported as nothing deleted.
  return deleted > 0 ? deleted : 0;
}

int64_t removeEventsOverBounds() {
  Database* db = events();
  int64_t deleted = db != nullptr ? db->executeChanges(&kDeleteOverBounds) : 0;
  return deleted > 0 ? deleted : 0;
}

int64_t addGameEvent(int type, int32_t code, const OString* failureCode, const OString* message, const OString* game,
                     const OString* user, const OString* channel) {
  return addGameEventOn(events(), type, code, failureCode, message, game, user, channel);
}

int64_t addGameEventOn(Database* db, int type, int32_t code, const OString* failureCode, const OString* message,
                       const OString* game, const OString* user, const OString* channel) {
  if (db == nullptr) return 0;
  // Any type other than EVENT_PLAY is stored as a download, which also keeps the index inside
  // EventTypes. For example, type 7 gives "download".
  const OString* typeName = EventTypes[type == EVENT_PLAY ? EVENT_PLAY : EVENT_DOWNLOAD];
  int64_t id = 0;
  // On success the new row's id is written into id. On failure the function answers 0.
  if (!db->execute(&kInsert,
                   {orNull(game), orNull(user), orNull(channel), typeName, code, orNull(failureCode), orNull(message)},
                   &id)) {
    return 0;
  }
  return id;
}

bool addGameEventsTogether(const std::function<bool()>& work) {
  Database* db = events();
  // Without a connection, work is never run and the answer is false.
  return db != nullptr && db->transaction(work);
}

void endGameEvent(int64_t eventId, int64_t seconds) {
  // A negative reading is stored as 0, so the end equals the start. For example, 90 seconds sets
  // the end to event_time plus 90 seconds.
  if (Database* db = events()) db->execute(&kEnd, {seconds > 0 ? seconds : 0, eventId});
}

void acknowledgeEvent(int64_t eventId, const OString* user, const OString* channel) {
  if (Database* db = events()) db->execute(&kAcknowledge, {eventId, user, channel});
}

void acknowledgeGameEvents(const OString* game, const OString* user, const OString* channel) {
  if (Database* db = events()) db->execute(&kAcknowledgeGame, {game, user, channel});
}

std::unique_ptr<DatabaseQueryJson> getFailedPlayEvents(const OString* user, const OString* channel) {
  Database* db = events();
  if (db == nullptr) return nullptr;
  return db->executeForJson(&kFailedPlays, {&EVENT_TYPE_PLAY, user, channel, int32_t{PLAY_EVENT_OK}}, &ROOT_FAILED);
}

std::unique_ptr<DatabaseQueryJson> getPlayedEvents(const OString* user, const OString* channel) {
  Database* db = events();
  if (db == nullptr) return nullptr;
  // The trailing 0 is compared with op_event_endtime, whose default is 0, so only plays that
  // endGameEvent has ended are listed.
  return db->executeForJson(&kPlayed, {&EVENT_TYPE_PLAY, user, channel, int32_t{PLAY_EVENT_OK}, 0}, &ROOT_PLAYED);
}

std::unique_ptr<DatabaseQueryJson> getDownloadStatusEvents(const OString* user, const OString* channel) {
  Database* db = events();
  if (db == nullptr) return nullptr;
  // The values follow the order of the ? marks: the CASE pair first, then the type, the user and
  // the channel.
  return db->executeForJson(&kDownloadStatus, {&kRemoved, &kFailed, &EVENT_TYPE_DOWNLOAD, user, channel},
                            &ROOT_INSTALLING);
}

}  // namespace Ludor

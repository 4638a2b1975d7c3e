/*
 * Keeps the games table and a side "plays" table that holds one launch record per games row, and
 * turns their rows into GameRow and PlayRecord structs through readRows, readRow and playRecord.
 * Transitions go through move, change or moveChecked, which append the row's ID, game, user,
 * channel and status as read to the UPDATE's WHERE clause. A caller holding a stale row therefore
 * changes zero rows and gets false. together and markPlaying put a transition and other writes in
 * one db_ transaction and restore the caller's row when it rolls back. The statements expect the
 * tables that createTables makes.
 */
#include "tovexe/src/library/gamesstore.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "corelib/ologger.h"
#include "corelib/ostringoutputstream.h"
#include "tovexe/src/process/tovhoststate.h"

namespace Ludor {

namespace {

// A key of game, user and channel; find and check use only the first row returned.
constexpr OString kSelectRow{u"SELECT * FROM games WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
// Ten placeholders in column order; insertDownloading binds 0 for download progress, time played
// and is_playable.
constexpr OString kInsert{
    u"INSERT INTO games (game_id, game_user_id, game_status, op_game_download_state_data, game_download_progress, "
    u"time_played, install_type, channel_id, sku_id, is_playable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"};
// The two status placeholders take "ready" and "playing", so a game that is running still counts
// as installed.
constexpr OString kSelectInstalled{
    u"SELECT game_id, last_played_at FROM games WHERE game_user_id = ? AND channel_id = ? AND "
    u"(game_status = ? OR game_status = ?)"};
constexpr OString kSelectPlaying{
    u"SELECT game_id FROM games WHERE game_user_id = ? AND channel_id = ? AND game_status = ?"};
// rowsInStates runs this once for each state it is asked about.
constexpr OString kSelectByStatus{u"SELECT * FROM games WHERE game_status = ?"};
// Kept beside the games table: which process each playing row runs as.
constexpr OString kTablePlays{u"plays"};
// game_row is the games row's ID and is the primary key, so each games row has at most one play
// record.
constexpr OString kCreatePlays{
    u"CREATE TABLE plays (game_row INTEGER PRIMARY KEY, pid INTEGER NOT NULL, process_start INTEGER NOT NULL, "
    u"play_event INTEGER NOT NULL, started_at INTEGER NOT NULL, time_played INTEGER NOT NULL, boot_id TEXT, "
    u"owner INTEGER)"};
// A table made before the boot and owner were kept gets them; its rows, without them, match no process.
constexpr OString kPlaysHaveBoot{u"SELECT name FROM pragma_table_info('plays') WHERE name = 'boot_id'"};
// This and kAddOwner run only when the plays table lacks boot_id; a freshly created table already
// has both columns.
constexpr OString kAddBoot{u"ALTER TABLE plays ADD COLUMN boot_id TEXT"};
constexpr OString kAddOwner{u"ALTER TABLE plays ADD COLUMN owner INTEGER"};
// REPLACE overwrites an earlier record for the same game_row instead of failing on the primary
// key.
constexpr OString kInsertPlay{
    u"INSERT OR REPLACE INTO plays (game_row, pid, process_start, play_event, started_at, time_played, boot_id, "
    u"owner) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"};
constexpr OString kSelectPlay{u"SELECT * FROM plays WHERE game_row = ?"};
constexpr OString kSetPlayEvent{u"UPDATE plays SET play_event = ? WHERE game_row = ?"};
constexpr OString kDeletePlay{u"DELETE FROM plays WHERE game_row = ?"};
// Out of bounds: what the game routes and the channel code rule refuse today.
#define TOV_OVER_BOUNDS                                                                                          \
  u"length(game_id) NOT BETWEEN 1 AND 64 OR length(channel_id) NOT BETWEEN 1 AND 64 OR "                         \
  u"game_id GLOB '*[^A-Za-z0-9_-]*' OR channel_id GLOB '*[^A-Za-z0-9._-]*'"
// A negated GLOB class matches any value holding one character outside the set. For example, a
// game id containing a space or a dot is out of bounds, while a channel id may contain a dot.
constexpr OString kSelectOverBounds{u"SELECT * FROM games WHERE " TOV_OVER_BOUNDS};
#undef TOV_OVER_BOUNDS
// The match is on ID, game and channel only; the user is not compared.
constexpr OString kDeleteRow{u"DELETE FROM games WHERE ID = ? AND game_id = ? AND channel_id = ?"};
// The "removed" rows (?2) of the channel ?1 (every channel when NULL) past the ?3 newest of their channel.
#define TOV_PRUNED_ROWS                                                                                   \
  u"SELECT ID FROM (SELECT ID, row_number() OVER (PARTITION BY channel_id ORDER BY ID DESC) AS n FROM games " \
  u"WHERE (?1 IS NULL OR channel_id = ?1) AND game_status = ?2) WHERE n > ?3"
// LIMIT 1 makes the count 0 or 1, a cheap existence test. For a channel whose removed rows have
// IDs 9, 7 and 3 and keep 2, row_number gives 1, 2, 3, so only ID 3 is selected.
constexpr OString kSelectPruned{TOV_PRUNED_ROWS u" LIMIT 1"};
// The numbered placeholders ?1 to ?3 let all three statements share one Values list.
constexpr OString kDeletePruned{u"DELETE FROM games WHERE ID IN (" TOV_PRUNED_ROWS u")"};
// Has to run before kDeletePruned, because its subquery finds the games rows to prune; once they
// are deleted it selects nothing.
constexpr OString kDeletePrunedPlays{u"DELETE FROM plays WHERE game_row IN (" TOV_PRUNED_ROWS u")"};
#undef TOV_PRUNED_ROWS
// The root key under which playRecord's query returns its rows.
constexpr OString kData{u"data"};
// Column names of the plays table, read by playRecord.
constexpr OString kPid{u"pid"};
constexpr OString kProcessStart{u"process_start"};
constexpr OString kPlayEvent{u"play_event"};
constexpr OString kStartedAt{u"started_at"};
constexpr OString kTimePlayed{u"time_played"};
constexpr OString kBootId{u"boot_id"};
constexpr OString kOwner{u"owner"};

// States outside DOWNLOADING..REMOVED, such as GAME_STATE_NONE, give null, and rowsInStates skips
// them; the names table is indexed one below the state's number.
const OString* stateName(GameState state) {
  if (state < GAME_STATE_DOWNLOADING || state > GAME_STATE_REMOVED) return nullptr;
  return GameStateNames[state - 1];
}

// The key is unusable when any one of its three parts is missing.
bool keyMissing(const OString* game, const OString* user, const OString* channel) {
  return isMissing(game) || isMissing(user) || isMissing(channel);
}

// A column absent from the row document becomes an empty optional rather than empty text.
std::optional<OString> optionalText(const OJSon& row, const OString* column) {
  if (!row.hasKey(column)) return std::nullopt;
  return *row.getString(column);
}

// The row under the cursor.
GameRow readRow(const OJSon& row) {
  // The state is derived from the stored status text, so the two agree when read; numeric columns
  // are taken as returned.
  GameRow r;
  r.id = row.getInt64(&COLUMN_ID);
  r.game = *row.getString(&COLUMN_GAME_ID);
  r.user = *row.getString(&COLUMN_GAME_USER_ID);
  r.channel = *row.getString(&COLUMN_CHANNEL_ID);
  r.status = *row.getString(&COLUMN_GAME_STATUS);
  r.state = static_cast<GameState>(getGameStateNumber(&r.status));
  r.downloadState = optionalText(row, &COLUMN_DOWNLOAD_STATE_DATA);
  r.downloadProgress = row.getInt64(&COLUMN_DOWNLOAD_PROGRESS);
  r.timePlayed = row.getInt64(&COLUMN_TIME_PLAYED);
  r.lastPlayedAt = optionalText(row, &COLUMN_LAST_PLAYED_AT);
  r.installType = optionalText(row, &COLUMN_INSTALL_TYPE);
  r.installProgress = row.getInt64(&COLUMN_INSTALL_PROGRESS);
  r.installedAt = optionalText(row, &COLUMN_INSTALLED_AT);
  r.launchCommand = optionalText(row, &COLUMN_LAUNCH_COMMAND);
  r.skuId = optionalText(row, &COLUMN_SKU_ID);
  r.installDirectory = optionalText(row, &COLUMN_INSTALL_DIRECTORY);
  r.playable = row.getInt64(&COLUMN_IS_PLAYABLE) != 0;
  return r;
}

// Moves the document's cursor to each array element in turn; selectParent returns it to the array
// so the next selectIndex resolves. A missing root gives an empty vector, and an element that
// cannot be selected is skipped.
std::vector<GameRow> readRows(DatabaseQueryJson* document, const OString* root) {
  std::vector<GameRow> rows;
  if (!document->selectKey(root)) return rows;
  for (uint32_t i = 0, n = document->size(); i < n; ++i) {
    if (!document->selectIndex(static_cast<int>(i))) continue;
    rows.push_back(readRow(*document));
    document->selectParent();
  }
  return rows;
}

// Year, month, day, hours, minutes, seconds of a "%d-%2d-%d %2d:%2d:%2d" stamp,
// so that an unpadded day still sorts by time.
std::array<int, 6> stampFields(const OString& stamp) {
  // Fields start at zero, so any field sscanf cannot parse compares as 0. Numbers compare by
  // value: day 5 sorts before day 12, where comparing the text "5" and "12" would put 12 first.
  std::array<int, 6> f{};
  std::sscanf(stamp.narrow().c_str(), "%d-%d-%d %d:%d:%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  return f;
}

// A linear search over a short literal list.
bool isOneOf(GameState state, std::initializer_list<GameState> states) {
  return std::find(states.begin(), states.end(), state) != states.end();
}

// The download state a new download starts from: the manifest URL a resume
// needs, or NULL when the request names none.
std::unique_ptr<OString> resumeRecord(const OJSon* request) {
  // A null request, or one without a URL, gives null, which is then bound as a NULL column.
  // Otherwise the URL is written into a one-member JSON object and returned as text.
  auto url = request != nullptr ? request->getString(&REQUEST_URL) : nullptr;
  if (isMissing(url.get())) return nullptr;
  auto record = OJSon::createObject();
  record->setString(&REQUEST_URL, url.get());
  OStringOutputStream text;
  record->write(&text);
  return std::move(text.text);
}

// The nullable text as a bound value: NULL when empty.
Database::Value nullable(const std::optional<OString>& text) {
  // Used with IS in WHERE clauses, so an empty optional matches a NULL column.
  return text ? Database::Value(&*text) : Database::Value(static_cast<const OString*>(nullptr));
}

}  // namespace

// Takes ownership of the connection; a null connection is allowed.
GamesStore::GamesStore(std::unique_ptr<Database> connection) : db_(std::move(connection)) {}

GamesStore::~GamesStore() = default;

// Only the games table decides the result; a failure on the plays table or its added columns is
// not reported.
bool GamesStore::createTables() {
  if (!db_) return false;
  bool games = db_->tableExists(&TABLE_GAMES) || db_->execute(&SQL_CREATE_GAMES);
  if (db_->createTableIfMissing(&kTablePlays, &kCreatePlays) && db_->executeCountResults(&kPlaysHaveBoot) == 0) {
    db_->execute(&kAddBoot);
    db_->execute(&kAddOwner);
  }
  return games;
}

// A missing key part, a missing root or no match all give nullopt.
std::optional<GameRow> GamesStore::find(const OString* game, const OString* user, const OString* channel) {
  if (!db_ || keyMissing(game, user, channel)) return std::nullopt;
  auto document = db_->executeForJson(&kSelectRow, {game, user, channel}, &ROOT_GAMES);
  auto rows = readRows(document.get(), &ROOT_GAMES);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// No row, or no connection, reads as GAME_STATE_NONE.
GameState GamesStore::state(const OString* game, const OString* user, const OString* channel) {
  auto row = find(game, user, channel);
  return row ? row->state : GAME_STATE_NONE;
}

// The per-state results are merged and sorted by ascending ID, so the order does not depend on the
// order of the states list.
std::vector<GameRow> GamesStore::rowsInStates(std::initializer_list<GameState> states) {
  std::vector<GameRow> all;
  if (!db_) return all;
  for (GameState state : states) {
    const OString* name = stateName(state);
    if (name == nullptr) continue;
    auto document = db_->executeForJson(&kSelectByStatus, {name}, &ROOT_GAMES);
    auto rows = readRows(document.get(), &ROOT_GAMES);
    for (auto& row : rows) all.push_back(std::move(row));
  }
  std::sort(all.begin(), all.end(), [](const GameRow& a, const GameRow& b) { return a.id < b.id; });
  return all;
}

// A failed query gives null, as does an empty or missing game id in the first row.
std::unique_ptr<OString> GamesStore::playingGame(const OString* user, const OString* channel) {
  if (!db_ || isMissing(user) || isMissing(channel)) return nullptr;
  auto document = db_->executeForJson(&kSelectPlaying, {user, channel, &GAME_STATUS_PLAYING}, &ROOT_GAMES);
  auto status = document->getString(&MEMBER_STATUS);
  if (!status->equals(&STATUS_WORD_SUCCESS)) return nullptr;
  auto game = firstRowText(document.get(), &ROOT_GAMES, &COLUMN_GAME_ID);
  return isMissing(game.get()) ? nullptr : std::move(game);
}

// The raw query document, including its status member, for the caller to read.
std::unique_ptr<DatabaseQueryJson> GamesStore::rowDocument(const OString* game, const OString* user,
                                                           const OString* channel) {
  if (!db_ || keyMissing(game, user, channel)) return nullptr;
  return db_->executeForJson(&kSelectRow, {game, user, channel}, &ROOT_GAMES);
}

// When the root is missing, for example because the query failed, the raw document is returned as
// it is.
std::unique_ptr<DatabaseQueryJson> GamesStore::installedGameCodes(const OString* user, const OString* channel) {
  if (!db_ || isMissing(user) || isMissing(channel)) return nullptr;
  auto rows = db_->executeForJson(&kSelectInstalled, {user, channel, &GAME_STATUS_READY, &GAME_STATUS_PLAYING},
                                  &ROOT_INSTALLED);
  if (!rows->selectKey(&ROOT_INSTALLED)) return rows;

  struct Entry {
    std::unique_ptr<OString> code;
    bool played;
    std::array<int, 6> when;
  };
  std::vector<Entry> entries;
  for (uint32_t i = 0, n = rows->size(); i < n; ++i) {
    if (!rows->selectIndex(static_cast<int>(i))) continue;
    // For a never-played entry, "when" stays all zero; the played flag decides its place before
    // "when" is compared.
    Entry entry{rows->getString(&COLUMN_GAME_ID), rows->hasKey(&COLUMN_LAST_PLAYED_AT), {}};
    if (entry.played) entry.when = stampFields(*rows->getString(&COLUMN_LAST_PLAYED_AT));
    entries.push_back(std::move(entry));
    rows->selectParent();
  }
  // Played entries come first, and among them larger field arrays come first, compared year, then
  // month, and so on. stable_sort keeps query order for equal stamps and among never-played
  // entries.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.played != b.played) return a.played;
    return a.when > b.when;
  });

  // The answer is rebuilt from scratch, carrying only game_code members under a success status.
  auto answer = OJSon::createObject();
  answer->setString(&MEMBER_STATUS, &STATUS_WORD_SUCCESS);
  answer->createArray(&ROOT_INSTALLED);
  for (const Entry& entry : entries) {
    OJSon row;
    row.setString(&MEMBER_GAME_CODE, entry.code.get());
    answer->putDocument(&ROOT_INSTALLED, &row);
  }
  return answer;
}

// A record without owner gets -1, and one without boot_id keeps an empty bootId, the case of rows
// written before those columns existed.
std::optional<PlayRecord> GamesStore::playRecord(int64_t rowId) {
  if (!db_) return std::nullopt;
  auto document = db_->executeForJson(&kSelectPlay, {rowId}, &kData);
  if (!document->selectKey(&kData) || document->size() == 0 || !document->selectIndex(0)) return std::nullopt;
  PlayRecord record;
  record.pid = static_cast<pid_t>(document->getInt64(&kPid));
  record.processStart = static_cast<uint64_t>(document->getInt64(&kProcessStart));
  record.playEventId = document->getInt64(&kPlayEvent);
  record.startedAt = document->getInt64(&kStartedAt);
  record.timePlayed = document->getInt64(&kTimePlayed);
  if (document->hasKey(&kBootId)) record.bootId = *document->getString(&kBootId);
  record.owner = document->hasKey(&kOwner) ? document->getInt64(&kOwner) : -1;
  return record;
}

// A failed query gives kUnreadable. No row, a different ID, or a different status gives kChanged:
// a row deleted and inserted again under the same key has a new ID, so it counts as changed.
RowCheck GamesStore::check(const GameRow& row) {
  if (!db_) return RowCheck::kUnreadable;
  auto document = db_->executeForJson(&kSelectRow, {&row.game, &row.user, &row.channel}, &ROOT_GAMES);
  if (!document->getString(&MEMBER_STATUS)->equals(&STATUS_WORD_SUCCESS)) return RowCheck::kUnreadable;
  auto rows = readRows(document.get(), &ROOT_GAMES);
  bool holds = !rows.empty() && rows.front().id == row.id && rows.front().status == row.status;
  return holds ? RowCheck::kHolds : RowCheck::kChanged;
}

// Counts across every user and channel.
bool GamesStore::hasGameId(const OString* game) {
  static constexpr OString kCountRows{u"SELECT ID FROM games WHERE game_id = ?"};
  return db_ && !isMissing(game) && db_->executeCountResults(&kCountRows, {game}) != 0;
}

// Refused also covers a failed insert, such as one stopped by a constraint on the game id.
InsertResult GamesStore::insertDownloading(const OJSon* request, const OString* game, const OString* user,
                                           const OString* channel) {
  if (!db_ || request == nullptr || keyMissing(game, user, channel)) return InsertResult::Refused;
  auto installType = request->getString(&REQUEST_INSTALL_TYPE);
  if (isMissing(installType.get())) return InsertResult::Refused;
  auto sku = request->getString(&REQUEST_SKU_ID);
  // Without a sku_id, the game id is stored as the sku.
  if (isMissing(sku.get())) sku = OString::clone(game);
  // The manifest URL is in the row from its first write: a kill right after the answer leaves it resumable.
  auto record = resumeRecord(request);
  // The UNIQUE game id refuses a second row for the id, whoever asks.
  bool inserted = db_->execute(
      &kInsert, {game, user, &GAME_STATUS_DOWNLOADING, record.get(), 0, 0, installType, channel, sku, 0});
  return inserted ? InsertResult::Inserted : InsertResult::Refused;
}

// The statement is built as "game_status = ?[, set] WHERE key AND old status". Values are bound as
// the new status, then the set values, then ID, game, user, channel and old status. The
// placeholder count in set must match values. For markInstalling it binds installing, 100, then
// the row's key and "downloading".
bool GamesStore::move(GameRow& row, const OString* to, GameState toState, const char* set,
                      const Database::Values& values) {
  if (!db_) return false;
  std::string statement = "UPDATE games SET game_status = ?";
  if (set != nullptr) statement.append(", ").append(set);
  statement.append(" WHERE ID = ? AND game_id = ? AND game_user_id = ? AND channel_id = ? AND game_status = ?");
  OString text{std::string_view(statement)};
  Database::Values all{to};
  all.insert(all.end(), values.begin(), values.end());
  all.insert(all.end(), {row.id, &row.game, &row.user, &row.channel, &row.status});
  // Zero changed rows means the table no longer holds the row as read; the caller's row is left as
  // it was.
  if (db_->executeChanges(&text, all) <= 0) return false;
  row.status = *to;
  row.state = toState;
  return true;
}

// Same guard as move, but the status stays the same and the caller's row is not updated; set must
// be given.
bool GamesStore::change(const GameRow& row, const char* set, const Database::Values& values) {
  if (!db_) return false;
  std::string statement = std::string("UPDATE games SET ") + set +
                          " WHERE ID = ? AND game_id = ? AND game_user_id = ? AND channel_id = ? AND game_status = ?";
  OString text{std::string_view(statement)};
  Database::Values all = values;
  all.insert(all.end(), {row.id, &row.game, &row.user, &row.channel, &row.status});
  return db_->executeChanges(&text, all) > 0;
}

// The state check here runs on the caller's copy; the SQL guard then checks it against the table.
bool GamesStore::startDownloading(GameRow& row, const OJSon* request, const Alongside& alongside) {
  if (!isOneOf(row.state, {GAME_STATE_REMOVED, GAME_STATE_DOWNLOADING, GAME_STATE_INSTALLING,
                           GAME_STATE_DOWNLOAD_PAUSED_BY_SERVICE, GAME_STATE_DOWNLOAD_PAUSED_BY_USER,
                           GAME_STATE_INSTALL_PAUSED_BY_SERVICE, GAME_STATE_INSTALL_PAUSED_BY_USER})) {
    return false;
  }
  auto record = resumeRecord(request);
  std::string set;
  Database::Values values;
  if (record) {
    set = "op_game_download_state_data = ?";
    values.push_back(record.get());
  }
  // A removed row's figures are its last install's: the new download starts from nothing, and its thread
  // counts what is on disk from its first poll on.
  bool fresh = row.state == GAME_STATE_REMOVED;
  if (fresh) {
    // For a removed row with a URL, set becomes the download-state column plus both progress
    // columns, bound to the record and two zeros.
    set.append(set.empty() ? "" : ", ").append("game_download_progress = ?, install_progress = ?");
    values.insert(values.end(), {int64_t{0}, int64_t{0}});
  }
  bool moved = together(
      row,
      [&] {
        // An empty set passes null, so only the status changes.
        return move(row, &GAME_STATUS_DOWNLOADING, GAME_STATE_DOWNLOADING, set.empty() ? nullptr : set.c_str(),
                    values);
      },
      alongside);
  if (!moved) return false;
  // The in-memory fields are updated only after the write succeeded.
  if (record) row.downloadState = *record;
  if (fresh) row.downloadProgress = row.installProgress = 0;
  return true;
}

// Without alongside, there is no transaction. With it, a rollback undoes the table change, but
// move has already updated the caller's row, so the copy taken before is restored.
bool GamesStore::together(GameRow& row, const std::function<bool()>& move, const Alongside& alongside) {
  if (!alongside) return move();
  if (!db_) return false;
  // Each commit after the last byte is a flush the page waits behind: the change and its events are one.
  GameRow before = row;
  if (db_->transaction([&] { return move() && alongside(db_.get()); })) return true;
  row = std::move(before);
  return false;
}

// Download progress is written as 100 in the same UPDATE as the state change.
bool GamesStore::markInstalling(GameRow& row, const Alongside& alongside) {
  if (row.state != GAME_STATE_DOWNLOADING) return false;
  return together(
      row, [&] { return move(row, &GAME_STATUS_INSTALLING, GAME_STATE_INSTALLING, "game_download_progress = ?", {100}); },
      alongside);
}

bool GamesStore::markReady(GameRow& row, const OString* installedAt, const OString* launchCommand,
                           const OString* installDirectory, const Alongside& alongside) {
  if (row.state != GAME_STATE_INSTALLING) return false;
  // One statement: the row is ready with everything a launch needs, or untouched.
  return together(
      row,
      [&] {
        return move(row, &GAME_STATUS_READY, GAME_STATE_READY,
                    "installed_at = ?, launch_command = ?, install_directory = ?, install_progress = ?, "
                    "is_playable = ?",
                    {installedAt, launchCommand, installDirectory, 100, 1});
      },
      alongside);
}

// GAME_STATE_READY, PLAYING, UNINSTALLING and REMOVED are not unfinished, so markUnavailable
// refuses them.
bool GamesStore::isUnfinished(GameState state) {
  return isOneOf(state, {GAME_STATE_DOWNLOADING, GAME_STATE_INSTALLING, GAME_STATE_DOWNLOAD_PAUSED_BY_SERVICE,
                         GAME_STATE_DOWNLOAD_PAUSED_BY_USER, GAME_STATE_INSTALL_PAUSED_BY_SERVICE,
                         GAME_STATE_INSTALL_PAUSED_BY_USER});
}

// The caller's row gets the "unavailable" status with GAME_STATE_NONE as its state.
bool GamesStore::markUnavailable(GameRow& row) {
  if (!isUnfinished(row.state)) return false;
  return move(row, &GAME_STATUS_UNAVAILABLE, GAME_STATE_NONE, nullptr, {});
}

// Moves a copy of the row, so a failed play insert rolls back the transaction and leaves the
// caller's row untouched; the insert is keyed on the row's ID.
bool GamesStore::markPlaying(GameRow& row, const OString* lastPlayedAt, const PlayRecord& record) {
  if (row.state != GAME_STATE_READY || !db_) return false;
  // The row and its process are recorded together, or neither is.
  GameRow moved = row;
  bool done = db_->transaction([&] {
    if (!move(moved, &GAME_STATUS_PLAYING, GAME_STATE_PLAYING, "last_played_at = ?", {lastPlayedAt})) return false;
    return db_->execute(&kInsertPlay, {row.id, static_cast<int64_t>(record.pid),
                                       static_cast<int64_t>(record.processStart), record.playEventId,
                                       record.startedAt, record.timePlayed, &record.bootId, record.owner});
  });
  if (done) row = std::move(moved);
  return done;
}

// False when the row has no play record or there is no connection.
bool GamesStore::setPlayEvent(int64_t rowId, int64_t playEventId) {
  return db_ && db_->executeChanges(&kSetPlayEvent, {playEventId, rowId}) > 0;
}

// The WHERE has no status guard, so the play time is written whatever the state. The CASE turns
// only "playing" into "ready".
bool GamesStore::endPlay(GameRow& row, int64_t timePlayed) {
  if (!db_) return false;
  // The play time counts whatever happened to the row; only a row still
  // playing goes back to ready (one uninstalled meanwhile stays removed).
  static constexpr OString kEndPlay{
      u"UPDATE games SET time_played = ?, game_status = CASE WHEN game_status = ? THEN ? ELSE game_status END "
      u"WHERE ID = ? AND game_id = ? AND game_user_id = ? AND channel_id = ?"};
  bool changed = false;
  // The lambda always commits, so the play record is deleted even when the UPDATE matched no row.
  db_->transaction([&] {
    changed = db_->executeChanges(&kEndPlay, {timePlayed, &GAME_STATUS_PLAYING, &GAME_STATUS_READY, row.id,
                                              &row.game, &row.user, &row.channel}) > 0;
    db_->execute(&kDeletePlay, {row.id});
    return true;
  });
  // The caller's row moves to ready only when it was playing; other states stay as they were.
  if (changed && row.state == GAME_STATE_PLAYING) {
    row.status = GAME_STATUS_READY;
    row.state = GAME_STATE_READY;
  }
  return changed;
}

// The play record is deleted whether or not the move happened.
bool GamesStore::resetPlaying(GameRow& row) {
  if (row.state != GAME_STATE_PLAYING || !db_) return false;
  bool moved = move(row, &GAME_STATUS_READY, GAME_STATE_READY, "is_playable = ?", {1});
  db_->execute(&kDeletePlay, {row.id});
  return moved;
}

// No state check on the caller's copy; only the status-as-read guard in move applies.
bool GamesStore::markUninstalling(GameRow& row) {
  return move(row, &GAME_STATUS_UNINSTALLING, GAME_STATE_UNINSTALLING, nullptr, {});
}

bool GamesStore::markCheckedUninstalling(GameRow& row) {
  return moveChecked(row, &GAME_STATUS_UNINSTALLING, GAME_STATE_UNINSTALLING);
}

bool GamesStore::markCheckedRemoved(GameRow& row) { return moveChecked(row, &GAME_STATUS_REMOVED, GAME_STATE_REMOVED); }

// IS compares NULL with NULL as equal. If another writer set a folder or launch command after the
// read, nothing matches and false is returned.
bool GamesStore::moveChecked(GameRow& row, const OString* to, GameState toState) {
  if (!isOneOf(row.state, {GAME_STATE_READY, GAME_STATE_PLAYING}) || !db_) return false;
  // What the check found wanting must still be so.
  std::string statement =
      "UPDATE games SET game_status = ? WHERE ID = ? AND game_id = ? AND game_user_id = ? AND channel_id = ? AND "
      "game_status = ? AND install_directory IS ? AND launch_command IS ?";
  OString text{std::string_view(statement)};
  if (db_->executeChanges(&text, {to, row.id, &row.game, &row.user, &row.channel, &row.status,
                                  nullable(row.installDirectory), nullable(row.launchCommand)}) <= 0) {
    return false;
  }
  row.status = *to;
  row.state = toState;
  return true;
}

// Both new values are required. The guard is the same as moveChecked's but leaves the status
// unchanged.
bool GamesStore::moveFolders(GameRow& row, const OString* installDirectory, const OString* launchCommand) {
  if (!db_ || isMissing(installDirectory) || isMissing(launchCommand)) return false;
  static constexpr OString kMove{
      u"UPDATE games SET install_directory = ?, launch_command = ? WHERE ID = ? AND game_id = ? AND game_user_id = ? "
      u"AND channel_id = ? AND game_status = ? AND install_directory IS ? AND launch_command IS ?"};
  if (db_->executeChanges(&kMove, {installDirectory, launchCommand, row.id, &row.game, &row.user, &row.channel,
                                   &row.status, nullable(row.installDirectory), nullable(row.launchCommand)}) <= 0) {
    return false;
  }
  row.installDirectory = *installDirectory;
  row.launchCommand = *launchCommand;
  return true;
}

// Only from "uninstalling"; move's guard then checks that the table agrees.
bool GamesStore::markRemoved(GameRow& row) {
  if (row.state != GAME_STATE_UNINSTALLING) return false;
  return move(row, &GAME_STATUS_REMOVED, GAME_STATE_REMOVED, nullptr, {});
}

// A negative keep is treated as 0, which selects every removed row in scope. A null channel binds
// ?1 as NULL, which covers all channels.
int64_t GamesStore::pruneRemoved(const OString* channel, int64_t keep) {
  if (!db_) return 0;
  Database::Values values{channel, &GAME_STATUS_REMOVED, keep < 0 ? 0 : keep};
  // Nothing to delete is the usual case: asked without a write.
  if (db_->executeCountResults(&kSelectPruned, values) == 0) return 0;
  int64_t deleted = 0;
  // Play records go first while their games rows still exist; a failure in either step rolls both
  // back.
  bool done = db_->transaction([&] {
    if (!db_->execute(&kDeletePrunedPlays, values)) return false;
    deleted = db_->executeChanges(&kDeletePruned, values);
    return deleted >= 0;
  });
  // A failed transaction reports 0, the same as nothing to delete.
  return done && deleted > 0 ? deleted : 0;
}

// Reads every offending row in one query, of any user or state.
std::vector<GameRow> GamesStore::rowsOverBounds() {
  if (!db_) return {};
  auto document = db_->executeForJson(&kSelectOverBounds, {}, &ROOT_GAMES);
  return readRows(document.get(), &ROOT_GAMES);
}

// A result of 0 still counts as success, so a row that is already gone does not fail the delete.
// The play record is removed in the same transaction.
bool GamesStore::deleteOverBounds(const GameRow& row) {
  if (!db_) return false;
  return db_->transaction([&] {
    return db_->execute(&kDeletePlay, {row.id}) &&
           db_->executeChanges(&kDeleteRow, {row.id, &row.game, &row.channel}) >= 0;
  });
}

// Written only while the row keeps the ID and status read; no range check is applied to percent.
bool GamesStore::setDownloadProgress(const GameRow& row, int64_t percent) {
  return change(row, "game_download_progress = ?", {percent});
}

// An empty or missing document is refused before any write.
bool GamesStore::setDownloadState(const GameRow& row, const OString* document) {
  if (isMissing(document)) return false;
  return change(row, "op_game_download_state_data = ?", {document});
}

// Same guard as setDownloadProgress; the state is not changed.
bool GamesStore::setInstallProgress(const GameRow& row, int64_t percent) {
  return change(row, "install_progress = ?", {percent});
}

}  // namespace Ludor

#include "tovexe/src/library/ludorgames.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "corelib/ologger.h"
#include "tovexe/src/process/tovfolders.h"

namespace Ludor {

namespace {

constexpr OString kExists{u"SELECT ID FROM games WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kInsert{
    u"INSERT INTO games (game_id, game_user_id, game_status, game_download_progress, time_played, install_type, "
    u"channel_id, sku_id, is_playable) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"};
constexpr OString kSelectColumn{u"SELECT %s FROM games WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kUpdateColumn{u"UPDATE games SET %s = ? WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kSelectRow{u"SELECT * FROM games WHERE game_id = ? AND game_user_id = ? AND channel_id = ?"};
constexpr OString kSelectInstalled{
    u"SELECT game_id, last_played_at FROM games WHERE game_user_id = ? AND channel_id = ? AND "
    u"(game_status = ? OR game_status = ?)"};
constexpr OString kSelectPlaying{
    u"SELECT game_id FROM games WHERE game_user_id = ? AND channel_id = ? AND game_status = ?"};
constexpr OString kUsersSeparator{u"/"};

// The table's columns: the only names that may stand in a statement as identifiers.
constexpr std::array<const OString*, 16> kColumns = {
    &COLUMN_ID,          &COLUMN_GAME_ID,          &COLUMN_GAME_USER_ID,     &COLUMN_GAME_STATUS,
    &COLUMN_DOWNLOAD_STATE_DATA, &COLUMN_DOWNLOAD_PROGRESS, &COLUMN_TIME_PLAYED, &COLUMN_LAST_PLAYED_AT,
    &COLUMN_INSTALL_TYPE, &COLUMN_INSTALL_PROGRESS, &COLUMN_INSTALLED_AT,   &COLUMN_LAUNCH_COMMAND,
    &COLUMN_CHANNEL_ID,  &COLUMN_SKU_ID,           &COLUMN_INSTALL_DIRECTORY, &COLUMN_IS_PLAYABLE,
};

bool isColumn(const OString* name) {
  return name != nullptr &&
         std::any_of(kColumns.begin(), kColumns.end(), [name](const OString* c) { return c->equals(name); });
}

std::atomic<Database*> connection{nullptr};

// Owner of the connection; never freed, so no exit-time destructor races a thread.
std::unique_ptr<Database>& ownedConnection() {
  static auto* owned = new std::unique_ptr<Database>;
  return *owned;
}

// Year, month, day, hours, minutes, seconds of a "%d-%2d-%d %2d:%2d:%2d" stamp,
// so that an unpadded day still sorts by time.
std::array<int, 6> stampFields(const OString& stamp) {
  std::array<int, 6> f{};
  std::sscanf(stamp.narrow().c_str(), "%d-%d-%d %d:%d:%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  return f;
}

}  // namespace

Database* gamesDatabase() { return connection.load(); }

void setGamesDatabase(std::unique_ptr<Database> database) {
  connection.store(database.get());
  ownedConnection() = std::move(database);
}

int getGameStateNumber(const OString* state) {
  if (isMissing(state)) return GAME_STATE_NONE;
  for (size_t i = 0; i < std::size(GameStateNames); ++i) {
    if (state->equalsIgnoreCase(GameStateNames[i])) return static_cast<int>(i) + 1;
  }
  return GAME_STATE_NONE;
}

bool gameExists(const OString* game, const OString* user, const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || isMissing(game) || isMissing(user) || isMissing(channel)) return false;
  return db->executeCountResults(&kExists, {game, user, channel}) > 0;
}

bool insertGame(const OJSon* request, const OString* game, const OString* user, const OString* state,
                const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || request == nullptr || isMissing(game) || isMissing(user) || isMissing(state) ||
      isMissing(channel)) {
    return false;
  }
  auto installType = request->getString(&REQUEST_INSTALL_TYPE);
  if (isMissing(installType.get())) return false;
  auto sku = request->getString(&REQUEST_SKU_ID);
  if (isMissing(sku.get())) sku = OString::clone(game);
  return db->execute(&kInsert, {game, user, state, 0, 0, installType, channel, sku, 0});
}

std::unique_ptr<DatabaseQueryJson> selectGameColumn(const OString* game, const OString* column, const OString* user,
                                                    const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || !isColumn(column) || !gameExists(game, user, channel)) return nullptr;
  auto statement = OString::format(&kSelectColumn, column);
  return db->executeForJson(statement.get(), {game, user, channel}, &ROOT_GAMES);
}

namespace {

bool setGameValue(const OString* game, const OString* column, const Database::Value& value, const OString* user,
                  const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || !isColumn(column) || !gameExists(game, user, channel)) return false;
  auto statement = OString::format(&kUpdateColumn, column);
  return db->execute(statement.get(), {value, game, user, channel});
}

}  // namespace

bool setGameText(const OString* game, const OString* column, const OString* text, const OString* user,
                 const OString* channel) {
  if (isMissing(text)) return false;
  return setGameValue(game, column, text, user, channel);
}

bool setGameNumber(const OString* game, const OString* column, int64_t value, const OString* user,
                   const OString* channel) {
  return setGameValue(game, column, value, user, channel);
}

void returnCursorTo(OJSon* document, const OString& path) {
  while (!(document->path() == path) && document->selectParent()) {
  }
}

std::unique_ptr<OString> firstRowText(const DatabaseQueryJson* document, const OString* root, const OString* member) {
  if (document == nullptr) return nullptr;
  OJSon* doc = const_cast<DatabaseQueryJson*>(document);
  OString saved(doc->path());
  std::unique_ptr<OString> value;
  if (doc->selectKey(root) && doc->selectIndex(0) && doc->hasKey(member)) value = doc->getString(member);
  returnCursorTo(doc, saved);
  return value;
}

int getGameState(const OString* user, const OString* game, const OString* channel) {
  if (!gameExists(game, user, channel)) return GAME_STATE_NONE;
  auto document = selectGameColumn(game, &COLUMN_GAME_STATUS, user, channel);
  auto state = firstRowText(document.get(), &ROOT_GAMES, &COLUMN_GAME_STATUS);
  return getGameStateNumber(state.get());
}

std::unique_ptr<OJSon> getDownloadStateJson(const OString* user, const OString* game, const OString* channel) {
  auto document = selectGameColumn(game, &COLUMN_DOWNLOAD_STATE_DATA, user, channel);
  auto text = firstRowText(document.get(), &ROOT_GAMES, &COLUMN_DOWNLOAD_STATE_DATA);
  if (isMissing(text.get())) return nullptr;
  return OJSon::parse(text.get());
}

std::unique_ptr<DatabaseQueryJson> getGameRow(const OString* game, const OString* user, const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || isMissing(game) || isMissing(user) || isMissing(channel)) return nullptr;
  return db->executeForJson(&kSelectRow, {game, user, channel}, &ROOT_GAMES);
}

std::unique_ptr<DatabaseQueryJson> getInstalledGameCodes(const OString* user, const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || isMissing(user) || isMissing(channel)) return nullptr;
  auto rows = db->executeForJson(&kSelectInstalled, {user, channel, &GAME_STATUS_READY, &GAME_STATUS_PLAYING},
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
    Entry entry{rows->getString(&COLUMN_GAME_ID), rows->hasKey(&COLUMN_LAST_PLAYED_AT), {}};
    if (entry.played) entry.when = stampFields(*rows->getString(&COLUMN_LAST_PLAYED_AT));
    entries.push_back(std::move(entry));
    rows->selectParent();
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.played != b.played) return a.played;
    return a.when > b.when;
  });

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

std::unique_ptr<OString> getPlayingGame(const OString* user, const OString* channel) {
  Database* db = gamesDatabase();
  if (db == nullptr || isMissing(user) || isMissing(channel)) return nullptr;
  auto document = db->executeForJson(&kSelectPlaying, {user, channel, &GAME_STATUS_PLAYING}, &ROOT_GAMES);
  auto status = document->getString(&MEMBER_STATUS);
  if (!status->equals(&STATUS_WORD_SUCCESS)) return nullptr;
  auto game = firstRowText(document.get(), &ROOT_GAMES, &COLUMN_GAME_ID);
  return isMissing(game.get()) ? nullptr : std::move(game);
}

bool isSafeGameId(const OString* game) {
  if (isMissing(game)) return false;
  // The routes' own set: an id they could not reach could never be cancelled or uninstalled.
  for (uint32_t i = 0; i < game->length(); ++i) {
    char16_t u = game->charAt(i);
    bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') || u == u'_' ||
              u == u'-';
    if (!ok) return false;
  }
  return true;
}

std::unique_ptr<OString> getGameFolder(const OString* game) {
  if (!isSafeGameId(game)) return nullptr;
  auto folder = getFolderPath(FOLDER_USERS);
  if (!folder) return nullptr;
  folder->append(&kUsersSeparator);
  folder->append(game);
  return folder;
}

}  // namespace Ludor

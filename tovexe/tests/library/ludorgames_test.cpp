// The games table, the game events and uninstalling, on a real games.dat.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/library/ludor.h"
#include "tovexe/tests/library/ludortest.h"

namespace fs = std::filesystem;
using namespace ludortest;

namespace {

class GamesTableTest : public LudorTest {
 protected:
  // Each test starts from the base fixture's setup and then opens the games store, so every test
  // in this fixture and in the two fixtures derived from it runs against an open games table.
  void SetUp() override {
    LudorTest::SetUp();
    openGames();
  }
  // Null user or channel falls back to kUser and kChannel, so a test passes only the key part it
  // wants to vary; the result is the state number of the row keyed by all three.
  int state(const char* game, const OString* user = nullptr, const OString* channel = nullptr) {
    OString g(game);
    return store().state(&g, user ? user : &kUser, channel ? channel : &kChannel);
  }
  // An absent document from installedGameCodes is shown as "<null>" instead of dereferenced, so a
  // failing store shows up as a string mismatch and not a crash.
  std::string installed(const OString* user = nullptr) {
    auto doc = store().installedGameCodes(user ? user : &kUser, &kChannel);
    return doc ? compact(*doc) : "<null>";
  }
  // The missing-row case is reported as a test failure, but a default GameRow is still returned so
  // the rest of the test can run.
  Ludor::GameRow read(const char* game) {
    OString g(game);
    auto row = store().find(&g, &kUser, &kChannel);
    EXPECT_TRUE(row.has_value()) << game;
    return row ? *row : Ludor::GameRow{};
  }
  // A direct write beside the store, as another writer's change.
  void setStatus(const char* game, const char* status) {
    OString statement(u"UPDATE games SET game_status = ? WHERE game_id = ?"), s(status), g(game);
    ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&statement, {&s, &g}));
  }
};

// Each status name maps to a number from 1 to 10, matched without regard to case ("READY" and
// "PlAyInG" both count). Any other text, including the empty string, a trailing space or a null
// pointer, gives 0.
TEST(GameStates, NumbersOfTheNamesInAnyCase) {
  const std::pair<const char*, int> cases[] = {
      {"downloading", 1}, {"installing", 2}, {"download_paused_by_service", 3}, {"download_paused_by_user", 4},
      {"install_paused_by_service", 5}, {"install_paused_by_user", 6}, {"uninstalling", 7}, {"READY", 8},
      {"PlAyInG", 9}, {"removed", 10}, {"unavailable", 0}, {"", 0}, {"ready ", 0},
  };
  for (const auto& [name, number] : cases) {
    OString text(name);
    EXPECT_EQ(Ludor::getGameStateNumber(&text), number) << name;
  }
  EXPECT_EQ(Ludor::getGameStateNumber(nullptr), 0);
}

// state reads only the row whose game id, user and channel all match. The same game id under
// another user or another channel reads as 0, just like a game with no row.
TEST_F(GamesTableTest, StateIsThatOfTheKeyedRowOnly) {
  addGame("g1", "PLAYING");
  addGame("g2", "unavailable");
  EXPECT_EQ(state("g1"), 9);
  EXPECT_EQ(state("g2"), 0);
  EXPECT_EQ(state("none"), 0);
  OString otherUser(u"S-1-22-1-2000"), otherChannel(u"other");
  EXPECT_EQ(state("g1", &otherUser), 0);
  EXPECT_EQ(state("g1", nullptr, &otherChannel), 0);
}

// The first insert sets the defaults checked below: status downloading, sku id taken from the game
// id when the request has none, not playable, no time played, install type copied from the
// request, no launch command.
TEST_F(GamesTableTest, InsertKeepsOneRowPerGameId) {
  auto plain = parse("{\"install_type\":\"full\"}");
  OString g1(u"g1"), g3(u"g3"), otherUser(u"S-1-22-1-2000"), otherChannel(u"other");
  using Ludor::InsertResult;
  EXPECT_EQ(store().insertDownloading(plain.get(), &g1, &kUser, &kChannel), InsertResult::Inserted);
  Ludor::GameRow row = read("g1");
  EXPECT_EQ(row.status.narrow(), "downloading");
  EXPECT_EQ(row.skuId->narrow(), "g1");
  EXPECT_FALSE(row.playable);
  EXPECT_EQ(row.timePlayed, 0);
  EXPECT_EQ(row.installType->narrow(), "full");
  EXPECT_FALSE(row.launchCommand.has_value());

  auto request = parse("{\"install_type\":\"full\",\"sku_id\":\"sku-9\"}");
  // A second insert of g1 is refused even for another user or channel, so game_id alone is unique
  // in the table; the query below shows only the first user's row remains.
  EXPECT_EQ(store().insertDownloading(request.get(), &g1, &otherUser, &kChannel), InsertResult::Refused);
  EXPECT_EQ(store().insertDownloading(request.get(), &g1, &kUser, &otherChannel), InsertResult::Refused);
  EXPECT_EQ(rows("SELECT game_user_id FROM games"), "[{\"game_user_id\":\"S-1-22-1-1000\"}]");

  auto noType = parse("{\"sku_id\":\"sku-9\"}");
  // A request without install_type is refused, and the later insert of g3 with the full request
  // succeeds, so the refusal left no row behind.
  EXPECT_EQ(store().insertDownloading(noType.get(), &g3, &kUser, &kChannel), InsertResult::Refused);
  EXPECT_EQ(store().insertDownloading(request.get(), &g3, &kUser, &kChannel), InsertResult::Inserted);
  EXPECT_EQ(column("g3", "sku_id"), "sku-9");
  // This request carried no url, so the row has no download state document.
  EXPECT_FALSE(read("g3").downloadState.has_value());

  // The manifest URL is in the row from its first write, and a removed row
  // downloaded again takes the new one in the same change.
  auto withUrl = parse("{\"install_type\":\"full\",\"url\":\"http://one/kelo-manifest.json\"}");
  OString g4(u"g4");
  EXPECT_EQ(store().insertDownloading(withUrl.get(), &g4, &kUser, &kChannel), InsertResult::Inserted);
  auto urlOf = [&](const char* game) {
    auto record = parse(column(game, "op_game_download_state_data"));
    return record ? record->getString(&Ludor::REQUEST_URL)->narrow() : "<none>";
  };
  EXPECT_EQ(urlOf("g4"), "http://one/kelo-manifest.json");
  addGame("g5", "removed");
  Ludor::GameRow removed = read("g5");
  auto again = parse("{\"url\":\"http://two/kelo-manifest.json\"}");
  // Restarting a removed row replaces the stored url with the one in the new request, in the same
  // write that sets status back to downloading.
  EXPECT_TRUE(store().startDownloading(removed, again.get()));
  EXPECT_EQ(column("g5", "game_status"), "downloading");
  EXPECT_EQ(urlOf("g5"), "http://two/kelo-manifest.json");
}

// Each transition moves only from its own states, and only while the row
// still holds what the caller read.
TEST_F(GamesTableTest, TransitionsMoveOnlyFromWhatTheCallerRead) {
  using Ludor::GameRow;
  OString stamp(u"2024-03-5 09:00:00"), folder(u"/f"), launch(u"/f/game.exe");
  Ludor::PlayRecord record;
  record.pid = 42;
  record.processStart = 7;
  // from lists the states a transition may start from; to is the state it must leave behind; move
  // runs it on a row read beforehand.
  struct Case {
    const char* name;
    std::vector<const char*> from;  // states it moves from
    const char* to;
    std::function<bool(GameRow&)> move;
  } cases[] = {
      {"startDownloading", {"removed", "downloading", "installing", "download_paused_by_user"}, "downloading",
       [&](GameRow& r) { return store().startDownloading(r); }},
      {"markInstalling", {"downloading"}, "installing", [&](GameRow& r) { return store().markInstalling(r); }},
      {"markReady", {"installing"}, "ready",
       [&](GameRow& r) { return store().markReady(r, &stamp, &launch, &folder); }},
      {"markUnavailable", {"downloading", "installing", "download_paused_by_user"}, "unavailable",
       [&](GameRow& r) { return store().markUnavailable(r); }},
      {"markPlaying", {"ready"}, "playing", [&](GameRow& r) { return store().markPlaying(r, &stamp, record); }},
      {"resetPlaying", {"playing"}, "ready", [&](GameRow& r) { return store().resetPlaying(r); }},
      {"markUninstalling",
       {"downloading", "installing", "download_paused_by_user", "uninstalling", "ready", "playing", "removed",
        "unavailable"},
       "uninstalling",
       [&](GameRow& r) { return store().markUninstalling(r); }},
      {"markRemoved", {"uninstalling"}, "removed", [&](GameRow& r) { return store().markRemoved(r); }},
  };
  // Every transition is tried from each of these eight states, so each one is checked against all
  // states it must refuse, not just the ones it accepts.
  const char* all[] = {"downloading", "installing", "download_paused_by_user", "uninstalling", "ready",
                       "playing",     "removed",    "unavailable"};
  // n gives every attempt its own game id (t0, t1, ...), so no attempt sees a row left over from
  // an earlier one.
  int n = 0;
  for (const Case& c : cases) {
    for (const char* from : all) {
      std::string game = "t" + std::to_string(n++);
      addGame(game, from);
      GameRow row = read(game.c_str());
      // The names are compared as text, not as pointers, because the same literal in the two
      // arrays need not share one address.
      bool allowed = std::find_if(c.from.begin(), c.from.end(),
                                  [&](const char* f) { return std::string(f) == from; }) != c.from.end();
      EXPECT_EQ(c.move(row), allowed) << c.name << " from " << from;
      // A refused move must leave the table unchanged, and an accepted one must write the target
      // state.
      EXPECT_EQ(column(game, "game_status"), allowed ? c.to : from) << c.name << " from " << from;
      if (allowed) {
        // An accepted move also updates the caller's row, so that row can be passed straight into
        // the next move.
        EXPECT_EQ(row.status.narrow(), c.to) << c.name;
      }
    }
    // Only the allowed starting states are tried here, so any failure comes from the changed row
    // and not from the state check.
    for (const char* from : c.from) {
      // Read, then changed by someone else: nothing moves.
      std::string game = "t" + std::to_string(n++);
      addGame(game, from);
      GameRow row = read(game.c_str());
      setStatus(game.c_str(), "removed");
      // Writing removed over a row already read as removed would change nothing, so that row is
      // set to ready instead. For markUninstalling this makes the point: ready is a state it
      // accepts, but the move still fails because the row no longer holds what was read.
      if (std::string(from) == "removed") setStatus(game.c_str(), "ready");
      std::string now = column(game, "game_status");
      EXPECT_FALSE(c.move(row)) << c.name << " from " << from;
      EXPECT_EQ(column(game, "game_status"), now) << c.name;
    }
  }
  // The values that go with a move go only with it.
  addGame("r1", "installing");
  GameRow r1 = read("r1");
  // Besides the status, markReady writes is_playable 1, install progress 100, the launch command,
  // the install directory and the installed time, as the query below shows.
  ASSERT_TRUE(store().markReady(r1, &stamp, &launch, &folder));
  EXPECT_EQ(rows("SELECT is_playable, install_progress, launch_command, install_directory, installed_at FROM games "
                 "WHERE game_id = 'r1'"),
            "[{\"install_directory\":\"/f\",\"install_progress\":100,\"installed_at\":\"2024-03-5 09:00:00\","
            "\"is_playable\":1,\"launch_command\":\"/f/game.exe\"}]");
  // Progress is written only while the row holds the state read.
  addGame("p1", "downloading");
  GameRow p1 = read("p1");
  // The first write succeeds because the row still holds the downloading state it was read with;
  // after the outside change, the download progress, install progress and download state writes
  // all fail, and 40 stays.
  EXPECT_TRUE(store().setDownloadProgress(p1, 40));
  setStatus("p1", "removed");
  EXPECT_FALSE(store().setDownloadProgress(p1, 90));
  EXPECT_FALSE(store().setInstallProgress(p1, 90));
  OString doc(u"{}");
  EXPECT_FALSE(store().setDownloadState(p1, &doc));
  EXPECT_EQ(column("p1", "game_download_progress"), "40");
}

// A record kept by a run from before the boot and owner were kept has
// neither, so it matches no process; the table gets both for the next play.
TEST_F(GamesTableTest, APlayRecordFromBeforeTheBootWasKeptMatchesNothing) {
  addGame("g1", "playing");
  Ludor::GameRow row = read("g1");
  // The plays table is dropped and rebuilt without boot_id and owner, to match a table kept by an
  // earlier run, and one record is inserted for this row.
  Database* db = Tovhost::state().eventsDatabase.get();
  OString drop(u"DROP TABLE plays"),
      old(u"CREATE TABLE plays (game_row INTEGER PRIMARY KEY, pid INTEGER NOT NULL, process_start INTEGER NOT NULL, "
          u"play_event INTEGER NOT NULL, started_at INTEGER NOT NULL, time_played INTEGER NOT NULL)"),
      insert(u"INSERT INTO plays VALUES (?, 4321, 77, 3, 1700000000, 9)");
  ASSERT_TRUE(db->execute(&drop));
  ASSERT_TRUE(db->execute(&old));
  ASSERT_TRUE(db->execute(&insert, {row.id}));
  EXPECT_TRUE(store().createTables());
  auto kept = store().playRecord(row.id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->pid, 4321);
  // The added columns come back as an empty boot id and owner -1 for the old record.
  EXPECT_TRUE(kept->bootId.isEmpty());
  EXPECT_EQ(kept->owner, -1);
  EXPECT_EQ(rows("SELECT count(*) AS n FROM pragma_table_info('plays') WHERE name IN ('boot_id', 'owner')"),
            "[{\"n\":2}]");
  // A second call finds both columns already there and still succeeds.
  EXPECT_TRUE(store().createTables());  // once added, they are not added again
}

TEST_F(GamesTableTest, APlayKeepsItsProcessUntilItEnds) {
  addGame("g1", "ready", {}, {{"time_played", 5}});
  Ludor::GameRow row = read("g1");
  Ludor::PlayRecord record;
  record.pid = 1234;
  record.processStart = 99;
  record.startedAt = 1700000000;
  record.timePlayed = 5;
  record.bootId = OString(u"6d1c1d0e-7f5e-4b7a-9a57-2f7e0f0b1c2d");
  record.owner = 1000;
  OString stamp(u"2024-03-5 09:00:00");
  // markPlaying stores the whole record and the last played time; setPlayEvent attaches event id
  // 17 afterward, and playRecord reads every field back unchanged.
  ASSERT_TRUE(store().markPlaying(row, &stamp, record));
  ASSERT_TRUE(store().setPlayEvent(row.id, 17));
  auto kept = store().playRecord(row.id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->pid, 1234);
  EXPECT_EQ(kept->processStart, 99u);
  EXPECT_EQ(kept->bootId.narrow(), "6d1c1d0e-7f5e-4b7a-9a57-2f7e0f0b1c2d");
  EXPECT_EQ(kept->owner, 1000);
  EXPECT_EQ(kept->playEventId, 17);
  EXPECT_EQ(kept->startedAt, 1700000000);
  EXPECT_EQ(kept->timePlayed, 5);
  EXPECT_EQ(column("g1", "last_played_at"), "2024-03-5 09:00:00");

  // Uninstalled while it plays: the end counts the time and leaves the row removed.
  ASSERT_TRUE(store().markUninstalling(row));
  ASSERT_TRUE(store().markRemoved(row));
  // endPlay still succeeds after the row has moved on to removed. time_played becomes 65, the
  // value passed, not 5 + 65, and the play record is deleted.
  EXPECT_TRUE(store().endPlay(row, 65));
  EXPECT_EQ(column("g1", "game_status"), "removed");
  EXPECT_EQ(column("g1", "time_played"), "65");
  EXPECT_FALSE(store().playRecord(row.id).has_value());
}

// Only ready and playing rows are listed; removed, downloading and unavailable rows are left out.
// Rows are ordered by most recent play, with a never-played row last. Here tenth comes before
// fifth, although their unpadded day labels compared as plain text would sort the other way.
TEST_F(GamesTableTest, InstalledGamesMostRecentlyPlayedFirst) {
  addGame("never", "ready");
  addGame("fifth", "ready", {{"last_played_at", "2024-03-5 09:00:00"}});
  addGame("tenth", "playing", {{"last_played_at", "2024-03-10 08:00:00"}});
  addGame("gone", "removed", {{"last_played_at", "2024-04-1 08:00:00"}});
  addGame("loading", "downloading");
  addGame("broken", "unavailable");
  EXPECT_EQ(installed(),
            "{\"installed\":[{\"game_code\":\"tenth\"},{\"game_code\":\"fifth\"},{\"game_code\":\"never\"}],"
            "\"status\":\"success\"}");
  OString otherUser(u"S-1-22-1-2000");
  // A user with no rows gets an empty list with success, not a null document.
  EXPECT_EQ(installed(&otherUser), "{\"installed\":[],\"status\":\"success\"}");
}

TEST_F(GamesTableTest, PlayingGameAndRowDocument) {
  addGame("g1", "ready");
  // With no row in the playing state, playingGame returns null. Once the status is set outside the
  // store, it returns that game's id.
  EXPECT_EQ(store().playingGame(&kUser, &kChannel), nullptr);
  setStatus("g1", "playing");
  auto game = store().playingGame(&kUser, &kChannel);
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->narrow(), "g1");

  addGame("g2", "removed", {{"op_game_download_state_data", "{\"url\":\"http://x/kelo-manifest.json\"}"}});
  OString g2(u"g2");
  // rowDocument returns the whole row under the ROOT_GAMES key as a one-element array, leaving out
  // columns that are NULL.
  auto row = store().rowDocument(&g2, &kUser, &kChannel);
  ASSERT_TRUE(row->selectKey(&Ludor::ROOT_GAMES));
  ASSERT_EQ(row->size(), 1u);
  row->selectIndex(0);
  EXPECT_EQ(row->getString(&Ludor::COLUMN_GAME_STATUS)->narrow(), "removed");
  EXPECT_FALSE(row->hasKey(&Ludor::COLUMN_LAUNCH_COMMAND));  // NULL columns are left out
  // downloadState returns the stored text exactly as written, not re-serialized.
  EXPECT_EQ(read("g2").downloadState->narrow(), "{\"url\":\"http://x/kelo-manifest.json\"}");
}

TEST_F(GamesTableTest, NothingWithoutTheConnection) {
  addGame("g1", "ready");
  // After openNoGames, every read returns its empty result, deleteGame fails, and the library does
  // not report itself busy, even though g1 was added while the table was open.
  openNoGames();
  OString g1(u"g1");
  EXPECT_FALSE(store().find(&g1, &kUser, &kChannel).has_value());
  EXPECT_EQ(state("g1"), 0);
  EXPECT_EQ(store().installedGameCodes(&kUser, &kChannel), nullptr);
  EXPECT_FALSE(library().deleteGame(&g1, &kUser, &kChannel));
  EXPECT_FALSE(library().isBusy());
}

// ---- events ----

class GameEventsTest : public GamesTableTest {
 protected:
  // Returns the new event's id; a failed add returns 0, as the last events test shows. Type 0 is
  // used for download events and type 1 for play events in these tests.
  int64_t add(int type, int32_t code, const char* failure, const char* message, const char* game,
              const OString* channel = nullptr) {
    OString f(failure), m(message), g(game);
    return Ludor::addGameEvent(type, code, &f, &m, &g, &kUser, channel ? channel : &kChannel);
  }
  std::string downloads() {
    auto doc = Ludor::getDownloadStatusEvents(&kUser, &kChannel);
    return doc ? compact(*doc) : "<null>";
  }
  std::string played() {
    auto doc = Ludor::getPlayedEvents(&kUser, &kChannel);
    return doc ? compact(*doc) : "<null>";
  }
  std::string failed() {
    auto doc = Ludor::getFailedPlayEvents(&kUser, &kChannel);
    return doc ? compact(*doc) : "<null>";
  }
};

// Only the newest download event for each game is listed. For g1 that is code 1, not the earlier
// code 0. A game with a row gets its progress and status; an event with no row ("nogame") has only
// the event fields. Play events and other channels' events are left out.
TEST_F(GameEventsTest, LatestDownloadEventOfEachGameWithItsRow) {
  addGame("g1", "downloading", {}, {{"game_download_progress", 40}, {"install_progress", 0}});
  add(0, 0, "", "started", "g1");
  int64_t latest = add(0, 1, "", "Download Thread initialised", "g1");
  add(1, 2, "GAME_SPECIFIC_ERROR", "The game is not playable", "g1");  // play events do not count
  int64_t orphan = add(0, 2, "", "Invalid Request", "nogame");
  OString other(u"other");
  add(0, 1, "", "elsewhere", "g1", &other);
  EXPECT_EQ(downloads(), "{\"installing\":[{\"downloaded\":40,\"event_code\":1,\"event_id\":" +
                             std::to_string(latest) +
                             ",\"game_code\":\"g1\",\"installed\":0,\"message\":\"Download Thread initialised\","
                             "\"status\":\"downloading\"},{\"event_code\":2,\"event_id\":" +
                             std::to_string(orphan) +
                             ",\"game_code\":\"nogame\",\"message\":\"Invalid Request\"}],\"status\":\"success\"}");

  // The other channel sees its own event of g1 without the progress of this channel's row.
  auto elsewhere = Ludor::getDownloadStatusEvents(&kUser, &other);
  // The other channel has no row for g1 to join with, so its entry has neither the progress fields
  // nor this row's status.
  EXPECT_EQ(compact(*elsewhere).find("\"downloaded\""), std::string::npos) << compact(*elsewhere);
  EXPECT_EQ(compact(*elsewhere).find("\"status\":\"downloading\""), std::string::npos);

  OString g1(u"g1"), nogame(u"nogame");
  // Acknowledging by game clears that game's events for this user and channel, including the event
  // with no row.
  Ludor::acknowledgeGameEvents(&g1, &kUser, &kChannel);
  Ludor::acknowledgeGameEvents(&nogame, &kUser, &kChannel);
  EXPECT_EQ(downloads(), "{\"installing\":[],\"status\":\"success\"}");

  // A later event brings the game back; a removed game reads as failed.
  setStatus("g1", "removed");
  add(0, 3, "", "Download Paused", "g1");
  EXPECT_NE(downloads().find("\"status\":\"failed\""), std::string::npos) << downloads();
  EXPECT_NE(downloads().find("Download Paused"), std::string::npos);
}

TEST_F(GameEventsTest, PlayedOnceEndedFailedUntilAcknowledged) {
  // A play event shows in the played list only once it has an end time. Setting both labels by
  // hand gives an end 90 seconds after the start, so duration_in_seconds is 90.
  int64_t ok = add(1, 0, "", "Ok", "g1");
  EXPECT_EQ(played(), "{\"played\":[],\"status\":\"success\"}");
  OString set = os("UPDATE events SET event_time = '2024-03-05 10:00:00', op_event_endtime = "
                   "'2024-03-05 10:01:30' WHERE ID = ?");
  ASSERT_TRUE(Tovhost::state().eventsDatabase->execute(&set, {ok}));
  EXPECT_EQ(played(), "{\"played\":[{\"duration_in_seconds\":90,\"event_code\":0,\"event_id\":" + std::to_string(ok) +
                          ",\"event_time\":\"2024-03-05 10:00:00\",\"failure_code\":\"\",\"failure_message\":\"Ok\","
                          "\"game_code\":\"g1\"}],\"status\":\"success\"}");

  // An event with a failure code is listed as failed; the successful Ok event is not.
  int64_t bad = add(1, 2, "GAME_SPECIFIC_ERROR", "The game is not playable", "g1");
  std::string text = failed();
  EXPECT_NE(text.find("\"event_id\":" + std::to_string(bad)), std::string::npos) << text;
  EXPECT_NE(text.find("\"failure_code\":\"GAME_SPECIFIC_ERROR\""), std::string::npos);
  EXPECT_NE(text.find("\"failure_message\":\"The game is not playable\""), std::string::npos);
  EXPECT_EQ(text.find("\"Ok\""), std::string::npos);

  // Another channel's acknowledgement changes nothing.
  OString other(u"other");
  // An acknowledgement counts only for the event's own user and channel; from another channel the
  // event stays listed.
  Ludor::acknowledgeEvent(bad, &kUser, &other);
  EXPECT_NE(failed().find("\"event_id\":" + std::to_string(bad)), std::string::npos);
  // Acknowledging both events clears both the failed and the played lists.
  Ludor::acknowledgeEvent(bad, &kUser, &kChannel);
  Ludor::acknowledgeEvent(ok, &kUser, &kChannel);
  EXPECT_EQ(failed(), "{\"failed\":[],\"status\":\"success\"}");
  EXPECT_EQ(played(), "{\"played\":[],\"status\":\"success\"}");
}

TEST_F(GameEventsTest, TheEndIsTheStartLabelPlusTheMeasuredPlay) {
  // Whatever the wall clock says at the end, the page reads the measured time, never less than nothing.
  struct Case {
    int64_t measured;
    const char* duration;
  } cases[] = {{12, "12"}, {0, "0"}, {-5, "0"}, {7200, "7200"}};
  for (const Case& c : cases) {
    int64_t ok = add(1, 0, "", "Ok", "g1");
    Ludor::endGameEvent(ok, c.measured);
    // The ",\"event_code\":0," suffix stops a shorter number from matching a longer one, for
    // example 0 matching inside 0x.
    EXPECT_NE(played().find("\"duration_in_seconds\":" + std::string(c.duration) + ",\"event_code\":0,"),
              std::string::npos)
        << c.measured << " " << played();
    // SQLite's datetime recomputes the end from the start, so the check holds whatever the start
    // label is.
    EXPECT_EQ(rows("SELECT op_event_endtime = datetime(event_time, '+" + std::string(c.duration) +
                       " seconds') AS ends FROM events WHERE ID = ?",
                   {ok}),
              "[{\"ends\":1}]");
    // Each event is acknowledged before the next pass, so an earlier duration cannot satisfy a
    // later pass's search.
    Ludor::acknowledgeEvent(ok, &kUser, &kChannel);
  }
}

// Events added together are one transaction: all of them are kept, or none.
TEST_F(GameEventsTest, EventsAddedTogetherAreAllKeptOrNone) {
  OString none(u""), first(u"first"), second(u"second"), game(u"g1");
  auto add = [&](const OString* message) {
    return Ludor::addGameEvent(Ludor::EVENT_DOWNLOAD, 1, &none, message, &game, &kUser, &kChannel) != 0;
  };
  auto count = [&] { return rows("SELECT count(*) AS n FROM events WHERE game_id = ?", {"g1"}); };
  // The first event is written before the function returns false, so the count of 0 shows the
  // whole transaction was rolled back.
  EXPECT_FALSE(Ludor::addGameEventsTogether([&] { return add(&first) && false; }));
  EXPECT_EQ(count(), "[{\"n\":0}]");
  // When the function returns true, both events are kept, in the order they were added.
  EXPECT_TRUE(Ludor::addGameEventsTogether([&] { return add(&first) && add(&second); }));
  EXPECT_EQ(rows("SELECT event_message FROM events WHERE game_id = ? ORDER BY ID", {"g1"}),
            "[{\"event_message\":\"first\"},{\"event_message\":\"second\"}]");
}

// A move after the last byte and its events are one write: both are kept, or the row stays as read with no event.
TEST_F(GameEventsTest, AMoveAndItsEventsAreKeptTogetherOrNotAtAll) {
  using Ludor::GameRow;
  OString none(u""), stamp(u"2024-03-5 09:00:00"), folder(u"/f"), launch(u"/f/game.exe");
  // The event is written through the database the move passes in, so it belongs to the same write
  // as the status change.
  auto event = [&](Database* db, const char* game, const char* message) {
    OString m(message), g(game);
    return Ludor::addGameEventOn(db, Ludor::EVENT_DOWNLOAD, 1, &none, &m, &g, &kUser, &kChannel) != 0;
  };
  struct Case {
    const char* game;
    const char* from;
    const char* to;
    bool eventWritten;
    // move runs a transition with an extra step that receives the database; eventWritten decides
    // whether that step succeeds, and so whether the move and its events are kept.
    std::function<bool(GameRow&, const Ludor::GamesStore::Alongside&)> move;
  } cases[] = {
      {"m1", "downloading", "installing", true,
       [&](GameRow& r, const auto& with) { return store().markInstalling(r, with); }},
      {"m2", "downloading", "downloading", false,
       [&](GameRow& r, const auto& with) { return store().markInstalling(r, with); }},
      {"m3", "installing", "ready", true,
       [&](GameRow& r, const auto& with) { return store().markReady(r, &stamp, &launch, &folder, with); }},
      {"m4", "installing", "installing", false,
       [&](GameRow& r, const auto& with) { return store().markReady(r, &stamp, &launch, &folder, with); }},
      // A resume's move, with the events its thread could not write before it.
      {"m5", "installing", "downloading", true,
       [&](GameRow& r, const auto& with) { return store().startDownloading(r, nullptr, with); }},
      {"m6", "installing", "installing", false,
       [&](GameRow& r, const auto& with) { return store().startDownloading(r, nullptr, with); }},
  };
  for (const Case& c : cases) {
    addGame(c.game, c.from);
    GameRow row = read(c.game);
    // When eventWritten is false, the first event is written before the step returns false, so the
    // zero count below shows it was rolled back together with the status.
    bool moved = c.move(row, [&](Database* db) {
      return event(db, c.game, "first") && c.eventWritten && event(db, c.game, "second");
    });
    // A failed step makes the move report false and leaves both the table and the row in hand in
    // the state that was read.
    EXPECT_EQ(moved, c.eventWritten) << c.game;
    EXPECT_EQ(column(c.game, "game_status"), c.to) << c.game;
    // The row in hand says what the table says.
    EXPECT_EQ(row.status.narrow(), c.to) << c.game;
    EXPECT_EQ(rows("SELECT count(*) AS n FROM events WHERE game_id = ?", {c.game}),
              c.eventWritten ? "[{\"n\":2}]" : "[{\"n\":0}]")
        << c.game;
  }
}

TEST_F(GameEventsTest, NullTextsAreStoredAsNull) {
  // Null texts are accepted; the event is stored with NULL game, failure code and message, and
  // EVENT_DOWNLOAD is stored as the text "download".
  int64_t id = Ludor::addGameEvent(Ludor::EVENT_DOWNLOAD, 0, nullptr, nullptr, nullptr, &kUser, &kChannel);
  ASSERT_GT(id, 0);
  EXPECT_EQ(rows("SELECT game_id, failure_code, event_message, event_type FROM events WHERE ID = ?", {id}),
            "[{\"event_message\":\"null\",\"event_type\":\"download\",\"failure_code\":\"null\",\"game_id\":\"null\"}]");
  // Without the events database, adding returns 0 and the played list is null instead of empty.
  Tovhost::state().eventsDatabase.reset();
  EXPECT_EQ(Ludor::addGameEvent(Ludor::EVENT_PLAY, 0, nullptr, nullptr, nullptr, &kUser, &kChannel), 0);
  EXPECT_EQ(Ludor::getPlayedEvents(&kUser, &kChannel), nullptr);
}

// ---- uninstalling ----

class UninstallTest : public GamesTableTest {
 protected:
  // makeFolders creates a temp folder and a game folder holding one saved file, so deletion can be
  // checked both on nested folders and on a file.
  void makeFolders(const std::string& game) {
    fs::create_directories(userFolder(game) + "/temp");
    fs::create_directories(userFolder(game) + "/game/data");
    writeFile(userFolder(game) + "/game/data/save.bin", "x");
  }
  bool remove(const char* game) {
    OString g(game);
    return library().deleteGame(&g, &kUser, &kChannel);
  }
};

TEST_F(UninstallTest, MarksRemovedAndDeletesTheGamesFolder) {
  // The row carries a launch command and a time played, to show that uninstalling changes the
  // status and leaves the other columns as they were.
  addGame("g1", "ready", {{"launch_command", "/x"}}, {{"time_played", 77}});
  makeFolders("g1");
  makeFolders("g2");
  // Only g1's folder is deleted; g2's saved file is still there.
  EXPECT_TRUE(remove("g1"));
  EXPECT_EQ(column("g1", "game_status"), "removed");
  EXPECT_EQ(column("g1", "time_played"), "77");  // the rest of the row stays
  EXPECT_FALSE(fs::exists(userFolder("g1")));
  EXPECT_TRUE(fs::exists(userFolder("g2/game/data/save.bin")));
  // Again, and with the folder already gone.
  EXPECT_TRUE(remove("g1"));
  EXPECT_EQ(Ludor::getGameStateNumber(&Ludor::GAME_STATUS_REMOVED), 10);
}

TEST_F(UninstallTest, WithoutARowNothingIsDeleted) {
  makeFolders("g2");
  // With no row for g2, deleteGame fails and the folder is left in place.
  EXPECT_FALSE(remove("g2"));
  EXPECT_TRUE(fs::exists(userFolder("g2/game/data/save.bin")));
  addGame("g2", "ready", {}, {}, nullptr, nullptr);
  OString otherChannel(u"other"), g2(u"g2");
  // A row under another channel does not count: deleteGame fails and the row stays ready.
  EXPECT_FALSE(library().deleteGame(&g2, &kUser, &otherChannel));
  EXPECT_EQ(column("g2", "game_status"), "ready");
}

TEST_F(UninstallTest, LinksInTheFolderAreRemovedNotFollowed) {
  addGame("g1", "ready");
  makeFolders("g1");
  std::string outside = path("outside");
  fs::create_directories(outside);
  writeFile(outside + "/keep.txt", "keep");
  // The link inside the game folder points at a folder outside it; deleting the game removes the
  // link itself, and the file behind it survives.
  fs::create_directory_symlink(outside, userFolder("g1") + "/game/link");
  EXPECT_TRUE(remove("g1"));
  EXPECT_FALSE(fs::exists(userFolder("g1")));
  EXPECT_EQ(readFile(outside + "/keep.txt"), "keep");
}

TEST_F(UninstallTest, FailedGameGoesThroughUnavailableToRemoved) {
  addGame("g1", "downloading");
  makeFolders("g1");
  Ludor::GameRow row = read("g1");
  // failGame takes a downloading row to removed and deletes its folder, with no separate uninstall
  // call.
  library().failGame(row);
  EXPECT_EQ(column("g1", "game_status"), "removed");
  EXPECT_FALSE(fs::exists(userFolder("g1")));
}

}  // namespace

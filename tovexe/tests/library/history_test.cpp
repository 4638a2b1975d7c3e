// A channel's history on a real games.dat: what no answer lists any more is
// pruned oldest first beyond what the channel keeps; what the pages still
// read, and other channels' rows, stay.
#include <gtest/gtest.h>

#include <string>

#include "tovexe/src/library/ludorevents.h"
#include "tovexe/tests/library/ludortest.h"

using namespace ludortest;

namespace {

class HistoryTest : public LudorTest {
 protected:
  int64_t event(const std::string& game, int type, const OString& channel, int32_t code = 1) {
    OString g = os(game), m(u"Download Thread starting"), f(u"");
    return Ludor::addGameEvent(type, code, &f, &m, &g, &kUser, &channel);
  }
  int64_t number(const std::string& sql) {
    std::string text = rows("SELECT count(*) AS n FROM (" + sql + ")");
    return std::stoll(text.substr(text.find(':') + 1));
  }
};

TEST_F(HistoryTest, WhatNoAnswerListsIsPrunedOldestFirstAndTheRestStays) {
  openGames();
  const OString other(u"other");
  const int64_t kOver = 30;
  // Removed games beyond what is kept; the oldest are the first ids.
  for (int64_t i = 0; i < Ludor::HISTORY_KEPT_REMOVED_ROWS + kOver; ++i) {
    addGame("removed" + std::to_string(i), "removed");
  }
  // A game still downloading: its latest download and play events are what the page reads.
  addGame("live", "downloading");
  int64_t firstSuperseded = event("live", Ludor::EVENT_DOWNLOAD, kChannel);
  for (int64_t i = 0; i < Ludor::HISTORY_KEPT_EVENTS + kOver; ++i) event("live", Ludor::EVENT_DOWNLOAD, kChannel);
  int64_t latestDownload = event("live", Ludor::EVENT_DOWNLOAD, kChannel);
  int64_t latestPlay = event("live", Ludor::EVENT_PLAY, kChannel, 2);
  // Requests that made no row, and acknowledged events, count as history too.
  int64_t orphan = event("never-made", Ludor::EVENT_DOWNLOAD, kChannel);
  // Another channel's as many rows are its own.
  for (int64_t i = 0; i < Ludor::HISTORY_KEPT_REMOVED_ROWS + kOver; ++i) {
    addGame("theirs" + std::to_string(i), "removed", {}, {}, &kUser, &other);
    event("theirs" + std::to_string(i), Ludor::EVENT_DOWNLOAD, other);
  }

  library().pruneHistory(&kChannel);

  EXPECT_EQ(number("SELECT ID FROM games WHERE channel_id = 'chan' AND game_status = 'removed'"),
            Ludor::HISTORY_KEPT_REMOVED_ROWS);
  EXPECT_EQ(column("removed0", "game_status"), "<none>");
  EXPECT_EQ(column("removed" + std::to_string(kOver - 1), "game_status"), "<none>");
  EXPECT_EQ(column("removed" + std::to_string(kOver), "game_status"), "removed");
  EXPECT_EQ(column("live", "game_status"), "downloading");
  // The events no answer lists: the newest kept, the oldest gone.
  EXPECT_EQ(number("SELECT ID FROM events WHERE channel_id = 'chan' AND ID NOT IN (" + std::to_string(latestDownload) +
                   ", " + std::to_string(latestPlay) + ")"),
            Ludor::HISTORY_KEPT_EVENTS);
  EXPECT_EQ(number("SELECT ID FROM events WHERE ID = " + std::to_string(firstSuperseded)), 0);
  EXPECT_EQ(number("SELECT ID FROM events WHERE ID = " + std::to_string(orphan)), 1);
  // What the page reads is whole.
  OString user = kUser;
  auto installing = Ludor::getDownloadStatusEvents(&user, &kChannel);
  std::string listed = compact(*installing);
  EXPECT_NE(listed.find("\"event_id\":" + std::to_string(latestDownload)), std::string::npos) << listed;
  auto failed = Ludor::getFailedPlayEvents(&user, &kChannel);
  EXPECT_NE(compact(*failed).find("\"event_id\":" + std::to_string(latestPlay)), std::string::npos);
  // The other channel is pruned only when its own turn comes.
  EXPECT_EQ(number("SELECT ID FROM games WHERE channel_id = 'other'"), Ludor::HISTORY_KEPT_REMOVED_ROWS + kOver);
  library().pruneHistory(nullptr);
  EXPECT_EQ(number("SELECT ID FROM games WHERE channel_id = 'other'"), Ludor::HISTORY_KEPT_REMOVED_ROWS);
  // Once pruned, nothing more goes.
  std::string before = rows("SELECT ID FROM events ORDER BY ID");
  library().pruneHistory(nullptr);
  EXPECT_EQ(rows("SELECT ID FROM events ORDER BY ID"), before);
}

}  // namespace

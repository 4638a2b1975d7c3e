// GamesStore: the one owner of every statement on the games table. Rows come
// back as structs; every change is a transition method that names the state it
// moves from and changes the row only while it still holds what the caller
// read (its row id and state), so a writer that lost a race changes nothing.
#ifndef TOV_TOVEXE_GAMESSTORE_H
#define TOV_TOVEXE_GAMESSTORE_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "tovexe/src/library/ludorgames.h"
#include "tovexe/src/process/database.h"

namespace Ludor {

// One row of the games table; NULL text columns are empty optionals.
struct GameRow {
  int64_t id = 0;
  OString game;
  OString user;
  OString channel;
  OString status;  // the state text as stored
  GameState state = GAME_STATE_NONE;
  std::optional<OString> downloadState;
  int64_t downloadProgress = 0;
  int64_t timePlayed = 0;
  std::optional<OString> lastPlayedAt;
  std::optional<OString> installType;
  int64_t installProgress = 0;
  std::optional<OString> installedAt;
  std::optional<OString> launchCommand;
  std::optional<OString> skuId;
  std::optional<OString> installDirectory;
  bool playable = false;
};

// The process a "playing" row was launched as, kept beside the row so that a
// restart can find the game still running and watch it again.
struct PlayRecord {
  pid_t pid = -1;             // the keeper of the game's processes
  uint64_t processStart = 0;  // its start, in ticks since boot: a reused pid is not the game
  int64_t playEventId = 0;
  int64_t startedAt = 0;      // Unix seconds of the launch: a label only
  int64_t timePlayed = 0;     // the row's play time at the launch
  OString bootId;             // the boot the start ticks count from
  int64_t owner = -1;         // the user id the process runs as
};

enum class InsertResult { Inserted, Refused };

// Whether the table still holds a row as its reader left it: a change that
// did not happen either lost a race (kChanged) or could not be written.
enum class RowCheck { kHolds, kChanged, kUnreadable };

class GamesStore {
 public:
  // Null: no connection; every read answers nothing and every change fails.
  explicit GamesStore(std::unique_ptr<Database> connection);
  ~GamesStore();

  bool isOpen() const { return db_ != nullptr; }
  // Downloading, installing or paused: a download that has not ended.
  static bool isUnfinished(GameState state);
  // Creates the tables when missing; true when the games table existed or was created.
  bool createTables();

  // Reads.
  std::optional<GameRow> find(const OString* game, const OString* user, const OString* channel);
  GameState state(const OString* game, const OString* user, const OString* channel);
  std::vector<GameRow> rowsInStates(std::initializer_list<GameState> states);
  // The user's first "playing" game of the channel.
  std::unique_ptr<OString> playingGame(const OString* user, const OString* channel);
  // The row as the channel page sees it (non-NULL columns only); root "games".
  std::unique_ptr<DatabaseQueryJson> rowDocument(const OString* game, const OString* user, const OString* channel);
  // The ready and playing games, most recently played first, never played
  // last; root "installed", members "game_code".
  std::unique_ptr<DatabaseQueryJson> installedGameCodes(const OString* user, const OString* channel);
  std::optional<PlayRecord> playRecord(int64_t rowId);
  // The row's id and state against the table's.
  RowCheck check(const GameRow& row);
  // Whether any row, of any user or channel, has the game id.
  bool hasGameId(const OString* game);

  // Transitions. Each answers true when the row changed; on success the
  // caller's row says its new state.
  // none -> "downloading": a new row for a download request (false when the
  // request lacks "install_type" or the game id has a row already).
  InsertResult insertDownloading(const OJSon* request, const OString* game, const OString* user,
                                 const OString* channel);
  // Written in the same transaction as a transition, on the store's connection (the events of the change):
  // false undoes the transition.
  using Alongside = std::function<bool(Database*)>;
  // "removed", "downloading", "installing" or a paused state -> "downloading";
  // with a request, its manifest URL becomes the row's download state in the same change.
  bool startDownloading(GameRow& row, const OJSon* request = nullptr, const Alongside& alongside = nullptr);
  // "downloading" -> "installing", download progress 100.
  bool markInstalling(GameRow& row, const Alongside& alongside = nullptr);
  // "installing" -> "ready" with what a launch needs.
  bool markReady(GameRow& row, const OString* installedAt, const OString* launchCommand,
                 const OString* installDirectory, const Alongside& alongside = nullptr);
  // "downloading", "installing" or paused -> "unavailable": a failed download, install or resume.
  bool markUnavailable(GameRow& row);
  // "ready" -> "playing", with the launch time and the process it runs as.
  bool markPlaying(GameRow& row, const OString* lastPlayedAt, const PlayRecord& record);
  // The play event of the row's current play.
  bool setPlayEvent(int64_t rowId, int64_t playEventId);
  // "playing" -> "ready" with the new play time; a row uninstalled during the
  // play keeps its state and gets the play time.
  bool endPlay(GameRow& row, int64_t timePlayed);
  // "playing" -> "ready" for a game found not running at start.
  bool resetPlaying(GameRow& row);
  // Any state -> "uninstalling": the folder is deleted next.
  bool markUninstalling(GameRow& row);
  // The daily check: "ready" or "playing" with the install folder and launch
  // command it found wanting -> "uninstalling".
  bool markCheckedUninstalling(GameRow& row);
  // The same check's row whose folder is not the game's own: straight to
  // "removed", so no later start deletes the game's folder on its word.
  bool markCheckedRemoved(GameRow& row);
  // The row's install folder and launch command, as read, moved to the
  // same game's folder under the current data root; the state stays.
  bool moveFolders(GameRow& row, const OString* installDirectory, const OString* launchCommand);
  // "uninstalling" -> "removed": the folder is gone.
  bool markRemoved(GameRow& row);

  // History. The channel's "removed" rows beyond the newest keep go, oldest
  // first, with their play records (every channel's when channel is null);
  // the number deleted.
  int64_t pruneRemoved(const OString* channel, int64_t keep);
  // Rows whose game id or channel code is out of bounds (empty, over 64
  // characters, or outside the routes' sets), as earlier versions left them.
  std::vector<GameRow> rowsOverBounds();
  // Deletes such a row (and its play record) once its folder is gone.
  bool deleteOverBounds(const GameRow& row);

  // Progress, written only while the row still holds the state read.
  bool setDownloadProgress(const GameRow& row, int64_t percent);
  bool setDownloadState(const GameRow& row, const OString* document);
  bool setInstallProgress(const GameRow& row, int64_t percent);

 private:
  // UPDATE games SET game_status = to[, set] on the row as read.
  bool move(GameRow& row, const OString* to, GameState toState, const char* set, const Database::Values& values);
  bool change(const GameRow& row, const char* set, const Database::Values& values);
  bool moveChecked(GameRow& row, const OString* to, GameState toState);
  // move, and alongside (when set) in the same transaction; the row as read again when either failed.
  bool together(GameRow& row, const std::function<bool()>& move, const Alongside& alongside);

  std::unique_ptr<Database> db_;
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_GAMESSTORE_H

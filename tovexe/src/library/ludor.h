// GameLibrary: the game library as one object. The service makes it when it
// begins to serve and hands it to whoever needs it; it owns its connection to
// games.dat (through the games store), the download-thread list, the playing
// game's record, the daily check and the download-thread manager.
#ifndef TOV_TOVEXE_LUDOR_H
#define TOV_TOVEXE_LUDOR_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "platformlib/osignedfile.h"
#include "platformlib/ostatus.h"
#include "tovexe/src/library/gamesstore.h"
#include "tovexe/src/library/ludorevents.h"
#include "tovexe/src/library/modules.h"

class OProcess;

namespace Ludor {

class GameDownloadThread;
class GameDownloadThreadManager;
class GameScanManager;
class PlayingGameWatcher;

// What a download request came to.
enum class DownloadAnswer {
  None,  // no games connection, or the row could not be read
  Success,
  Failed,
  AlreadyInstalled,
  AlreadyDownloading,
  AlreadyInstalling,
  BadState,
};

// What a launch request came to.
enum class LaunchAnswer {
  Playing,
  Failed,
  AlreadyRunning,
  OtherGamePlaying,  // the one play slot is another user's or channel's
  DatabaseError,
  InvalidParameters,
};

// What a channel's history keeps, so every answer stays small whatever pages
// sent before: its newest "removed" rows, and its newest events that no
// answer lists any more.
inline constexpr int64_t HISTORY_KEPT_REMOVED_ROWS = 50;
inline constexpr int64_t HISTORY_KEPT_EVENTS = 100;

class GameLibrary {
 public:
  // On games.dat of the configuration folder; without a connection when it cannot be opened.
  static std::unique_ptr<GameLibrary> open();
  // On the given connection (null: none); nothing runs until start().
  explicit GameLibrary(std::unique_ptr<Database> connection);
  // Stops whatever still runs.
  ~GameLibrary();
  GameLibrary(const GameLibrary&) = delete;
  GameLibrary& operator=(const GameLibrary&) = delete;

  // Creates the tables, finishes uninstalls an earlier run left, watches
  // again a game still running from an earlier run (the others left
  // "playing" become "ready"), starts the daily check, the download-thread
  // manager and the modules and resumes unfinished downloads. True when the
  // games table existed or was created.
  bool start();
  // Downloads are stopped (their games keep rows and files for the next
  // start), a running game is ended, the daily check, the manager and the
  // module thread stop.
  void stop();
  // True while a game is launched or a download thread is listed; a pending
  // self-upgrade waits for false.
  bool isBusy();

  GamesStore& store() { return store_; }
  Modules::ModuleLibrary& modules() { return modules_; }

  // Download requests.
  // The request passes to the download thread when one is made.
  DownloadAnswer startDownload(std::unique_ptr<OJSon>& request, const OString* user, const OString* game,
                               const OString* channel);
  // A new download thread from the saved progress's URL; a download that
  // cannot be resumed fails the game. True when a thread was started.
  bool resumeDownload(const OString* user, const OString* game, const OString* channel);
  // A "downloading" or "installing" row whose thread is gone is resumed, from
  // the URL it kept or else the request's "url"; nothing otherwise. False
  // when such a resume failed (the game is then failed).
  bool resumeIfOrphaned(const OString* user, const OString* game, const OString* channel, const OJSon* request);
  // Stops the game's download thread, then uninstalls the game; the uninstall's answer.
  bool cancelDownload(const OString* user, const OString* game, const OString* channel);
  size_t downloadThreadCount();
  // Whether a thread of exactly that game, user and channel runs.
  bool hasDownloadThread(const OString* user, const OString* game, const OString* channel);
  // Into the page's download statuses (root "installing") of the user and
  // channel: a game whose state waits to be recorded says why in its
  // "message" (a row of its own when the page has acknowledged its events).
  void showWaits(OJSon* installing, const OString* user, const OString* channel);
  // One pass of the manager: finished threads with their work done leave the list and are deleted.
  void reapFinishedThreads();
  // A download whose threads could not start: a failure event with the cause,
  // the row left as it is, and the start tried again by retryThreadStarts().
  void threadsNotStarted(const OString* user, const OString* game, const OString* channel, const OString* url,
                         const std::string& cause);
  // The manager's retry of those downloads, now that threads may be free.
  void retryThreadStarts();
  // The manager's retry of the changes the start could not record (an
  // uninstall the last run left to finish, a game it left "playing"): each is
  // made again until the database takes it or its row changes.
  void retryLeftoverChanges();

  // Prunes the channel's history (every channel's when null) to what it keeps.
  void pruneHistory(const OString* channel);

  // Uninstalling. True when the row now says "removed" and its folder is gone.
  bool deleteGame(const OString* game, const OString* user, const OString* channel);
  // The daily check's uninstall of the row as it found it; true when it was removed.
  bool deleteCheckedGame(GameRow& row);
  // A failed download or install of the row as its thread left it:
  // "unavailable", then uninstalled. Nothing when the row changed meanwhile.
  // False when a step could not be written: a later call goes on from there.
  bool failGame(GameRow& row);

  // Launching.
  LaunchAnswer prepareToLaunchGame(const OJSon* request, const OString* user, const OString* game,
                                   const OString* channel);
  // Ends the running game when it is that user's and channel's, and waits, up
  // to 61 s, until no game of the user and channel says "playing" any more.
  void endGame(const OString* user, const OString* channel);
  // True while a game process is recorded (or being started).
  bool isGamePlaying();
  // The clean-up before exit: ends a game that still runs.
  void terminatePlayingGame();
  // For the watcher, which knows its game's record by its launch number.
  bool isPlayingProcessRunning(uint64_t launch);
  // The game's processes: its keeper and everything the game started.
  std::vector<pid_t> playingProcesses(uint64_t launch);
  void releasePlayingProcess(uint64_t launch);

  // A ready or playing row whose install folder is the game's own under an
  // earlier data root is moved to the current root (folder and launch
  // command); one naming any other folder becomes "removed", nothing deleted.
  // True when the row names the game's own folder now.
  bool placeUnderCurrentRoot(GameRow& row);
  // The daily check: one pass over the ready and playing rows.
  void scanForInstalledTovGames();
  bool validateGameFiles(GameRow& row, int index);
  // Deletes what a ready game's download folder still holds of what was installed.
  void removeKeptSources(const GameRow& row);

 private:
  struct PlayState {
    std::mutex lock;
    std::condition_variable changed;
    std::unique_ptr<OProcess> process;
    std::unique_ptr<PlayingGameWatcher> watcher;
    OString user, channel;  // whose game the record holds: only they may end it
    uint64_t launch = 0;    // number of the launch that owns the record
    bool starting = false;  // a launch holds the record while its process starts
  };

  LaunchAnswer launchGame(GameRow& row, const OSignedFile* launcher, uint32_t flags);
  bool reserveRecord();
  void unreserveRecord();
  // A watcher for the row, started and waiting for its play; null with *failure the cause when no thread could start.
  std::unique_ptr<PlayingGameWatcher> startWatcher(const GameRow& row, uint32_t flags, OStatus* failure);
  // Hands the record to a started process and the play to its started watcher.
  // playedMs: what the play had run already (a play taken up again after a restart).
  void watch(std::unique_ptr<PlayingGameWatcher> watcher, std::unique_ptr<OProcess> process, const GameRow& row,
             const PlayRecord& record, int64_t playedMs);
  void stopPlayingGame();
  void rewatchPlayingGames();
  bool startThread(std::unique_ptr<OJSon> request, const OString* user, const OString* game, const OString* channel,
                   const OString* sku);
  // Takes the game's listed thread out of the list; the caller holds its lock.
  std::unique_ptr<GameDownloadThread> takeDownloadThread(const OString* user, const OString* game,
                                                         const OString* channel);
  GameDownloadThread* findDownloadThread(const OString* user, const OString* game, const OString* channel);
  // The folder goes, then "uninstalling" -> "removed"; false when that was not written.
  bool finishUninstall(GameRow& row);
  void finishUninstalls();
  // What the start does with a row the last run left; false while the database refuses the change.
  enum class Leftover { kUninstall, kPlaying };
  bool settleLeftover(Leftover kind, GameRow& row);
  // A row whose change the database refused at the start: logged, and kept for retryLeftoverChanges().
  void keepLeftover(Leftover kind, const GameRow& row);
  // Logs each game folder that no row names (games.dat was replaced or lost)
  // and leaves it: nothing installed goes because a state file was unreadable.
  void keepFoldersWithoutRows();
  // Rows and events whose ids are out of bounds, as earlier versions left
  // them, go with the games' folders; one log line says how many.
  void removeRowsOverBounds();
  void resumeUnfinishedDownloads();
  // The resume of a read row, its request lock held; requestUrl (may be null)
  // stands in for a URL the row did not keep.
  bool resumeRow(GameRow& row, const OString* requestUrl);
  bool resumeOrphanedRow(GameRow& row, const OJSon* request);
  void stopDownloadThreads();
  // Starts the manager unless it runs; false when it cannot (it is tried again with the next download).
  bool startDownloadManager();

  GamesStore store_;
  // Held while a request decides on a game and acts: a play's start of a
  // download and an uninstall's stop of it cannot interleave.
  std::mutex requestLock_;
  std::mutex downloadsLock_;
  std::vector<std::unique_ptr<GameDownloadThread>> downloads_;
  struct PendingStart {
    OString user, game, channel, url;
    int attempts = 0;
    std::chrono::steady_clock::time_point notBefore;
  };
  std::vector<PendingStart> pendingStarts_;  // under downloadsLock_
  std::mutex leftoversLock_;
  std::vector<std::pair<Leftover, GameRow>> leftovers_;  // under leftoversLock_
  PlayState play_;
  std::mutex threadsLock_;
  std::unique_ptr<GameScanManager> scanManager_;
  std::unique_ptr<GameDownloadThreadManager> downloadManager_;
  bool stopped_ = false;  // under threadsLock_: no manager starts after stop()
  Modules::ModuleLibrary modules_;
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDOR_H

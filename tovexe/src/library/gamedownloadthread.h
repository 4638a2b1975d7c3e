// GameDownloadThread: downloads and installs one game for one user and
// channel. It drives a manifest download and then the file installer, keeps
// the game's row up to date every 250 ms, records download events, applies
// the manifest's registry changes, stores the launch command and marks the
// game "ready". Any failure fails the game ("unavailable", then removed); a
// state the database will not take yet is tried again, never a failure.
#ifndef TOV_TOVEXE_GAMEDOWNLOADTHREAD_H
#define TOV_TOVEXE_GAMEDOWNLOADTHREAD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"
#include "manifestdownloaderlib/ogamemanifestdownload.h"
#include "platformlib/othread.h"
#include "tovexe/src/library/gamesstore.h"

namespace Ludor {

class GameLibrary;

class GameDownloadThread : public OThread {
 public:
  static constexpr int64_t kPollMs = 250;
  static constexpr uint32_t kRangeCount = 1;

  // Takes the request over (its "url" names the manifest) and keeps copies of the texts.
  GameDownloadThread(GameLibrary& library, std::unique_ptr<OJSon> request, const OString* user, const OString* game, const OString* channel,
                     const OString* sku);
  // Only after the thread has ended; stops the manifest download and the installer.
  ~GameDownloadThread() override;

  // From another thread: event "Download Paused" (the thread records none after it), the manifest download
  // stopped, and this thread ends at its next check without touching the row.
  void pauseDownload();
  // The same without the event: the game stays as it is for the next start.
  void stopDownload();

  bool isDone() const { return done_.load(); }
  void setDone() { done_.store(true); }
  const OString& gameId() const { return game_; }
  const OString& userId() const { return user_; }
  const OString& channelId() const { return channel_; }

  // While a state change of the row is refused and tried again: the state
  // the row keeps meanwhile, and why the game waits (the page reads it).
  struct Wait {
    OString status;
    OString reason;
  };
  std::optional<Wait> waiting() const;

  // The manifest's "install"."registry" under the cursor, recorded with this game's sku.
  void applyManifestRegistry(OJSon* registry);

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  // The download folder and its record folder 0700, what is made in them 0600
  // (0700 for folders); false, with *failed the folder, when one cannot be kept to this account.
  bool makeDownloadFolderPrivate(OString* failed);
  bool prepareDownloadInfo();
  bool createDownloader();
  bool recordResumeUrl();
  void updateDownloadProgress();
  bool installDownload();
  // The installer failed: the game fails with its cause.
  void failInstall();
  bool completeInstall();
  // The final steps cannot end ready: the reason logged and recorded as an event. False.
  bool failFinalSteps(std::unique_ptr<OString> reason);
  // The event after those the database refused before it; false when it
  // could not be written (it is kept, and written first by the next event or
  // state change); true also when events are closed.
  bool event(int32_t code, const OString* message);
  // Writes the kept events, in order, on the events' connection; under eventLock_. True when none is left.
  bool writeKeptEvents();
  // A state change of the row, the kept events and its own in one transaction (no event once events are closed
  // by a pause).
  using EventList = std::initializer_list<std::pair<int32_t, const OString*>>;
  bool changeWithEvents(const std::function<bool(const GamesStore::Alongside&)>& change, EventList events);
  // The row's moves, each with its events.
  bool startDownloading();
  bool markInstalling();
  bool markReady(const OString* installedAt, const OString* launchCommand);
  // Fails the game, then writes the failure event (none when null), each
  // tried again until written, and marks the thread finished.
  void fail(const OString* message);
  // The row the thread starts on; false when there is none.
  bool readRow();
  // Whether the row still holds what the thread left in it; notes a row lost to another writer.
  bool rowHolds();
  // A progress write of the thread's own row; one that failed is written
  // again at the next poll. Notes a row lost to another writer.
  bool written(bool changed);
  // A state change of the thread's own row (the store makes it only while
  // the row holds the state the thread left it in), tried with growing
  // waits until the database takes it: complete files are never lost
  // because a state could not be recorded. False when the thread must end:
  // its row was lost, or a stop came (the row keeps its last state).
  bool recorded(const std::function<bool()>& change);
  // True when the thread must end because its row changed under it: the row
  // is left as it is and the download stopped.
  bool leaveIfLost();

  GameLibrary& library_;
  std::unique_ptr<OJSon> request_;
  OString game_;
  OString user_;
  OString channel_;
  OString sku_;
  std::mutex downloadLock_;  // the manifest download's creation and start against a pause
  bool pausing_ = false;
  std::mutex eventLock_;  // the thread's events against a pause
  bool eventsClosed_ = false;  // paused: the thread records no more events
  // Events the database refused (while the row's state waits too), in order: the thread's events are complete
  // and in order once the database takes writes again.
  struct KeptEvent {
    int32_t code;
    std::optional<OString> message;
  };
  std::vector<KeptEvent> keptEvents_;  // under eventLock_
  std::unique_ptr<ManifestDownloaderLib::OGameManifestDownload> download_;
  OString manifestUrl_;
  OString downloadFolder_;
  OString installFolder_;
  bool installFolderMade_ = false;  // this thread made the install folder: what is in it is this install's
  std::atomic<bool> done_{false};
  GameRow row_;
  bool rowLost_ = false;
  bool progressUnrecorded_ = false;
  mutable std::mutex waitLock_;
  std::optional<Wait> waiting_;  // under waitLock_
};

}  // namespace Ludor

#endif  // TOV_TOVEXE_GAMEDOWNLOADTHREAD_H

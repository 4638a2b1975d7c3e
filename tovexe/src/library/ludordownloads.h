// Download requests of the game library: starting, resuming and cancelling a
// game's download, and the process-wide list of download threads.
#ifndef TOV_TOVEXE_LUDORDOWNLOADS_H
#define TOV_TOVEXE_LUDORDOWNLOADS_H

#include <memory>
#include <mutex>
#include <vector>

#include "corelib/ostring.h"
#include "formatlib/ojson.h"

namespace Ludor {

class GameDownloadThread;

inline constexpr OString DOWNLOAD_ANSWER_ALREADY_INSTALLED{u"already_installed"};
inline constexpr OString DOWNLOAD_ANSWER_ALREADY_DOWNLOADING{u"already_downloading"};
inline constexpr OString DOWNLOAD_ANSWER_ALREADY_INSTALLING{u"already_installing"};
inline constexpr OString DOWNLOAD_ANSWER_BAD_STATE{u"already_exists_in_bad_state"};

// The threads of downloads in progress. The list owns them; whoever takes one
// out deletes it, and only after its thread has ended.
struct DownloadThreadList {
  std::mutex lock;
  std::vector<std::unique_ptr<GameDownloadThread>> threads;
};
DownloadThreadList& downloadThreads();
size_t downloadThreadCount();
// The first listed thread of exactly that game, user and channel whose thread has not
// ended; the caller holds the list's lock.
GameDownloadThread* findDownloadThread(const OString* user, const OString* game, const OString* channel);

// A download request. Never null: {"status": word}, or an empty object when
// there is no games connection or the row cannot be read. The request passes
// to the download thread when one is made.
std::unique_ptr<OJSon> startDownload(std::unique_ptr<OJSon> request, const OString* user, const OString* game,
                                     const OString* channel);
// A new download thread from the saved progress's URL; a download that cannot
// be resumed fails the game. True when a thread was started.
bool resumeDownload(const OString* user, const OString* game, const OString* channel);
// Pauses and ends the game's download thread, then uninstalls the game; the uninstall's answer.
bool cancelDownload(const OString* user, const OString* game, const OString* channel);
// Every row left "downloading" or "installing" gets a new download thread.
void resumeUnfinishedDownloads();
// The library's stop: every listed thread is stopped, waited for and deleted.
void stopDownloadThreads();

}  // namespace Ludor

#endif  // TOV_TOVEXE_LUDORDOWNLOADS_H

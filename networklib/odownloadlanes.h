// ODownloadLanes: many files from one server, fetched by a few long-lived
// workers ("lanes") that each take the next download when the last one ends.
// Each lane drives its requests on its own thread through a hub of its own, so
// its connection is kept alive and serves its next file (a game of a thousand
// small files opens a handful of connections, not a thousand, and starts no
// thread per file) and its bytes are written and checked on that thread,
// beside the other lanes', never behind them. How many lanes
// work at once follows the server: all of them at first, one fewer each time
// the server refuses a connection, resets one, answers 429 or 503, or stalls,
// and one more again after each quiet period without such a refusal. The
// owner may queue downloads beyond the width: a lane that ends one takes the
// next at once, without waiting for its owner to hand it over.
#ifndef TOV_NETWORKLIB_ODOWNLOADLANES_H
#define TOV_NETWORKLIB_ODOWNLOADLANES_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OFileDownload;

class ODownloadLanes {
 public:
  // How long the server must go without a refusal before one more lane works again.
  static constexpr std::chrono::milliseconds kQuietPeriod{5000};

  // wake is called from a lane each time one of its downloads has ended.
  ODownloadLanes(size_t lanes, std::function<void()> wake, std::chrono::milliseconds quiet = kQuietPeriod);
  // Stops every download and the lanes; a lane that does not end within the
  // stop bound ends on its own later, holding what it uses.
  ~ODownloadLanes();
  ODownloadLanes(const ODownloadLanes&) = delete;
  ODownloadLanes& operator=(const ODownloadLanes&) = delete;

  // False when the lanes could not be set up (no hub for a lane); then nothing runs.
  bool usable() const;
  // Why they are not usable (threads that could not start); empty otherwise.
  const std::string& whyUnusable() const;
  // How many downloads should be at work now: one more than before when the
  // last change is a quiet period old and not all lanes work.
  size_t width();
  // A download not started: the next free lane runs it (OFileDownload::runHere), once fewer than width()
  // downloads run.
  void submit(std::shared_ptr<OFileDownload> download);
  // The error code of a download that failed: a refusal or a stall of the server narrows the lanes.
  void noteFailure(int64_t errorCode);
  // Stops every queued and running download; returns once no lane is busy any
  // more, or when the stop bound has passed.
  void stopAll();

 private:
  struct Board;
  class Lane;
  void setBoardWidth(size_t width);
  std::shared_ptr<Board> board_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  bool usable_ = false;
  std::string unusable_;
  size_t most_;  // the lanes that run
  const std::chrono::milliseconds quiet_;
  std::mutex widthLock_;
  size_t width_;
  std::chrono::steady_clock::time_point changed_;  // the width's last change
};

#endif  // TOV_NETWORKLIB_ODOWNLOADLANES_H

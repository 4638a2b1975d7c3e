#include "networklib/odownloadlanes.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "corelib/ologger.h"
#include "networklib/ocurlhub.h"
#include "networklib/ofiledownload.h"
#include "networklib/ohttperrors.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/othread.h"

// What the lanes share with their owner; each lane holds it, so a lane that
// outlives its owner still has its queue and its download.
struct ODownloadLanes::Board {
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::shared_ptr<OFileDownload>> queue;
  std::vector<std::shared_ptr<OFileDownload>> running;
  size_t width = 0;  // the most that run at once
  bool closed = false;
  std::function<void()> wake;
};

class ODownloadLanes::Lane : public OThread {
 public:
  Lane(std::shared_ptr<Board> board, std::shared_ptr<OCurlHub> hub)
      // It receives and writes its downloads' bytes: normal, as a hub's thread (see OCurlHub).
      : OThread(OString(u"OFileDownload(lane)"), THREAD_PRIORITY_NORMAL),
        board_(std::move(board)),
        hub_(std::move(hub)) {}

 protected:
  int32_t run() override {
    Board& board = *board_;
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(board.lock);
        auto ready = [&] { return board.closed || (!board.queue.empty() && board.running.size() < board.width); };
        // An idle lane looks now and then whether the process ran short of descriptors: the connections its
        // hub keeps alive are then given back (a server closes idle ones on its side, but ours stay open
        // until reused), or lanes of this game and others that wait for a descriptor could wait for ever.
        while (!board.changed.wait_for(guard, kShortageLook, ready)) {
          guard.unlock();
          giveBackOnShortage();
          guard.lock();
        }
        if (board.closed) return 0;
        current_ = std::move(board.queue.front());
        board.queue.pop_front();
        board.running.push_back(current_);
      }
      giveBackOnShortage();
      current_->runHere(hub_);
      release();
    }
  }
  void internallyHandleCrash() override {
    // The download ends failed, so its owner does not wait for it.
    if (current_) current_->markCrashed();
    release();
  }

 private:
  static constexpr std::chrono::milliseconds kShortageLook{250};

  // Between downloads only: the hub has no transfer then.
  void giveBackOnShortage() {
    uint64_t now = ODescriptorWait::shortages();
    if (now == shortagesSeen_) return;
    shortagesSeen_ = now;
    hub_->closeKeptConnections();
  }

  void release() {
    {
      std::lock_guard<std::mutex> guard(board_->lock);
      auto& running = board_->running;
      running.erase(std::remove(running.begin(), running.end(), current_), running.end());
    }
    current_.reset();
    board_->changed.notify_all();
    if (board_->wake) board_->wake();
  }

  std::shared_ptr<Board> board_;
  std::shared_ptr<OCurlHub> hub_;  // the lane's own: only its thread uses it
  std::shared_ptr<OFileDownload> current_;  // the lane's own; read only by the lane
  uint64_t shortagesSeen_ = ODescriptorWait::shortages();
};

ODownloadLanes::ODownloadLanes(size_t lanes, std::function<void()> wake, std::chrono::milliseconds quiet)
    : board_(std::make_shared<Board>()),
      most_(std::max<size_t>(lanes, 1)),
      quiet_(quiet),
      width_(most_),
      changed_(std::chrono::steady_clock::now()) {
  board_->wake = std::move(wake);
  std::vector<std::shared_ptr<OCurlHub>> hubs;
  for (size_t i = 0; i < most_; ++i) {
    // One connection to the server, and one more kept for a host a redirect led to.
    auto hub = OCurlHub::forOneThread(2);
    if (!hub) return;
    hubs.push_back(std::move(hub));
  }
  for (auto& hub : hubs) {
    auto lane = OThread::make<Lane>(board_, std::move(hub));
    OStatus started = lane->start();
    if (!started) {
      // Fewer lanes still download; a lane that never ran must not count as one.
      unusable_ = "threads could not be started for the transfers: " + started.message();
      continue;
    }
    lanes_.push_back(std::move(lane));
  }
  if (lanes_.empty()) return;
  unusable_.clear();
  most_ = lanes_.size();
  width_ = most_;
  setBoardWidth(width_);
  usable_ = true;
}

ODownloadLanes::~ODownloadLanes() {
  stopAll();
  {
    std::lock_guard<std::mutex> guard(board_->lock);
    board_->closed = true;
  }
  board_->changed.notify_all();
  for (auto& lane : lanes_) OThread::stopAndDelete(lane);
}

bool ODownloadLanes::usable() const { return usable_; }

const std::string& ODownloadLanes::whyUnusable() const { return unusable_; }

void ODownloadLanes::submit(std::shared_ptr<OFileDownload> download) {
  {
    std::lock_guard<std::mutex> guard(board_->lock);
    board_->queue.push_back(std::move(download));
  }
  board_->changed.notify_all();
}

void ODownloadLanes::noteFailure(int64_t errorCode) {
  switch (errorCode) {
    case OHttpErrors::ERROR_WINHTTP_CANNOT_CONNECT:
    case OHttpErrors::ERROR_WINHTTP_CONNECTION_ERROR:
    case OHttpErrors::ERROR_WINHTTP_TIMEOUT:
    case 429:
    case 503:
      break;
    default:
      return;
  }
  size_t now;
  {
    std::lock_guard<std::mutex> guard(widthLock_);
    // Every refusal starts the quiet period again, even at one lane.
    changed_ = std::chrono::steady_clock::now();
    now = width_;
    if (width_ > 1) --width_;
    setBoardWidth(width_);
  }
  if (now > 1) {
    OLOG_FAILURE(nullptr, "ODownloadLanes: the server refused or stalled (%d); at most %d files at once from now on",
                 static_cast<int32_t>(errorCode), static_cast<int32_t>(now - 1));
  }
}

size_t ODownloadLanes::width() {
  size_t raised = 0;
  {
    std::lock_guard<std::mutex> guard(widthLock_);
    auto now = std::chrono::steady_clock::now();
    if (width_ >= most_ || now - changed_ < quiet_) return width_;
    changed_ = now;
    raised = ++width_;
    setBoardWidth(width_);
  }
  OLOG(nullptr, "ODownloadLanes: no refusal for %d ms; at most %d files at once from now on",
       static_cast<int32_t>(quiet_.count()), static_cast<int32_t>(raised));
  return raised;
}

void ODownloadLanes::setBoardWidth(size_t width) {
  {
    std::lock_guard<std::mutex> guard(board_->lock);
    board_->width = width;
  }
  // A wider board lets a waiting lane take a queued download.
  board_->changed.notify_all();
}

void ODownloadLanes::stopAll() {
  std::vector<std::shared_ptr<OFileDownload>> running;
  {
    std::lock_guard<std::mutex> guard(board_->lock);
    board_->queue.clear();
    running = board_->running;
  }
  for (const auto& download : running) download->stop();
  std::unique_lock<std::mutex> guard(board_->lock);
  board_->changed.wait_for(guard, std::chrono::milliseconds(OThread::kStopBoundMs),
                           [&] { return board_->running.empty(); });
}

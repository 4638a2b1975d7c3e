#include "networklib/ocurlhub.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>

#include "networklib/ocurltransfer.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/oplatformsettings.h"

namespace {

// The hub sleeps this long at most when nothing happens; wishes wake it at once.
constexpr int kIdlePollMs = 1000;

}  // namespace

// Its thread moves the bytes of every transfer on it: at the lowest niceness, with no boost when its network
// answers, it would get a tenth of a processor beside a busy normal program and fetch at that pace. It sleeps on
// the network and each byte costs it little.
OCurlHub::OCurlHub(bool driven) : OThread(OString(u"OCurlHub"), THREAD_PRIORITY_NORMAL), driven_(driven) {}

std::shared_ptr<OCurlHub> OCurlHub::forOneThread(long keptAlive) {
  std::shared_ptr<OCurlHub> hub(new OCurlHub(false));
  hub->keptAlive_ = std::max(1L, keptAlive);
  if (hub->handleForThread() == nullptr) return nullptr;
  hub->loopbackFetch_ = OPlatformSettings::load()->flag("allow_loopback_fetch", false);
  return hub;
}

void OCurlHub::closeKeptConnections() {
  // A transfer that still exists is added to the handle, and takes itself out of it when it goes.
  if (driven_ || multi_ == nullptr || transfers_ > 0) return;
  // libcurl closes a multi handle's cached connections only with the handle, and the handle holds
  // descriptors of its own (a pair to be woken by): it goes, and the next transfer makes a fresh one.
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
  multi_ = nullptr;
}

void* OCurlHub::makeHandle() const {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  if (hostConnections_ > 0) curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, hostConnections_);
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, keptAlive_);
  return multi;
}

void* OCurlHub::handleForThread() {
  if (multi_ == nullptr) multi_ = makeHandle();
  return multi_;
}

bool OCurlHub::renew() {
  CURLM* fresh = static_cast<CURLM*>(makeHandle());
  if (fresh == nullptr) return false;
  auto swapIn = [this](CURLM* next) {
    CURLM* old;
    {
      // Wakes from other threads call on the handle under this lock.
      std::lock_guard<std::mutex> guard(lock_);
      old = static_cast<CURLM*>(multi_);
      multi_ = next;
    }
    curl_multi_cleanup(old);
  };
  swapIn(fresh);
  // Made while no descriptor was free, the fresh handle cannot be woken, and wishes would wait for its
  // idle poll: now that the old one's descriptors are free, another takes its place.
  if (curl_multi_wakeup(fresh) != CURLM_OK) {
    if (CURLM* second = static_cast<CURLM*>(makeHandle())) swapIn(second);
  }
  return true;
}

std::shared_ptr<OCurlHub> OCurlHub::create(long maxConnections) {
  std::shared_ptr<OCurlHub> hub(new OOwnedThread<OCurlHub>(true));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return nullptr;
  hub->multi_ = multi;
  long most = std::max(1L, maxConnections);
  hub->hostConnections_ = most;
  hub->keptAlive_ = most;
  curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, most);
  // Kept alive between one transfer's end and the next one's start, even when none is added.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, most);
  hub->shortagesSeen_ = ODescriptorWait::shortages();
  // A hub whose thread cannot run would take transfers and never move them.
  if (!hub->start()) return nullptr;
  return hub;
}

OCurlHub::~OCurlHub() {
  // Every transfer holds the hub, so none was left; a driven hub's thread has ended.
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void OCurlHub::poke() { curl_multi_wakeup(static_cast<CURLM*>(multi_)); }

void OCurlHub::add(OCurlTransfer* transfer) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!isFinished()) {
      wishes_.push_back({Op::Add, transfer});
      poke();
      return;
    }
  }
  // A hub whose thread has ended (after a crash) drives nothing: the transfer fails at once.
  transfer->ended(CURLE_FAILED_INIT);
}

void OCurlHub::resume(OCurlTransfer* transfer) {
  std::lock_guard<std::mutex> guard(lock_);
  wishes_.push_back({Op::Resume, transfer});
  poke();
}

void OCurlHub::remove(OCurlTransfer* transfer) {
  std::unique_lock<std::mutex> guard(lock_);
  wishes_.push_back({Op::Remove, transfer});
  removing_.push_back(transfer);
  poke();
  auto gone = [&] { return std::find(removing_.begin(), removing_.end(), transfer) == removing_.end(); };
  while (!gone()) {
    if (isFinished()) {
      // Nobody drives the handle any more: taken out here, under the lock that orders the wishes.
      std::vector<Wish> left;
      left.swap(wishes_);
      for (const Wish& wish : left) carryOut(wish);
      break;
    }
    removed_.wait_for(guard, std::chrono::milliseconds(100));
  }
}

void OCurlHub::carryOut(const Wish& wish) {
  CURLM* multi = static_cast<CURLM*>(multi_);
  CURL* easy = static_cast<CURL*>(wish.transfer->easy_);
  switch (wish.op) {
    case Op::Add:
      if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        wish.transfer->ended(CURLE_FAILED_INIT);
      } else {
        ++attached_;
      }
      break;
    case Op::Resume:
      curl_easy_pause(easy, CURLPAUSE_CONT);
      break;
    case Op::Remove:
      if (curl_multi_remove_handle(multi, easy) == CURLM_OK && attached_ > 0) --attached_;
      removing_.erase(std::remove(removing_.begin(), removing_.end(), wish.transfer), removing_.end());
      break;
  }
}

int32_t OCurlHub::run() {
  while (!isStopRequested()) {
    CURLM* multi = static_cast<CURLM*>(multi_);
    std::vector<Wish> wishes;
    {
      std::lock_guard<std::mutex> guard(lock_);
      wishes.swap(wishes_);
    }
    bool removed = false;
    for (const Wish& wish : wishes) {
      if (wish.op == Op::Remove) {
        // Outside the lock libcurl is called without it; the list of removals is the lock's.
        if (curl_multi_remove_handle(multi, static_cast<CURL*>(wish.transfer->easy_)) == CURLM_OK && attached_ > 0) {
          --attached_;
        }
        std::lock_guard<std::mutex> guard(lock_);
        removing_.erase(std::remove(removing_.begin(), removing_.end(), wish.transfer), removing_.end());
        removed = true;
      } else {
        carryOut(wish);
      }
    }
    if (removed) removed_.notify_all();
    // Connections kept for a next fetch are given back while the process is short of descriptors; those of
    // running transfers stay with them.
    if (attached_ == 0 && ODescriptorWait::shortages() != shortagesSeen_) {
      shortagesSeen_ = ODescriptorWait::shortages();
      if (renew()) multi = static_cast<CURLM*>(multi_);
    }
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      char* owner = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
      if (owner != nullptr) reinterpret_cast<OCurlTransfer*>(owner)->ended(message->data.result);
    }
    curl_multi_poll(multi, nullptr, 0, kIdlePollMs, nullptr);
  }
  return 0;
}

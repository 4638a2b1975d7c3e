// OCurlHub: one libcurl multi handle whose transfers share its connection
// cache: a request to a host whose earlier answer has ended reuses that
// kept-alive connection instead of opening a new one. libcurl handles are used
// by one thread at a time. A shared hub (create()) has a thread of its own that
// makes every call on the multi handle and its transfers' easy handles; other
// threads queue their wishes and wake it. A hub for one thread (forOneThread())
// has none: the thread that makes requests one after another through it drives
// each while it waits, so their bytes are written on that thread and never
// queue behind another thread's.
#ifndef TOV_NETWORKLIB_OCURLHUB_H
#define TOV_NETWORKLIB_OCURLHUB_H

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "platformlib/othread.h"

class OCurlTransfer;

class OCurlHub : public OThread {
 public:
  // Null when libcurl cannot make the handle. maxConnections bounds the
  // connections open to one host and those kept alive.
  static std::shared_ptr<OCurlHub> create(long maxConnections);
  // Null when libcurl cannot make the handle. Used by one thread only, one
  // transfer at a time; keeps up to keptAlive connections between them.
  static std::shared_ptr<OCurlHub> forOneThread(long keptAlive);
  ~OCurlHub() override;
  // False for a hub for one thread: its transfers are driven by their caller.
  bool driven() const { return driven_; }
  // A hub for one thread, by that thread: the connections it keeps alive
  // close now (a thread about to wait for a free descriptor gives back the
  // ones it holds), unless one of its transfers still exists. Nothing for a shared hub,
  // whose thread gives back its own once the process has run short of
  // descriptors and no transfer is on it.
  void closeKeptConnections();

  // Shared hubs only, from any thread. add() hands the transfer's easy handle to the hub;
  // remove() returns once the hub has taken it out again, after which no
  // callback of the transfer runs any more; resume() lifts a pause the
  // transfer's body callback asked for.
  void add(OCurlTransfer* transfer);
  void remove(OCurlTransfer* transfer);
  void resume(OCurlTransfer* transfer);

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}
  void wakeForStop() override {
    std::lock_guard<std::mutex> guard(lock_);
    poke();
  }

 private:
  template <class>
  friend class OOwnedThread;
  friend class OCurlTransfer;
  explicit OCurlHub(bool driven);
  enum class Op { Add, Remove, Resume };
  struct Wish {
    Op op;
    OCurlTransfer* transfer;
  };
  void carryOut(const Wish& wish);
  void poke();
  // A multi handle with the hub's limits; null when libcurl cannot make one.
  void* makeHandle() const;
  // A hub for one thread's handle, made again after closeKeptConnections(); null when it cannot be.
  void* handleForThread();
  // A shared hub's thread: a fresh multi handle with the same limits in place of the one whose cached
  // connections are to close; false when libcurl cannot make one (the old one stays).
  bool renew();

  void* multi_ = nullptr;  // CURLM*
  const bool driven_;      // by the hub's own thread
  long keptAlive_ = 1;     // connections kept alive between transfers
  // A hub for one thread's transfers that exist: its handle stays while any is added to it.
  size_t transfers_ = 0;
  long hostConnections_ = 0;  // a shared hub's: open to one host at once, at most; 0: no bound
  // A shared hub's, read by its thread only: transfers on the handle, and the process's descriptor
  // shortages it has answered.
  size_t attached_ = 0;
  uint64_t shortagesSeen_ = 0;
  // A hub for one thread: whether fixtures on the loopback may be fetched, read once when it was made
  // rather than from the settings file for each of a game's thousands of files.
  bool loopbackFetch_ = false;
  std::mutex lock_;
  std::condition_variable removed_;
  std::vector<Wish> wishes_;
  std::vector<OCurlTransfer*> removing_;  // asked for, not yet done
};

#endif  // TOV_NETWORKLIB_OCURLHUB_H

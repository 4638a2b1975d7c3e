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
  void wakeForStop() override { poke(); }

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

  void* multi_ = nullptr;  // CURLM*
  const bool driven_;      // by the hub's own thread
  // A hub for one thread: whether fixtures on the loopback may be fetched, read once when it was made
  // rather than from the settings file for each of a game's thousands of files.
  bool loopbackFetch_ = false;
  std::mutex lock_;
  std::condition_variable removed_;
  std::vector<Wish> wishes_;
  std::vector<OCurlTransfer*> removing_;  // asked for, not yet done
};

#endif  // TOV_NETWORKLIB_OCURLHUB_H

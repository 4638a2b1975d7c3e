// OCurlHub: one libcurl multi handle and the thread that drives it. The
// transfers added to it share its connection cache: a request to a host
// whose earlier answer has ended reuses that kept-alive connection instead of
// opening a new one. libcurl handles are used by one thread at a time, so
// every call on the multi handle and its transfers' easy handles happens on
// the hub's thread; other threads queue their wishes and wake it.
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
  // connections open to one host and those kept alive; name is its thread's.
  static std::shared_ptr<OCurlHub> create(long maxConnections, const OString& name = OString(u"OCurlHub"));
  ~OCurlHub() override;

  // From any thread. add() hands the transfer's easy handle to the hub;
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
  explicit OCurlHub(const OString& name);
  enum class Op { Add, Remove, Resume };
  struct Wish {
    Op op;
    OCurlTransfer* transfer;
  };
  void carryOut(const Wish& wish);
  void poke();

  void* multi_ = nullptr;  // CURLM*
  std::mutex lock_;
  std::condition_variable removed_;
  std::vector<Wish> wishes_;
  std::vector<OCurlTransfer*> removing_;  // asked for, not yet done
};

#endif  // TOV_NETWORKLIB_OCURLHUB_H

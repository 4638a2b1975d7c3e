// OnlineThread: every 45 s, whether the maker's online-check URL and each
// registered channel's ping URL answer.
#ifndef TOV_TOVEXE_ONLINETHREAD_H
#define TOV_TOVEXE_ONLINETHREAD_H

#include <atomic>
#include <memory>
#include <vector>

#include "corelib/ostring.h"
#include "platformlib/othread.h"

struct ChannelOnlineState {
  int32_t state = 0;  // 0 Offline, 1 Checking, 2 Online
  OString pingUrl;
  OString channelCode;
  int64_t lastOnlineTime = 0;
  int64_t lastOfflineTime = 0;
};

class OnlineThread : public OThread {
 public:
  static constexpr int32_t OFFLINE = 0;
  static constexpr int32_t CHECKING = 1;
  static constexpr int32_t ONLINE = 2;
  static constexpr int64_t kIntervalMs = 45000;

  explicit OnlineThread(const OString& pingUrl);

  // 2 when a HEAD request to the URL answers 200, else 0.
  static int pingUrl(const OString* url);
  void setChannelState(const OString* code, const OString* url, int32_t state);
  ChannelOnlineState* findChannelState(const OString* code);
  // One pass: the global URL, then each channel. Used by run() and tests.
  void checkOnce();

  int32_t globalState() const { return globalState_.load(); }
  const std::vector<std::unique_ptr<ChannelOnlineState>>& channelStates() const { return channels_; }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override {}

 private:
  OString pingUrl_;
  std::atomic<int32_t> globalState_{OFFLINE};
  std::vector<std::unique_ptr<ChannelOnlineState>> channels_;
};

#endif  // TOV_TOVEXE_ONLINETHREAD_H

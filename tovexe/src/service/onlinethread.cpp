/*
 * Checks reachability every kIntervalMs: first the global ping URL, then the ping URL of each
 * channel row in the channel database. For each channel it records the state and when it was last
 * seen online or offline. States stay in channels_ from one pass to the next, keyed by channel
 * code without regard to case.
 */
#include "tovexe/src/service/onlinethread.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "networklib/ohttpstream.h"
#include "platformlib/osystem.h"
#include "tovexe/src/process/database.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

constexpr OString kChannelsQuery{u"SELECT CODE,STATUS,PINGURL FROM channels;"};
constexpr OString kData{u"data"};
constexpr OString kCode{u"CODE"};
constexpr OString kPingUrl{u"PINGURL"};
constexpr int32_t kHead = 4;

}  // namespace

OnlineThread::OnlineThread(const OString& pingUrl) : OThread(OString(u"OnlineThread")), pingUrl_(pingUrl) {}

int OnlineThread::pingUrl(const OString* url) {
  if (url == nullptr) return OFFLINE;
  OLOG_AT(&LOG_MAIN, "OnlineThread::pingUrl", "Sending 'isOnline' HEAD request to [%s]", OLogText::url(*url));
  auto request = OHttpStream::open(url, kHead);
  if (!request) return OFFLINE;
  request->sendRequest(nullptr, 0);
  int32_t status = request->statusCode();
  OLOG_AT(&LOG_MAIN, "OnlineThread::pingUrl", "isOnline Request Response Code is [%d]", status);
  // Only exactly 200 counts; any other status, such as 204 or a redirect, gives OFFLINE.
  if (status == 200) {
    OLOG_AT(&LOG_MAIN, "OnlineThread::pingUrl", "isOnline Request Resulted in TRUE");
    return ONLINE;
  }
  OLOG_AT(&LOG_MAIN, "OnlineThread::pingUrl", "isOnline Request Resulted in FALSE");
  return OFFLINE;
}

ChannelOnlineState* OnlineThread::findChannelState(const OString* code) {
  if (code == nullptr) return nullptr;
  for (auto& entry : channels_) {
    // Case is ignored, so "ab" and "AB" share one entry, and an entry with an empty code never
    // matches.
    if (entry->channelCode.isNotEmpty() && entry->channelCode.equalsIgnoreCase(code)) return entry.get();
  }
  return nullptr;
}

void OnlineThread::setChannelState(const OString* code, const OString* url, int32_t state) {
  // A row lacking CODE or PINGURL is skipped, and any earlier state of that channel stays
  // unchanged.
  if (code == nullptr || url == nullptr) return;
  ChannelOnlineState* entry = findChannelState(code);
  if (entry == nullptr) {
    channels_.push_back(std::make_unique<ChannelOnlineState>());
    entry = channels_.back().get();
  }
  entry->channelCode = *code;
  entry->pingUrl = *url;
  entry->state = state;
  if (state == OFFLINE) entry->lastOfflineTime = static_cast<int64_t>(OSystem::getLocalFileTime());
  if (state == ONLINE) entry->lastOnlineTime = static_cast<int64_t>(OSystem::getLocalFileTime());
}

void OnlineThread::checkOnce() {
  globalState_.store(CHECKING);
  int32_t result = pingUrl(&pingUrl_);
  globalState_.store(result);
  Database* db = Tovhost::state().channelDatabase.get();
  std::unique_ptr<OJSon> rows;
  if (result != OFFLINE && db != nullptr) rows = db->executeForJson(&kChannelsQuery, {}, &kData);
  // When the global check is offline or no rows come back, every known channel is marked OFFLINE
  // without touching its lastOfflineTime.
  if (!rows || !rows->selectKey(&kData)) {
    for (auto& entry : channels_) entry->state = OFFLINE;
    return;
  }
  for (int i = 0; rows->selectIndex(i); ++i) {
    auto code = rows->getString(&kCode);
    auto url = rows->getString(&kPingUrl);
    // Moves back up from row i to the result array, so the next selectIndex finds row i+1.
    rows->selectParent();
    setChannelState(code.get(), url.get(), CHECKING);
    setChannelState(code.get(), url.get(), pingUrl(url.get()));
  }
}

int32_t OnlineThread::run() {
  // The first pass runs at once; the loop ends when waitFor returns true.
  do {
    checkOnce();
  } while (!waitFor(kIntervalMs));
  return 0;
}

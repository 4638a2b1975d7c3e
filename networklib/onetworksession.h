// ONetworkSession: what every outgoing request of the process shares: the
// user agent, the proxy bypass for the loopback, the extra trust anchors and
// the time-outs. Created once by ONetworkTools::initialise, never freed.
#ifndef TOV_NETWORKLIB_ONETWORKSESSION_H
#define TOV_NETWORKLIB_ONETWORKSESSION_H

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "corelib/ostring.h"

class ONetworkSession {
 public:
  // anchorFiles: PEM files whose certificates are trusted beside the system store.
  static std::unique_ptr<ONetworkSession> create(const std::string& userAgent,
                                                 const std::vector<std::string>& anchorFiles);
  ~ONetworkSession();
  ONetworkSession(const ONetworkSession&) = delete;
  ONetworkSession& operator=(const ONetworkSession&) = delete;

  // Sets the options every request shares on a libcurl easy handle.
  void configure(void* curlHandle, bool secure) const;

  // Time-outs in seconds: connecting, and a transfer that receives nothing.
  void setTimeouts(long connectSeconds, long idleSeconds);
  long idleSeconds() const { return idleSeconds_.load(); }
  const std::string& userAgent() const { return userAgent_; }
  size_t anchorCount() const { return anchors_.size(); }

 private:
  ONetworkSession() = default;
  static int addAnchors(void* curl, void* sslContext, void* self);

  std::string userAgent_;
  std::string noProxy_;
  std::vector<void*> anchors_;  // X509*
  std::atomic<long> connectSeconds_{60};
  std::atomic<long> idleSeconds_{30};
};

#endif  // TOV_NETWORKLIB_ONETWORKSESSION_H

// OClientSocket: one accepted connection and the address of its peer.
// Shared by the connection's request and response streams; the socket is
// closed once, when the last of them lets go.
#ifndef TOV_HTTPSERVERLIB_OCLIENTSOCKET_H
#define TOV_HTTPSERVERLIB_OCLIENTSOCKET_H

#include <cstdint>
#include <memory>

#include "corelib/ostring.h"
#include "httpserverlib/osocket.h"
#include "platformlib/osocketowner.h"

class OClientSocket : public OSocket {
 public:
  enum class AcceptResult { kAccepted, kNothingPending, kOutOfDescriptors, kFailed };

  // peerAddress: IPv4 address in network byte order.
  OClientSocket(int descriptor, uint32_t peerAddress, uint16_t peerPort);
  // An IPv6 peer (the listener on [::1]); address: 16 bytes in network order.
  OClientSocket(int descriptor, const uint8_t* ipv6Address, uint16_t peerPort);
  // An accepted connection by both its ends.
  OClientSocket(int descriptor, const OSocketOwner::Connection& ends);

  // Takes the next connection of a listening socket; null with kNothingPending
  // when none is waiting, null with kOutOfDescriptors when the process or the
  // system has no descriptor left for it, null with kFailed when accept failed
  // otherwise; why in *cause (errno) when asked.
  static std::shared_ptr<OClientSocket> accept(const OSocket& listener, AcceptResult* result, int* cause = nullptr);

  // The peer's IPv4 address in dotted decimal (IPv6 in its short text form,
  // "::1"); null when there is no socket.
  std::unique_ptr<OString> getPeerAddress() const;
  uint16_t getPeerPort() const { return peerPort_; }
  bool isIpv6() const { return ipv6_; }
  // Both ends, for the look-up of the client's owner: as accept named them,
  // else asked of the socket.
  OSocketOwner::Connection ends() const;

 private:
  bool ipv6_ = false;
  uint32_t peerAddress_ = 0;
  uint8_t peerAddress6_[16] = {};
  uint16_t peerPort_;
  bool endsKnown_ = false;
  OSocketOwner::Connection ends_{};
};

#endif  // TOV_HTTPSERVERLIB_OCLIENTSOCKET_H

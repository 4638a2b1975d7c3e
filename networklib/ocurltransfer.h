// OCurlTransfer: one HTTP request on libcurl: first until the final response
// head has arrived, then body bytes on demand, or handed as they come to a
// sink (receive()). On its own, or on a hub for one thread, it is driven by
// whichever thread calls it; on a shared hub (OCurlHub) the hub's thread drives
// it and the caller waits for what arrives. Waits are sliced so that a
// caller's cancel is seen within ~100 ms.
#ifndef TOV_NETWORKLIB_OCURLTRANSFER_H
#define TOV_NETWORKLIB_OCURLTRANSFER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corelib/ostring.h"

class OCurlHub;
class ONetworkSession;

class OCurlTransfer {
 public:
  using Cancel = std::function<bool()>;
  // Takes body bytes on the thread that received them; answers how many it
  // took. Fewer than it was given ends the transfer.
  using Sink = std::function<size_t(const uint8_t* data, size_t length)>;
  // Asked with the absolute URL of each redirect before it is followed.
  using RedirectCheck = std::function<bool(const std::string& url)>;

  struct Request {
    std::string url;
    std::string verb;  // "GET", "HEAD", "POST", "OPTIONS", "DELETE"
    const uint8_t* body = nullptr;
    size_t bodyLength = 0;
    std::string range;  // value of a Range header, or empty
    std::vector<std::string> headers;  // further header lines, "Name: value"
    // A request to this machine's own service (its callers name 127.0.0.1 on
    // purpose). Every other request is a remote fetch and never connects to a
    // loopback, unspecified or link-local address.
    bool local = false;
    RedirectCheck redirectCheck;  // none: every redirect the rules allow
    // The body is held (libcurl pauses the transfer at its first byte) until
    // receive() names its sink: a caller that decides on the head first never
    // has the body copied into a buffer of ours.
    bool holdBody = false;
    // Sent as If-Range with a range: the file's validator (an ETag or a
    // Last-Modified date) when the earlier bytes came; another file answers 200, whole.
    std::string ifRange;
  };

  // True for an address a remote fetch never connects to: loopback,
  // unspecified or link-local, IPv4, IPv6 or IPv4-mapped.
  static bool isMachineLocal(const struct sockaddr* address);

  // A port this process serves on. A remote fetch never connects to it at an
  // address of this machine, not even where tests allow the loopback: the
  // service never fetches from itself, so a redirect there is an attack.
  static void refuseOwnPort(int port);

  // With the service reachable from other machines ("bindlock": "off"), a
  // remote fetch also refuses every address of this machine's own interfaces,
  // which then reach the service too; the switch that lets tests fetch from
  // the loopback lifts this as well.
  static void refuseInterfaceAddresses(bool refuse);
  // True when the address (IPv4, IPv6 or IPv4-mapped) is one of this machine's interfaces' now.
  static bool isOwnInterfaceAddress(const struct sockaddr* address);

  // Null when the handles cannot be made. With a hub, the transfer shares its
  // connections (kept alive per host) with the hub's other transfers; on a hub
  // for one thread (OCurlHub::forOneThread) the calling thread drives it.
  static std::unique_ptr<OCurlTransfer> create(const ONetworkSession* session, const Request& request,
                                               std::shared_ptr<OCurlHub> hub = nullptr);
  ~OCurlTransfer();
  OCurlTransfer(const OCurlTransfer&) = delete;
  OCurlTransfer& operator=(const OCurlTransfer&) = delete;

  // Sends the request and waits for the final response head (redirects
  // followed). False when none arrived: errorCode() tells why.
  bool waitForResponse(const Cancel& cancel);
  // Waits until body bytes are buffered; the count, 0 at the end of the body
  // or after a failure (errorCode() non-zero).
  size_t waitForData(const Cancel& cancel);
  // Copies buffered body bytes only; never waits.
  size_t read(uint8_t* buffer, size_t length);
  // After waitForResponse(): every body byte not read yet goes to the sink,
  // on the thread that receives it (the hub's, or this one on its own);
  // returns once the transfer has ended. True when the body ended without an
  // error (a sink that took fewer bytes is an error: errorCode()).
  bool receive(const Sink& sink, const Cancel& cancel);
  // After waitForResponse(): reads past a body that is not wanted (an error
  // page, a redirect's text) so that its kept-alive connection serves the
  // next request. A body longer than limit ends the transfer there, its
  // connection closed rather than read to the end. True when the whole body
  // was read within limit.
  bool drain(size_t limit, const Cancel& cancel);

  // Read once waitForResponse() has returned.
  int32_t status() const;
  // The final response's head: status line and header lines, CRLF-ended.
  std::string rawHeaders() const;
  // The WinHTTP error of the failure; 0 while none happened.
  uint32_t errorCode() const;
  // For a failure to connect because the connection would have led to this
  // machine: which URL led there, and whether a redirect did; else empty.
  std::string machineRefusal() const;
  // machineRefusal(), or else the system's text of errorCode().
  std::unique_ptr<OString> errorText() const;
  // True when the request went out before the failure.
  bool requestSent() const;
  // The errno of the last connection socket that could not be made (EMFILE
  // when the process had no descriptor left), or of the descriptor a
  // transfer that failed before any answer could not get for its resolver or
  // its TLS trust store; 0 when none failed.
  int socketError() const { return socketError_.load(); }
  // Makes a connection's socket (libcurl's open-socket callbacks), noting why one could not be made.
  int openSocket(int family, int type, int protocol);
  // "ip:port" of the connection's ends; empty before a connection.
  std::string localAddress() const;
  std::string remoteAddress() const;
  int redirectCount() const;
  std::string currentUrl() const;
  // A remote fetch that may reach the loopback (fixture servers of tests).
  bool loopbackAllowed() const { return loopbackAllowed_; }
  // The URL being fetched now; only on the thread that drives the transfer.
  const std::string& urlInFlight() const { return currentUrl_; }
  // A connection to the URL in flight is refused: it leads to this machine.
  // Only on the thread that drives the transfer.
  void refuseMachineAddress();

 private:
  friend class OCurlHub;
  OCurlTransfer() = default;
  // From the hub's thread: libcurl is done with the transfer.
  void ended(int curlCode);
  enum class Until { Head, Data, End };
  bool waitOnHub(const Cancel& cancel, Until until);
  static int onConnected(void* self, char* remoteIp, char* localIp, int remotePort, int localPort);
  static size_t onHeader(char* data, size_t size, size_t count, void* self);
  static size_t onBody(char* data, size_t size, size_t count, void* self);
  size_t header(const char* data, size_t length);
  // One round of work; false when the transfer has ended.
  bool pump(const Cancel& cancel, std::chrono::steady_clock::time_point waitStart);
  void noteActivity() { lastActivity_ = std::chrono::steady_clock::now(); }
  void finish(int curlCode);
  bool followRedirect(const std::string& location);

  void* easy_ = nullptr;   // CURL*
  void* multi_ = nullptr;  // CURLM*: own, a hub for one thread's, or null on a shared hub
  std::shared_ptr<OCurlHub> hub_;     // a shared hub whose thread drives the transfer
  std::shared_ptr<OCurlHub> ownHub_;  // a hub for one thread: this transfer's caller drives it
  bool onHub_ = false;  // added to the hub: taken out again before the handles go
  // What the driving thread writes and the caller reads.
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  bool paused_ = false;  // the body callback asked libcurl to hold the data
  bool holdBody_ = false;  // pause at the first body byte until a sink is named
  Sink sink_;              // set: body bytes go there, under lock_
  bool sinkRefused_ = false;  // the sink took fewer bytes than it was given: the transfer fails
  bool requestSent_ = false;
  std::atomic<int> socketError_{0};
  std::string localAddress_;
  std::string remoteAddress_;
  void* headers_ = nullptr;  // curl_slist*
  void* urlHandle_ = nullptr;  // CURLU*
  bool added_ = false;
  std::string currentUrl_;
  bool secure_ = false;
  bool loopbackAllowed_ = false;
  bool headDone_ = false;
  bool done_ = false;
  bool connecting_ = true;  // until the first request is about to go out
  bool redirectRefused_ = false;
  std::string machineRefusal_;  // set under lock_: why a connection to this machine was refused
  RedirectCheck redirectCheck_;
  uint32_t errorCode_ = 0;
  int32_t status_ = 0;
  int redirects_ = 0;
  // Nothing received for this long while someone waits fails the transfer.
  std::chrono::seconds idleLimit_{30};
  std::chrono::steady_clock::time_point lastActivity_;
  // The head being received: its status, lines and Location value.
  int32_t blockStatus_ = 0;
  std::string block_;
  std::string blockLocation_;
  std::string head_;
  std::vector<uint8_t> body_;
  size_t bodyRead_ = 0;
};

#endif  // TOV_NETWORKLIB_OCURLTRANSFER_H

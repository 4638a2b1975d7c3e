// OHttpStream: one synchronous HTTP(S) request whose response body is read
// as an input stream. Order of use: open, sendRequest once, statusCode, read
// until it answers 0, delete.
#ifndef TOV_NETWORKLIB_OHTTPSTREAM_H
#define TOV_NETWORKLIB_OHTTPSTREAM_H

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/ostring.h"
#include "networklib/ohttpinputstream.h"

class OCurlTransfer;

class OHttpStream : public OHttpInputStream {
 public:
  // The method is the server's method index: 0 GET, 1 POST, 2 OPTIONS, 3 DELETE, 4 HEAD.
  static std::unique_ptr<OHttpStream> open(const OString* url, int32_t method);
  // A request to this machine's own service, which a remote fetch may never reach.
  static std::unique_ptr<OHttpStream> openLocal(const OString* url, int32_t method);
  ~OHttpStream() override;

  // Sends the request with an optional body and waits for the response's
  // status. True when a response arrived; its status may still be 0.
  bool sendRequest(const uint8_t* body, uint32_t bodyLength);
  int32_t statusCode() const { return status_; }
  bool isSecure() const { return secure_; }
  // The URL from its path on: query and fragment included.
  const OString& path() const { return path_; }

  int read(uint8_t* buffer, int length) override;
  uint64_t available() override;
  uint64_t size() override { return 0; }

 private:
  OHttpStream() = default;

  bool secure_ = false;
  OString path_;
  int32_t method_ = 0;
  bool local_ = false;
  int32_t status_ = 0;
  std::string origin_;  // scheme://authority
  std::unique_ptr<OCurlTransfer> transfer_;
};

#endif  // TOV_NETWORKLIB_OHTTPSTREAM_H

// OHttpRequestStream: the request side of one accepted connection. The
// handler thread reads the head with readRequestHeaders(); afterwards the
// stream delivers the body and nothing past it.
#ifndef TOV_HTTPSERVERLIB_OHTTPREQUESTSTREAM_H
#define TOV_HTTPSERVERLIB_OHTTPREQUESTSTREAM_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/ostring.h"
#include "httpserverlib/oclientsocket.h"
#include "httpserverlib/ohttpmethod.h"
#include "httpserverlib/osocketinputstream.h"

class OHttpRequestStream : public OSocketInputStream {
 public:
  static constexpr uint32_t kMaxRequestLine = 64 * 1024;
  static constexpr uint32_t kMaxHeaderLine = 8 * 1024;
  static constexpr uint32_t kMaxHeaderLines = 100;
  // A larger body is refused with its head: no route sees the request.
  static constexpr int64_t kMaxBody = 1024 * 1024;
  // The whole request, head and body, must arrive within this time after the first data.
  static constexpr int64_t kRequestDeadlineMs = 10000;

  explicit OHttpRequestStream(std::shared_ptr<OClientSocket> client);
  ~OHttpRequestStream() override;
  // A request's head read from a copy of its bytes, away from its connection
  // and logged nowhere: what the accept thread decides on before the body.
  static std::unique_ptr<OHttpRequestStream> ofHead(std::string_view head);

  // Body bytes only: once the head is read, nothing past the body is taken.
  int readByte() override;
  int read(uint8_t* buffer, int length) override;
  // The low 32 bits of the remaining body (-1, no length given, reads as all ones).
  uint64_t available() override;
  uint64_t size() override;

  // Reads the request line and the header lines; runs once, on the handler
  // thread. A head over a limit is refused: nothing of it is kept.
  void readRequestHeaders();
  // The trimmed value of the first "name:" line that has one; null when none.
  std::unique_ptr<OString> getHeader(const OString* name) const;
  // True when no Host line is present or every one names the loopback
  // (127.0.0.1, localhost or [::1], any port).
  bool isHostLoopback() const { return isHostAllowed({}); }
  // The same, but a Host may also name one of these (the port aside, any letter case).
  bool isHostAllowed(const std::vector<std::string>& alsoAllowed) const;

  // Why the head was refused. A refused request is answered with its status
  // (refusalStatus) and no route runs.
  enum class Refusal {
    kNone,
    kBadRequestLine,      // not "METHOD SP target SP version": 400
    kRequestLineTooLong,  // over kMaxRequestLine: 414
    kHeaderLineTooLong,   // over kMaxHeaderLine: 431
    kTooManyHeaderLines,  // over kMaxHeaderLines: 431
    kBadContentLength,    // negative: 400
    kBodyTooLarge,        // over kMaxBody, announced or sent: 413
  };
  Refusal getRefusal() const { return refusal_; }
  // The status a refused request is answered with; 0 when it was not refused.
  int32_t refusalStatus() const;
  // What the log says of the refusal ("" when none).
  const char* refusalCause() const;

  OHttpMethod getMethod() const { return method_; }
  const OString& getUri() const { return uri_; }
  const OStringArray& getHeaderLines() const { return headerLines_; }
  int64_t getRemainingBody() const { return remainingBody_; }
  bool isRefused() const { return refusal_ != Refusal::kNone; }
  OClientSocket* getClientSocket() const { return client_.get(); }

  // The value of a trimmed "Content-Length:" line: -1 when none is given or
  // it is unreadable; kOverMaxBody or kNegativeLength when refused.
  static constexpr int64_t kOverMaxBody = -2;
  static constexpr int64_t kNegativeLength = -3;
  static int64_t parseContentLength(const OString& line);
  // Whether line reads as "METHOD SP target SP version" (version "HTTP/d.d").
  static bool isRequestLineShape(std::string_view line);

 private:
  enum class LineEnd { kLine, kHeadEnd, kTooLong };
  LineEnd readHeadLine(std::string* line, uint32_t limit);
  void takeRequestLine(const OString& line);
  // "Read Line: ..." as logged: secrets redacted, cut to the bound of outside text.
  static OString loggedLine(const OString& line, bool requestLine);
  void refuse(Refusal why);
  // Counts delivered body bytes; false when the body has been delivered.
  bool bodyLeft() const;
  void bodyDelivered(int count);

  OHttpMethod method_ = HTTP_UNKNOWN;
  OString uri_;
  OStringArray headerLines_;
  int64_t remainingBody_ = -1;
  int64_t bodyTaken_ = 0;
  bool headRead_ = false;
  bool headComplete_ = false;
  Refusal refusal_ = Refusal::kNone;
  bool logged_ = true;
  std::shared_ptr<OClientSocket> client_;
};

#endif  // TOV_HTTPSERVERLIB_OHTTPREQUESTSTREAM_H

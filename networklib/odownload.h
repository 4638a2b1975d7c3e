// ODownload: one HTTP request, with an optional byte range, made on a thread
// of its own. The creator joins the thread, then reads the status, the
// headers and the body (on its own thread).
#ifndef TOV_NETWORKLIB_ODOWNLOAD_H
#define TOV_NETWORKLIB_ODOWNLOAD_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/ostring.h"
#include "networklib/ohttpinputstream.h"
#include "platformlib/othread.h"

class OCurlHub;
class OCurlTransfer;

enum ODownloadVerb : int32_t { DOWNLOAD_VERB_HEAD = 0, DOWNLOAD_VERB_GET = 1, DOWNLOAD_VERB_POST = 2 };
// constinit, not constexpr: an array of text objects is not a constant
// expression under -fsanitize=undefined with g++ 12.
inline constinit const OString DOWNLOAD_VERB_NAMES[] = {u"HEAD", u"GET", u"POST"};

class ODownload : public OHttpInputStream, public OThread {
 public:
  // Answers true when the caller no longer wants the answer; asked from the
  // request thread and from the reading thread.
  using Cancel = std::function<bool()>;
  // Asked with the absolute URL of each redirect before it is followed.
  using RedirectCheck = std::function<bool(const std::string& url)>;

  // Starts the request thread. Null (and a log line) without a URL or with a
  // negative range length. Start 0 with length 0 asks for no range; a length
  // of 0 asks for everything from start on. quiet: no log line for a request
  // that goes well (one of many small ones whose owner logs the whole).
  static std::unique_ptr<ODownload> create(ODownloadVerb verb, const OString* url, int64_t rangeStart,
                                           int64_t rangeLength, Cancel cancel = nullptr,
                                           RedirectCheck redirectCheck = nullptr, bool quiet = false);
  // The same request without a thread of its own: complete() makes it on the
  // caller's thread, through the hub's shared connections when there is one.
  // toSink: the body is held until receive() names where it goes. ifRange:
  // with a range, the validator of the file the earlier bytes came from.
  static std::unique_ptr<ODownload> prepare(ODownloadVerb verb, const OString* url, int64_t rangeStart,
                                            int64_t rangeLength, Cancel cancel, RedirectCheck redirectCheck,
                                            bool quiet, std::shared_ptr<OCurlHub> hub, bool toSink = false,
                                            const std::string& ifRange = {});
  ~ODownload() override;

  // Waits until the answer's head is in (or the request failed): joins the
  // request's thread, or makes a prepared request here.
  void complete();

  // Read after the thread has ended.
  int32_t getHttpStatus() const { return httpStatus_; }
  // 0, a WinHTTP error, the status of a non-2xx answer, or -1 after a crash.
  int32_t getErrorCode() const { return errorCode_; }
  const OString* getErrorText() const { return errorText_.get(); }
  // The WinHTTP error of a request that got no answer (12029 when the server
  // could not be reached): the error code stays 0 then, as callers expect of
  // a request that got none, and the error text is this number.
  uint32_t getReceiveError() const { return receiveError_; }
  // Why the connection's socket, its name's resolver or its TLS trust store
  // could not be had (errno; EMFILE or ENFILE when no descriptor was free), 0
  // when they could. The request then fails without an answer.
  int getSocketError() const;
  const OString& getSourceAddress() const { return sourceAddress_; }
  const OString& getDestinationAddress() const { return destinationAddress_; }
  // The value of the first header of that name (any letter case), or null.
  const OString* getHeader(const OString* name) const;
  size_t getHeaderCount() const { return headers_.size(); }
  // The Content-Length header's value when it is a decimal integer, else 0.
  int64_t getContentLength() const;

  // After complete(), for a request prepared toSink: the body goes to the sink
  // on the thread that receives it; returns when the body has ended (true),
  // failed or was cancelled (the error code and text say why).
  bool receive(const std::function<size_t(const uint8_t* data, size_t length)>& sink);

  int read(uint8_t* buffer, int length) override;
  // Waits for body bytes; a failure is recorded in the error code and text.
  uint64_t available() override;
  uint64_t size() override { return static_cast<uint64_t>(getContentLength()); }

 protected:
  int32_t run() override;
  void internallyHandleCrash() override;

 private:
  template <class>
  friend class OOwnedThread;
  ODownload(ODownloadVerb verb, const OString* url, int64_t rangeStart, int64_t rangeLength, Cancel cancel,
            RedirectCheck redirectCheck, bool quiet);
  bool startDownload();
  bool sendRequest(const std::string& url);
  void parseHeaders(const std::string& raw);
  void setError(int32_t code, std::unique_ptr<OString> text);
  bool cancelled() const;

  ODownloadVerb verb_;
  OString url_;
  int64_t rangeStart_;
  int64_t rangeLength_;
  Cancel cancel_;
  RedirectCheck redirectCheck_;
  bool quiet_;
  int32_t errorCode_ = 0;
  uint32_t receiveError_ = 0;
  std::unique_ptr<OString> errorText_;
  int32_t httpStatus_ = 0;
  std::vector<std::pair<OString, OString>> headers_;
  OString sourceAddress_;
  OString destinationAddress_;
  std::shared_ptr<OCurlHub> hub_;
  bool prepared_ = false;  // made by complete(), not by a thread
  bool toSink_ = false;
  std::string ifRange_;
  std::unique_ptr<OCurlTransfer> transfer_;
};

#endif  // TOV_NETWORKLIB_ODOWNLOAD_H

/*
 * Runs one HTTP request through an OCurlTransfer and keeps what it learned: status, local and
 * remote addresses, header pairs and an error code with its text. A download made by create() runs
 * on its own thread. One made by prepare() waits until complete() runs it on the caller's thread,
 * possibly on a shared hub. Once run() has seen a 2xx head, available(), read() and receive() pull
 * the body through the same transfer and copy its failures into the download's error. Every wait
 * is handed cancelled(), which is true once the thread is asked to stop or the caller's predicate
 * answers true.
 */
#include "networklib/odownload.h"

#include <cstdlib>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "networklib/ocurltransfer.h"
#include "networklib/ohttperrors.h"
#include "networklib/onetworktools.h"
#include "networklib/ourlparts.h"

namespace {

inline constexpr OString CONTENT_LENGTH_HEADER{u"CONTENT-LENGTH"};

}  // namespace

// Returns null for a null or empty URL, a negative length, a verb outside HEAD..POST, or a thread
// that fails to start; otherwise the thread is already running.
std::unique_ptr<ODownload> ODownload::create(ODownloadVerb verb, const OString* url, int64_t rangeStart,
                                             int64_t rangeLength, Cancel cancel, RedirectCheck redirectCheck,
                                             bool quiet) {
  if (url == nullptr || url->isEmpty()) {
    OLOG_FAILURE(nullptr, "Unable to perform download request as no url specified");
    return nullptr;
  }
  // A negative length is how callers mark a range that needs no more bytes.
  if (rangeLength < 0) {
    OLOG(nullptr, "Ignoring thread range of %d assumed completed this section or file already",
         static_cast<int32_t>(rangeLength));
    return nullptr;
  }
  if (verb < DOWNLOAD_VERB_HEAD || verb > DOWNLOAD_VERB_POST) return nullptr;
  std::unique_ptr<ODownload> download(
      new OOwnedThread<ODownload>(verb, url, rangeStart, rangeLength, std::move(cancel), std::move(redirectCheck), quiet));
  if (!download->start()) return nullptr;
  return download;
}

std::unique_ptr<ODownload> ODownload::prepare(ODownloadVerb verb, const OString* url, int64_t rangeStart,
                                              int64_t rangeLength, Cancel cancel, RedirectCheck redirectCheck,
                                              bool quiet, std::shared_ptr<OCurlHub> hub, bool toSink,
                                              const std::string& ifRange) {
  // create() logs these inputs and returns null, so prepare() returns null for them too.
  if (url == nullptr || url->isEmpty() || rangeLength < 0) return create(verb, url, rangeStart, rangeLength);
  if (verb < DOWNLOAD_VERB_HEAD || verb > DOWNLOAD_VERB_POST) return nullptr;
  std::unique_ptr<ODownload> download(
      new OOwnedThread<ODownload>(verb, url, rangeStart, rangeLength, std::move(cancel), std::move(redirectCheck), quiet));
  download->hub_ = std::move(hub);
  download->prepared_ = true;
  download->toSink_ = toSink;
  download->ifRange_ = ifRange;
  return download;
}

// A created download joins its running thread. A prepared one runs here, on the calling thread;
// prepared_ is cleared first, so a second call takes the join path.
void ODownload::complete() {
  if (!prepared_) {
    join();
    return;
  }
  prepared_ = false;
  run();
}

ODownload::ODownload(ODownloadVerb verb, const OString* url, int64_t rangeStart, int64_t rangeLength,
                     Cancel cancel, RedirectCheck redirectCheck, bool quiet)
    : OThread(OString(u"ODownload"), THREAD_PRIORITY_LOWEST),
      verb_(verb),
      url_(*url),
      rangeStart_(rangeStart),
      rangeLength_(rangeLength),
      cancel_(std::move(cancel)),
      redirectCheck_(std::move(redirectCheck)),
      quiet_(quiet) {}

ODownload::~ODownload() = default;

int ODownload::getSocketError() const { return transfer_ ? transfer_->socketError() : 0; }

bool ODownload::cancelled() const { return isStopRequested() || (cancel_ && cancel_()); }

void ODownload::setError(int32_t code, std::unique_ptr<OString> text) {
  errorCode_ = code;
  errorText_ = std::move(text);
}

void ODownload::internallyHandleCrash() { setError(-1, std::make_unique<OString>("Thread crashed out")); }

int32_t ODownload::run() {
  if (!startDownload()) return 0;
  // On failure the bare transfer code goes to receiveError_, and errorText_ holds either the
  // machine-refusal text or the code's digits.
  if (!transfer_->waitForResponse([this] { return cancelled(); })) {
    uint32_t code = transfer_->errorCode();
    receiveError_ = code;
    // A connection refused because it led to this machine names its cause; other failures give the bare code.
    std::string refusal = transfer_->machineRefusal();
    auto text = std::make_unique<OString>(std::string_view(refusal));
    if (refusal.empty()) text->appendUInt64(code);
    errorText_ = std::move(text);
    OLOG_FAILURE(nullptr, "ODownload Receive Failure error [%s] %d", transfer_->errorText(), code);
    return 0;
  }
  sourceAddress_ = OString(std::string_view(transfer_->localAddress()));
  destinationAddress_ = OString(std::string_view(transfer_->remoteAddress()));
  int32_t status = transfer_->status();
  // Status 0 means the head carried no status line that could be read.
  if (status == 0) {
    setError(OHttpErrors::ERROR_WINHTTP_HEADER_NOT_FOUND,
             OHttpErrors::statusReadText(OHttpErrors::ERROR_WINHTTP_HEADER_NOT_FOUND));
    return 0;
  }
  httpStatus_ = status;
  // Any status outside 2xx becomes the error code, and the headers are left unparsed, so
  // getHeader() then finds nothing.
  if (status < 200 || status > 299) {
    setError(status, OHttpErrors::httpStatusText(status));
    return 0;
  }
  parseHeaders(transfer_->rawHeaders());
  // run() returns 0 on every path; callers read the outcome from the members.
  return 0;
}

bool ODownload::startDownload() {
  OString shown = OLogText::url(url_);
  if (!quiet_) OLOG(nullptr, "ODownload - Downloading %s", shown);
  std::string url = url_.narrow();
  if (OUrlParts::crack(url, nullptr) != 0) {
    OLOG_FAILURE(nullptr, "ODownload WinHttpCrackUrl failed for uri [%s]", shown);
    return false;
  }
  if (ONetworkTools::session() == nullptr) {
    OLOG_FAILURE(nullptr, "ODownload has no session handle");
    return false;
  }
  if (!sendRequest(url)) {
    OLOG_FAILURE(nullptr, "ODownload WinHttpConnect failed for [%s]", shown);
    return false;
  }
  return true;
}

bool ODownload::sendRequest(const std::string& url) {
  OCurlTransfer::Request request;
  request.url = url;
  request.verb = DOWNLOAD_VERB_NAMES[verb_].narrow();
  request.redirectCheck = redirectCheck_;
  // For example, start 100 and length 50 give "100-149", and start 100 with length 0 gives "100-".
  // Start 0 with length 0 sends no Range, so If-Range is never sent without one.
  if (rangeStart_ > 0 || rangeLength_ > 0) {
    // HTTP ranges name their last byte; a length of 0 asks for the rest.
    request.range = std::to_string(rangeStart_) + "-";
    if (rangeLength_ > 0) request.range += std::to_string(rangeStart_ + rangeLength_ - 1);
    request.ifRange = ifRange_;
  }
  // A download bound for a sink keeps its body inside libcurl until receive() names that sink.
  request.holdBody = toSink_;
  transfer_ = OCurlTransfer::create(ONetworkTools::session(), request, hub_);
  return transfer_ != nullptr;
}

// Splits the head at each CR, so the LF after it begins the next piece and is removed by trim().
// The status line has no colon and is skipped. Repeated names are all kept in arrival order.
void ODownload::parseHeaders(const std::string& raw) {
  size_t pos = 0;
  while (pos < raw.size()) {
    size_t end = raw.find('\r', pos);
    if (end == std::string::npos) end = raw.size();
    std::string_view piece(raw.data() + pos, end - pos);
    pos = end + 1;
    size_t colon = piece.find(':');
    if (piece.empty() || colon == std::string_view::npos || colon == 0) continue;
    OString name(piece.substr(0, colon));
    OString value(piece.substr(colon + 1));
    name.trim();
    value.trim();
    headers_.emplace_back(std::move(name), std::move(value));
  }
}

const OString* ODownload::getHeader(const OString* name) const {
  if (name == nullptr) return nullptr;
  for (const auto& header : headers_) {
    // Names match without regard to case; the first header of a repeated name wins.
    if (header.first.equalsIgnoreCase(name)) return &header.second;
  }
  return nullptr;
}

// Gives 0 when the header is missing, empty or not all digits. "1234" gives 1234, "12a" gives 0,
// "-" gives 0, and "-5" gives -5 because one leading minus is accepted. Digits past the int64
// range are clamped by strtoll.
int64_t ODownload::getContentLength() const {
  const OString* value = getHeader(&CONTENT_LENGTH_HEADER);
  if (value == nullptr || value->isEmpty()) return 0;
  std::string text = value->narrow();
  size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return 0;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return 0;
  }
  return strtoll(text.c_str(), nullptr, 10);
}

uint64_t ODownload::available() {
  if (!transfer_) return 0;
  // A count of 0 means either the end of the body or a failure; only a non-zero transfer code
  // marks it as a failure.
  size_t count = transfer_->waitForData([this] { return cancelled(); });
  if (count == 0 && transfer_->errorCode() != 0) {
    setError(static_cast<int32_t>(transfer_->errorCode()), OHttpErrors::systemText(transfer_->errorCode()));
  }
  return count;
}

bool ODownload::receive(const std::function<size_t(const uint8_t* data, size_t length)>& sink) {
  if (!transfer_) return false;
  // On success the download's error is left untouched; a sink that took fewer bytes shows up here
  // as the transfer's error code.
  if (transfer_->receive(sink, [this] { return cancelled(); })) return true;
  if (transfer_->errorCode() != 0) {
    setError(static_cast<int32_t>(transfer_->errorCode()), OHttpErrors::systemText(transfer_->errorCode()));
  }
  return false;
}

int ODownload::read(uint8_t* buffer, int length) {
  // Waits for buffered bytes before copying, so read() blocks even when the buffer or length is
  // unusable and 0 is returned. A count never exceeds length, so it fits an int.
  available();
  if (buffer == nullptr || length <= 0 || !transfer_) return 0;
  return static_cast<int>(transfer_->read(buffer, static_cast<size_t>(length)));
}

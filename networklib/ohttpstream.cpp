/*
 * The request is assembled from the cracked URL at open and sent only by sendRequest, through a
 * transfer made on the process's shared session, and read then pulls body bytes from that
 * transfer. Each failure is logged with its WinHTTP-style number. A second sendRequest after a
 * successful one returns false because the transfer is still held, whereas a failed send drops the
 * transfer.
 */
#include "networklib/ohttpstream.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "networklib/ocurltransfer.h"
#include "networklib/ohttperrors.h"
#include "networklib/ourlparts.h"
#include "networklib/onetworktools.h"

namespace {

// Indexed by the method number, so sendRequest refuses any method outside 0 to 4.
constexpr const char* kMethodNames[] = {"GET", "POST", "OPTIONS", "DELETE", "HEAD"};

}  // namespace

std::unique_ptr<OHttpStream> OHttpStream::open(const OString* url, int32_t method) {
  // A null URL returns null without a log line; an empty one is logged first.
  if (url == nullptr) return nullptr;
  OString shown = OLogText::url(*url);
  OLOG(nullptr, "OHttpStream - Requesting %s", shown);
  if (url->isEmpty()) {
    OLOG_FAILURE(nullptr, "OHttpStream [%s] has no uri", shown);
    return nullptr;
  }
  OUrlParts parts;
  uint32_t error = OUrlParts::crack(url->narrow(), &parts);
  if (error != 0) {
    OLOG_FAILURE(nullptr, "OHttpStream WinHttpCrackUrl failed for uri [%s] with error code: %d", shown, error);
    return nullptr;
  }
  // ONetworkTools::initialise must have made the session before open; without it open logs
  // ERROR_INVALID_HANDLE (6) and returns null.
  if (ONetworkTools::session() == nullptr) {
    OLOG_FAILURE(nullptr, "OHttpStream WinHttpConnect failed for [%s] with error code: %d", shown,
                 OHttpErrors::ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::unique_ptr<OHttpStream> stream(new OHttpStream());
  stream->secure_ = parts.secure;
  stream->origin_ = parts.origin;
  stream->path_ = OString(std::string_view(parts.path));
  stream->method_ = method;
  return stream;
}

std::unique_ptr<OHttpStream> OHttpStream::openLocal(const OString* url, int32_t method) {
  auto stream = open(url, method);
  if (stream) stream->local_ = true;
  return stream;
}

OHttpStream::~OHttpStream() = default;

bool OHttpStream::sendRequest(const uint8_t* body, uint32_t bodyLength) {
  if (path_.isEmpty() || transfer_) return false;
  if (method_ < 0 || method_ >= static_cast<int32_t>(std::size(kMethodNames))) return false;
  OCurlTransfer::Request request;
  // The URL is rebuilt from origin and path, so the query and the fragment kept in path_ are sent
  // too.
  request.url = origin_ + path_.narrow();
  request.verb = kMethodNames[method_];
  request.body = body;
  // A given length counts only with a body; a null body sends none.
  request.bodyLength = body != nullptr ? bodyLength : 0;
  request.local = local_;
  transfer_ = OCurlTransfer::create(ONetworkTools::session(), request);
  if (!transfer_) return false;
  if (!transfer_->waitForResponse(nullptr)) {
    uint32_t code = transfer_->errorCode();
    auto text = transfer_->errorText();
    // requestSent tells whether the failure came before or after the request went out, which picks
    // the log line.
    if (transfer_->requestSent()) {
      OLOG_FAILURE(nullptr, "OHttpStream Recieve Response Failure error [%s] %d", text, code);
    } else {
      OLOG_FAILURE(nullptr, "OHttpStream SendRequest Failure error [%s] %d", text, code);
    }
    transfer_.reset();
    return false;
  }
  status_ = transfer_->status();
  if (status_ == 0) {
    uint32_t code = OHttpErrors::ERROR_WINHTTP_HEADER_NOT_FOUND;
    OLOG_FAILURE(nullptr, "OHttpStream Header Request error [%s] %d", OHttpErrors::systemText(code), code);
  }
  return true;
}

uint64_t OHttpStream::available() { return transfer_ ? transfer_->waitForData(nullptr) : 0; }

int OHttpStream::read(uint8_t* buffer, int length) {
  // Calls available() and discards its count, so the transfer's waitForData runs before each read;
  // a null buffer, a non-positive length or no transfer then gives 0.
  available();
  if (buffer == nullptr || length <= 0 || !transfer_) return 0;
  return static_cast<int>(transfer_->read(buffer, static_cast<size_t>(length)));
}

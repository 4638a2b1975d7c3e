#include "manifestdownloaderlib/omanifestfetch.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "corelib/ologtext.h"
#include "networklib/ocurltransfer.h"
#include "networklib/onetworktools.h"
#include "platformlib/odescriptorwait.h"

namespace ManifestDownloaderLib {

namespace {

// The value of the head's first header of that name (any letter case); empty when there is none.
std::string headerOf(const std::string& head, const char* name) {
  size_t length = strlen(name);
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    if (end - at > length && head[at + length] == ':' && strncasecmp(head.data() + at, name, length) == 0) {
      size_t from = at + length + 1, to = end;
      while (from < to && (head[from] == ' ' || head[from] == '\t')) ++from;
      while (to > from && (head[to - 1] == ' ' || head[to - 1] == '\t')) --to;
      return head.substr(from, to - from);
    }
    at = end + 2;
  }
  return {};
}

OString textOf(const std::string& bytes) { return OString(std::string_view(bytes)); }

// size 0: the body grew past the bound before it ended.
std::unique_ptr<OString> tooLarge(const OString& url, uint64_t size, uint64_t max) {
  if (size == 0) return OString::format("[%s] is more than the %l bytes allowed", OLogText::url(url), max);
  return OString::format("[%s] is %l bytes, more than the %l bytes allowed", OLogText::url(url), size, max);
}

}  // namespace

OManifestFetch::OManifestFetch(const OString* url, uint64_t maxBytes, const OManifestValidators& kept,
                               std::function<bool()> cancel)
    : url_(*url), maxBytes_(maxBytes), kept_(kept), cancel_(std::move(cancel)), location_(*url) {}

OManifestFetch::Outcome OManifestFetch::run() {
  OCurlTransfer::Request request;
  request.url = url_.narrow();
  request.verb = "GET";
  // The body goes straight into body_ once the head has been looked at.
  request.holdBody = true;
  if (!kept_.etag.empty()) request.headers.push_back("If-None-Match: " + kept_.etag);
  if (!kept_.lastModified.empty()) request.headers.push_back("If-Modified-Since: " + kept_.lastModified);
  std::unique_ptr<OCurlTransfer> transfer;
  bool answered = false;
  // A connection whose socket found no free descriptor never asked: asked again once one is free, until a cancel.
  ODescriptorWait::retry(
      [&] {
        // On the process's hub: the installers that follow reuse its kept-alive connection.
        transfer = OCurlTransfer::create(ONetworkTools::session(), request, ONetworkTools::hub());
        if (!transfer) return OStatus::success();
        answered = transfer->waitForResponse(cancel_);
        if (answered || transfer->socketError() == 0) return OStatus::success();
        return OStatus::fromErrno(transfer->socketError(), "connect for " + OLogText::url(url_).narrow());
      },
      [this](int64_t ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!(cancel_ && cancel_()) && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(ms, 50)));
        }
        return !(cancel_ && cancel_());
      },
      OLogText::url(url_));
  if (!transfer) {
    reason_ = OString::format("No request could be made for [%s]", OLogText::url(url_));
    return FAILED;
  }
  if (cancel_ && cancel_()) return FAILED;
  if (!answered) {
    reason_ = OString::format("[%s] could not be fetched (error %d)", OLogText::url(url_),
                              static_cast<int32_t>(transfer->errorCode()));
    std::string refusal = transfer->machineRefusal();
    if (!refusal.empty()) reason_->append(OString::format(": %s", refusal.c_str()).get());
    return FAILED;
  }
  location_ = textOf(transfer->currentUrl());
  int32_t status = transfer->status();
  if (status < 200 || status > 299) {
    // A short body is read past so that its connection serves the next request.
    constexpr size_t kDrainBytes = 64 * 1024;
    transfer->drain(kDrainBytes, cancel_);
    if (cancel_ && cancel_()) return FAILED;
    if (status == 304 && !kept_.empty()) return NOT_MODIFIED;
    reason_ = OString::format("Failed to get [%s], result code was [%d]", OLogText::url(location_), status);
    return FAILED;
  }
  std::string head = transfer->rawHeaders();
  validators_.etag = headerOf(head, "ETag");
  validators_.lastModified = headerOf(head, "Last-Modified");
  // Refused before a byte of the body is taken when the server says it is too large.
  std::string length = headerOf(head, "Content-Length");
  if (!length.empty()) {
    uint64_t stated = strtoull(length.c_str(), nullptr, 10);
    if (stated > maxBytes_) {
      reason_ = tooLarge(location_, stated, maxBytes_);
      return TOO_LARGE;
    }
    body_.reserve(static_cast<size_t>(stated));
  }
  bool over = false;
  bool ended = transfer->receive(
      [this, &over](const uint8_t* data, size_t n) -> size_t {
        if (body_.size() + n > maxBytes_) {
          over = true;
          return 0;
        }
        body_.append(reinterpret_cast<const char*>(data), n);
        return n;
      },
      cancel_);
  if (cancel_ && cancel_()) return FAILED;
  if (over) {
    reason_ = tooLarge(location_, 0, maxBytes_);
    return TOO_LARGE;
  }
  if (!ended) {
    reason_ = OString::format("[%s] ended after %l bytes (error %d)", OLogText::url(location_),
                              static_cast<uint64_t>(body_.size()), static_cast<int32_t>(transfer->errorCode()));
    return FAILED;
  }
  return FETCHED;
}

}  // namespace ManifestDownloaderLib

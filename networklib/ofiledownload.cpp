#include "networklib/ofiledownload.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "networklib/ocurlhub.h"
#include "networklib/odownload.h"
#include "networklib/odownloadfile.h"
#include "networklib/ohttperrors.h"
#include "networklib/onetworktools.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/oerrorcodes.h"
#include "platformlib/ofilemanager.h"
#include "platformlib/ofileoutputstream.h"

namespace {

constexpr const char* kRun = "OFileDownload::run";

// Only a full disk or quota reads as want of room; any other failure says what the system said.
std::unique_ptr<OString> fileFailure(const OStatus& status) {
  if (status.outOfSpace()) return std::make_unique<OString>(FILE_DOWNLOAD_STORAGE_MESSAGE);
  return std::make_unique<OString>("Failed to write to filesystem: " + status.message());
}
// A completed file is synced before its record says so: the disk writes it while it comes in.
constexpr uint64_t kWriteBehindBytes = 4 * 1024 * 1024;
// A smaller range is left to the flush that makes the game's files durable: set writing alone, each small file
// is a request of its own to the disk (a game of 4 KiB files spent an eighth of its lanes' CPU on them), where
// the one flush writes them together.
constexpr uint64_t kWriteBehindFrom = 16 * 1024;

inline constexpr OString ACCEPT_RANGES_HEADER{u"Accept-Ranges"};
inline constexpr OString CONTENT_RANGE_HEADER{u"Content-Range"};
inline constexpr OString CONTENT_LENGTH_HEADER{u"Content-Length"};
inline constexpr OString NULL_TEXT{u"null"};
inline constexpr OString ETAG_HEADER{u"ETag"};
inline constexpr OString LAST_MODIFIED_HEADER{u"Last-Modified"};

// What tells this version of the file from another: a strong ETag, else the
// Last-Modified date (a weak ETag never matches an If-Range); empty when neither.
std::string validatorOf(const ODownload* answer) {
  const OString* tag = answer->getHeader(&ETAG_HEADER);
  if (tag != nullptr && tag->isNotEmpty()) {
    std::string text = tag->narrow();
    if (text.compare(0, 2, "W/") != 0) return text;
  }
  const OString* modified = answer->getHeader(&LAST_MODIFIED_HEADER);
  return modified != nullptr ? modified->narrow() : std::string();
}

// The shortage of descriptors that kept a completed request's connection from being made; success
// when it got an answer or failed for another reason (the request tells which).
OStatus socketShortage(const ODownload& request, const OString& url) {
  if (request.getHttpStatus() != 0 || request.getSocketError() == 0) return OStatus::success();
  OStatus why = OStatus::fromErrno(request.getSocketError(), "connect for " + OLogText::url(url).narrow());
  return why.outOfDescriptors() ? why : OStatus::success();
}

bool isStallError(int32_t code) {
  switch (code) {
    case OHttpErrors::ERROR_WINHTTP_TIMEOUT:
    case OHttpErrors::ERROR_WINHTTP_INTERNAL_ERROR:
    case OHttpErrors::ERROR_WINHTTP_OPERATION_CANCELLED:
    case OHttpErrors::ERROR_WINHTTP_INCORRECT_HANDLE_STATE:
    case OHttpErrors::ERROR_WINHTTP_CONNECTION_ERROR:
      return true;
    default:
      return false;
  }
}

// A "bytes first-last/total" value; total is -1 when given as "*". False when unreadable.
bool parseContentRange(const OString* value, int64_t* first, int64_t* last, int64_t* total) {
  if (value == nullptr) return false;
  std::string text = value->narrow();
  size_t pos = text.find_first_of("0123456789");
  if (pos == std::string::npos || text.compare(0, 5, "bytes") != 0) return false;
  char* end = nullptr;
  *first = strtoll(text.c_str() + pos, &end, 10);
  if (end == nullptr || *end != '-') return false;
  const char* lastText = end + 1;
  *last = strtoll(lastText, &end, 10);
  if (end == lastText || *last < *first) return false;
  size_t slash = text.find('/', pos);
  *total = -1;
  if (slash != std::string::npos && text.compare(slash + 1, 1, "*") != 0) {
    *total = strtoll(text.c_str() + slash + 1, &end, 10);
    if (end == text.c_str() + slash + 1) return false;
  }
  return true;
}

}  // namespace

struct OFileDownload::Job {
  Job(const OString& url, const OString& destination) : url_(url), destination_(destination) {}

  uint64_t getTotalSize() const { return totalSize_.load(); }
  uint32_t getStreamCount() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<uint32_t>(ranges_.size());
  }
  Range rangeAt(uint32_t index) const {
    std::lock_guard<std::mutex> guard(lock_);
    return index < ranges_.size() ? ranges_[index] : Range{};
  }
  void setCurrent(uint32_t index, uint64_t current) {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < ranges_.size()) ranges_[index].current = current;
  }
  void setResult(uint32_t index, int32_t result) {
    std::lock_guard<std::mutex> guard(lock_);
    if (index < ranges_.size()) ranges_[index].result = result;
  }
  void setError(int64_t code, std::unique_ptr<OString> message) {
    std::lock_guard<std::mutex> guard(lock_);
    errorCode_ = code;
    errorMessage_ = std::move(message);
  }
  void setErrorMessage(std::unique_ptr<OString> message) {
    std::lock_guard<std::mutex> guard(lock_);
    errorMessage_ = std::move(message);
  }
  void requestSingleRange() { restartSingle_.store(true); }
  std::string validator() const {
    std::lock_guard<std::mutex> guard(lock_);
    return validator_;
  }
  void setValidator(std::string validator) {
    std::lock_guard<std::mutex> guard(lock_);
    validator_ = std::move(validator);
  }
  void setWrittenCrc(uint32_t crc) {
    writtenCrc_.store(crc);
    crcWritten_.store(true);
  }

  const OString url_;
  const OString destination_;
  // Set before the start.
  std::function<bool(const std::string& url)> redirectCheck_;
  bool quiet_ = false;
  std::shared_ptr<OCurlHub> hub_;  // requests go through it when set
  bool sequential_ = false;        // runHere: the ranges one after the other on the caller's thread
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> totalSize_{0};
  std::atomic<bool> restartSingle_{false};
  std::atomic<bool> crcWritten_{false};
  std::atomic<uint32_t> writtenCrc_{0};
  // Guards the ranges and the error; never held while taking another lock.
  mutable std::mutex lock_;
  std::vector<Range> ranges_;
  int64_t errorCode_ = 0;
  std::unique_ptr<OString> errorMessage_;
  std::string validator_;
  // The file as this pass made it, open at its first byte: the first range to start writes through it
  // instead of opening the file again.
  std::unique_ptr<OFileOutputStream> made_;
};

std::unique_ptr<OFileDownload> OFileDownload::create(const OString* url, const OString* destination,
                                                     void* statistics, uint32_t streamCount, int start) {
  if (url == nullptr || destination == nullptr) return nullptr;
  auto download = OThread::make<OFileDownload>(url, destination, statistics, streamCount);
  if (start == 1 && !download->start()) return nullptr;
  return download;
}

OFileDownload::OFileDownload(const OString* url, const OString* destination, void* statistics,
                             uint32_t streamCount)
    : OThread(OString(u"OFileDownload"), THREAD_PRIORITY_LOWEST),
      destination_(destination != nullptr ? *destination : OString()),
      url_(url != nullptr ? *url : OString()),
      requestedCount_(std::max<uint32_t>(streamCount, 1)),
      statistics_(statistics),
      job_(std::make_shared<Job>(url_, destination_)) {
  allocateStreams(requestedCount_);
}

void OFileDownload::setRedirectCheck(std::function<bool(const std::string& url)> check) {
  job_->redirectCheck_ = std::move(check);
}

void OFileDownload::setTotalSize(uint64_t total) { job_->totalSize_.store(total); }

void OFileDownload::setKnownSize(uint64_t total) {
  job_->totalSize_.store(total);
  knownSize_ = total;
}

void OFileDownload::setValidator(const std::string& validator) { job_->setValidator(validator); }

std::string OFileDownload::getValidator() const { return job_->validator(); }

void OFileDownload::setQuiet(bool quiet) { job_->quiet_ = quiet; }

uint64_t OFileDownload::getTotalSize() const { return job_->totalSize_.load(); }

bool OFileDownload::stopping() const { return isStopRequested() || job_->stop_.load(); }

void OFileDownload::runHere(std::shared_ptr<OCurlHub> hub) {
  job_->hub_ = std::move(hub);
  job_->sequential_ = true;
  while (runPass()) {
  }
}

OFileDownload::~OFileDownload() {
  releaseStreams();
}

void OFileDownload::stop() {
  // Seen by the workers and by a download running on another thread (runHere).
  job_->stop_.store(true);
  requestStop();
  OThread::stop();
}

void OFileDownload::internallyHandleCrash() {
  state_.store(FILE_DOWNLOAD_FAILED);
  setError(0, std::make_unique<OString>("OFileDownload Main Thread Crashed"));
}

void OFileDownload::setError(int64_t code, std::unique_ptr<OString> message) {
  job_->setError(code, std::move(message));
}

void OFileDownload::setErrorMessage(std::unique_ptr<OString> message) { job_->setErrorMessage(std::move(message)); }

int64_t OFileDownload::getErrorCode() const {
  std::lock_guard<std::mutex> guard(job_->lock_);
  return job_->errorCode_;
}

std::unique_ptr<OString> OFileDownload::getErrorMessage() const {
  std::lock_guard<std::mutex> guard(job_->lock_);
  return job_->errorMessage_ ? std::make_unique<OString>(*job_->errorMessage_) : std::make_unique<OString>();
}

uint32_t OFileDownload::getStreamCount() const { return job_->getStreamCount(); }

void OFileDownload::allocateStreams(uint32_t count) {
  std::lock_guard<std::mutex> guard(job_->lock_);
  job_->ranges_.assign(count, Range{});
}

void OFileDownload::setStreamRange(uint32_t index, uint64_t start, uint64_t current, uint64_t length) {
  std::lock_guard<std::mutex> guard(job_->lock_);
  if (index >= requestedCount_ || index >= job_->ranges_.size() || length == 0) return;
  job_->ranges_[index] = Range{true, start, length, current, 0};
}

void OFileDownload::splitStreams() {
  uint64_t total = job_->totalSize_.load();
  std::lock_guard<std::mutex> guard(job_->lock_);
  uint64_t n = job_->ranges_.size();
  if (n == 0) return;
  uint64_t part = total / n;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t start = i * part;
    uint64_t length = i + 1 < n ? part : total - part * (n - 1);
    job_->ranges_[i] = Range{true, start, length, start, 0};
  }
}

uint64_t OFileDownload::getDownloadedBytes() const {
  std::lock_guard<std::mutex> guard(job_->lock_);
  uint64_t sum = 0;
  for (const Range& r : job_->ranges_) {
    if (r.set && r.current > r.start) sum += std::min(r.current, r.start + r.length) - r.start;
  }
  return sum;
}

std::unique_ptr<OString> OFileDownload::getStreamsJson() const {
  std::lock_guard<std::mutex> guard(job_->lock_);
  if (job_->ranges_.empty()) return nullptr;
  auto text = std::make_unique<OString>("{ \"streams\": [");
  for (size_t i = 0; i < job_->ranges_.size(); ++i) {
    const Range& r = job_->ranges_[i];
    if (!r.set) return nullptr;
    auto item = OString::format("{ \"size\": %l, \"start_offset\": %l, \"current_offset\": %l }", r.length, r.start,
                                r.current);
    if (i > 0) text->appendChar(u',');
    text->append(item.get());
  }
  text->appendNarrow("] }");
  return text;
}

bool OFileDownload::hasAnyRange() const {
  std::lock_guard<std::mutex> guard(job_->lock_);
  return std::any_of(job_->ranges_.begin(), job_->ranges_.end(), [](const Range& r) { return r.set; });
}

bool OFileDownload::coversFile() const {
  std::vector<std::pair<uint64_t, uint64_t>> done;  // fetched [from, to)
  {
    std::lock_guard<std::mutex> guard(job_->lock_);
    for (const Range& r : job_->ranges_) {
      if (r.set && r.current > r.start) done.emplace_back(r.start, std::min(r.current, r.start + r.length));
    }
  }
  std::sort(done.begin(), done.end());
  uint64_t covered = 0;
  for (const auto& span : done) {
    if (span.first > covered) break;
    covered = std::max(covered, span.second);
  }
  return covered >= job_->totalSize_.load() && !done.empty();
}

bool OFileDownload::anyRangeFailed() const {
  std::lock_guard<std::mutex> guard(job_->lock_);
  return std::any_of(job_->ranges_.begin(), job_->ranges_.end(), [](const Range& r) { return r.set && r.result < 0; });
}

bool OFileDownload::allRangesEnded() const {
  std::lock_guard<std::mutex> guard(job_->lock_);
  return std::all_of(job_->ranges_.begin(), job_->ranges_.end(), [](const Range& r) { return !r.set || r.result != 0; });
}

bool OFileDownload::getWrittenCrc(uint32_t* crc) const {
  if (!job_->crcWritten_.load() || getStreamCount() != 1) return false;
  *crc = job_->writtenCrc_.load();
  return true;
}

void OFileDownload::setResult(uint32_t index, int32_t result) { job_->setResult(index, result); }

int32_t OFileDownload::run() {
  // The process's own fetches share the kept-alive connections of one hub.
  if (!job_->hub_) job_->hub_ = ONetworkTools::hub();
  while (runPass()) {
  }
  return 0;
}

bool OFileDownload::runPass() {
  job_->restartSingle_.store(false);
  // A size the caller knows needs no question to the server; after a restart it is asked again.
  const bool known = knownSize_ > 0 && !fellBackToSingle_ && job_->totalSize_.load() > 0;
  bool exists = false;
  if (!known) {
    exists = OFileManager::doesFileExist(&destination_);
    if (exists && job_->totalSize_.load() == 0) {
      OFileManager::deleteFile(&destination_);
      exists = false;
    }
  }
  if (!known && !exists) {
    state_.store(FILE_DOWNLOAD_HEAD_REQUEST);
    bool answered = doHeadRequest();
    if (stopping()) return false;
    if (!answered) {
      OLOG_FAILURE_AT(nullptr, kRun, "OFileDownload: File doesnt exist(404) or timeout error for url [%s]",
                      OLogText::url(url_));
      fail(OString::format("OFileDownload: File doesnt exist(404) or timeout error for url [%s]", OLogText::url(url_)));
      return false;
    }
    if (job_->totalSize_.load() == 0) {
      OLOG_FAILURE_AT(nullptr, kRun, "OFileDownload: Http Request Headers for [%s] does not contain Content-length",
                      OLogText::url(url_));
      fail(OString::format("OFileDownload: Http Request Headers for [%s] does not contain Content-length",
                           OLogText::url(url_)));
      return false;
    }
    if (knownSize_ > 0 && job_->totalSize_.load() != knownSize_) {
      // Asked again after a restart: another length is another file than the one the caller expects.
      auto message = OString::format("[%s] is now %l bytes on the server, not the %l expected", OLogText::url(url_),
                                     job_->totalSize_.load(), knownSize_);
      OLOG_FAILURE_AT(nullptr, kRun, "%s", message);
      setError(0, std::move(message));
      state_.store(FILE_DOWNLOAD_FAILED);
      return false;
    }
  }
  if (maxSize_ > 0 && job_->totalSize_.load() > maxSize_) {
    auto message = OString::format("[%s] is %l bytes, more than the %l bytes allowed", OLogText::url(url_),
                                   job_->totalSize_.load(), maxSize_);
    OLOG_FAILURE_AT(nullptr, kRun, "%s", message);
    setError(OErrorCodes::ERROR_FILE_TOO_LARGE, std::move(message));
    state_.store(FILE_DOWNLOAD_FAILED);
    return false;
  }
  OStatus made;
  if (known) {
    // One exclusive create both makes a new file and finds one an earlier run left: a game of many small
    // files asks nothing else of the disk before their bytes come.
    state_.store(FILE_DOWNLOAD_PREALLOCATING);
    made = whenDescriptorsFree([&] { return doPreCache(); });
    exists = made.err == EEXIST;
    if (exists) {
      made = whenDescriptorsFree([&] { return ODownloadFile::setLength(&destination_, job_->totalSize_.load()); });
    }
  } else {
    if (!exists) state_.store(FILE_DOWNLOAD_PREALLOCATING);
    made = whenDescriptorsFree(
        [&] { return exists ? ODownloadFile::setLength(&destination_, job_->totalSize_.load()) : doPreCache(); });
  }
  // A resume without saved ranges has nothing to trust: it starts afresh.
  bool resume = exists && hasAnyRange();
  if (made && exists && resume && coversFile()) {
    state_.store(FILE_DOWNLOAD_COMPLETE);
    return false;
  }
  if (!made) {
    if (stopping()) return false;
    allocationFailed_.store(!exists);
    setErrorMessage(fileFailure(made));
    OLOG_FAILURE_AT(nullptr, kRun, "Unable To Download [%s] as unable to write to file system: %s", OLogText::url(url_),
                    OString(std::string_view(made.message())));
    state_.store(FILE_DOWNLOAD_FAILED);
    return false;
  }
  if (stopping()) return false;
  state_.store(FILE_DOWNLOAD_DOWNLOADING);
  startDownload(resume);
  waitForWorkers();
  releaseStreams();
  {
    std::lock_guard<std::mutex> guard(job_->lock_);
    job_->made_.reset();
  }
  if (stopping()) return false;
  if (job_->restartSingle_.load()) {
    if (!fellBackToSingle_) {
      fellBackToSingle_ = true;
      OFileManager::deleteFile(&destination_);
      allocateStreams(1);
      return true;
    }
    // The server refuses a single range as well: asking again would never end.
    state_.store(FILE_DOWNLOAD_FAILED);
  }
  if (state_.load() == FILE_DOWNLOAD_DOWNLOADING) {
    if (anyRangeFailed()) {
      state_.store(FILE_DOWNLOAD_FAILED);
    } else if (coversFile()) {
      state_.store(FILE_DOWNLOAD_COMPLETE);
    } else {
      setErrorMessage(OString::format("Downloaded ranges do not cover the whole of [%s]", &destination_));
      state_.store(FILE_DOWNLOAD_FAILED);
    }
  }
  if (state_.load() == FILE_DOWNLOAD_COMPLETE) {
    // What failed a pass before the restart is not why anything failed.
    setError(0, nullptr);
    if (!job_->quiet_) OLOG_AT(nullptr, kRun, "ODownload Complete for [%s]", OLogText::url(url_));
  } else if (state_.load() == FILE_DOWNLOAD_FAILED) {
    fail(nullptr);
    OLOG_FAILURE_AT(nullptr, kRun, "ODownload Failed for [%s] due to download thread error [%s]", OLogText::url(url_),
                    getErrorMessage());
  }
  return false;
}

void OFileDownload::fail(std::unique_ptr<OString> message) {
  {
    // Whoever reads a failure reads why; the first reason found stays.
    std::lock_guard<std::mutex> guard(job_->lock_);
    if (!job_->errorMessage_ || job_->errorMessage_->isEmpty()) {
      job_->errorMessage_ = message ? std::move(message) : OString::format("ODownload Failed for [%s]", OLogText::url(url_));
    }
  }
  state_.store(FILE_DOWNLOAD_FAILED);
}

bool OFileDownload::doHeadRequest() {
  OLOG(nullptr, "T: doHeadRequest for [%s]", OLogText::url(url_));
  std::unique_ptr<ODownload> request;
  // A socket that found no free descriptor never asked: asked again once one is free.
  whenDescriptorsFree([&] {
    request = ODownload::prepare(DOWNLOAD_VERB_HEAD, &url_, 0, 0, [this] { return stopping(); },
                                 job_->redirectCheck_, false, job_->hub_);
    if (!request) return OStatus::success();
    request->complete();
    OStatus socket = socketShortage(*request, url_);
    // Gone before the wait, which may close the hub's connections.
    if (!socket) request.reset();
    return socket;
  });
  if (!request) return false;
  OLOG(nullptr, "T: doHeadRequest Url[%s] ip= Src[%s] Dest[%s]", OLogText::url(url_), request->getSourceAddress(),
       request->getDestinationAddress());
  sourceAddress_ = request->getSourceAddress();
  destinationAddress_ = request->getDestinationAddress();
  int32_t status = request->getHttpStatus();
  if (status < 200 || status > 299) {
    auto message =
        OString::format("Failed to get head request for [%s], result code was [%d]", OLogText::url(url_), status);
    OLOG_FAILURE(nullptr, "%s", message);
    setError(status, std::move(message));
    return false;
  }
  int64_t length = request->getContentLength();
  job_->totalSize_.store(length > 0 ? static_cast<uint64_t>(length) : 0);
  // The file now being fetched is this one, whatever an earlier run kept.
  job_->setValidator(validatorOf(request.get()));
  const OString* acceptRanges = request->getHeader(&ACCEPT_RANGES_HEADER);
  if (job_->totalSize_.load() == 0 || acceptRanges == nullptr) {
    OLOG(nullptr,
         "ODownload request for [%s] responded with filesize %d and Accept-Ranges was %s - Switching to "
         "singlethreaded download",
         &destination_, job_->totalSize_.load(), acceptRanges != nullptr ? OLogText::clip(*acceptRanges) : NULL_TEXT);
    allocateStreams(1);
  }
  return true;
}

OStatus OFileDownload::doPreCache() {
  OStatus why;
  auto made = OFileOutputStream::createAtSize(&destination_, job_->totalSize_.load(), &why);
  if (!made && why.err == ENOENT) {
    // Only the first file of a folder makes it: the others would ask for every level of their path again.
    auto parent = OFileManager::getParentFolder(&destination_);
    if (parent) {
      if (OStatus folders = OFileManager::makeFolders(parent.get()); !folders) return folders;
    }
    made = OFileOutputStream::createAtSize(&destination_, job_->totalSize_.load(), &why);
  }
  if (!made) return why;
  std::lock_guard<std::mutex> guard(job_->lock_);
  job_->made_ = std::move(made);
  return OStatus::success();
}

OStatus OFileDownload::whenDescriptorsFree(const std::function<OStatus()>& call) {
  // Other files close within moments; a lane that waits holds no file of its own (the one it made is
  // closed meanwhile), and gives back the connections its hub keeps alive: lanes that each kept one and
  // waited for a file would wait forever.
  return ODescriptorWait::retry(
      [&] {
        // A file or a connection; a few are left to the local interface, so that pages are answered.
        if (OStatus room = ODescriptorWait::roomFor(1); !room) return room;
        return call();
      },
      [this](int64_t ms) {
        if (stopping()) return false;
        {
          // The file made at its size is opened again by its stream once a descriptor is free.
          std::lock_guard<std::mutex> guard(job_->lock_);
          job_->made_.reset();
        }
        if (job_->sequential_ && job_->hub_) job_->hub_->closeKeptConnections();
        waitFor(ms);
        return !stopping();
      },
      destination_);
}

void OFileDownload::startDownload(bool resume) {
  bool made;
  {
    std::lock_guard<std::mutex> guard(job_->lock_);
    made = job_->made_ != nullptr;
  }
  if (!made && !OFileManager::doesFileExist(&destination_)) {
    auto message = OString::format("Preallocated file [%s] is missing unable to download", &destination_);
    OLOG_FAILURE(nullptr, "%s", message);
    setError(1, std::move(message));
    state_.store(FILE_DOWNLOAD_FAILED);
    return;
  }
  if (!resume) splitStreams();
  uint32_t count = getStreamCount();
  workers_.clear();
  workers_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    if (!job_->rangeAt(i).set) {
      OLOG_FAILURE(nullptr, "Stream [%d] is NULL so cannot start it", i);
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(job_->lock_);
      job_->ranges_[i].result = 0;
    }
    auto worker = OThread::make<gdStream>(job_, i);
    bool here = job_->sequential_;
    bool created = false;
    OStatus opened = whenDescriptorsFree([&] {
      created = worker->createStream();
      return created ? OStatus::success() : worker->fileStatus();
    });
    if (!created) {
      OLOG_FAILURE(nullptr, "Unable to open file handle for thread %d: %s", i, OString(std::string_view(opened.message())));
      if (!opened) setErrorMessage(fileFailure(opened));
      setResult(i, -1);
    } else if (worker->result() == 0 && here) {
      worker->runHere();
    } else if (worker->result() == 0) {
      // Its end wakes the wait for the workers.
      worker->wakeOnEnd(this);
      if (OStatus started = worker->start(); !started) {
        // A range nobody runs would be waited for forever: it fails, and the file is tried again later.
        setErrorMessage(std::make_unique<OString>("threads could not be started for the download: " + started.message()));
        setResult(i, -1);
      }
    }
    workers_[i] = std::move(worker);
    // On this thread the ranges come one after the other; after a failure the rest would be in vain.
    if (here && (stopping() || job_->restartSingle_.load() || anyRangeFailed())) break;
  }
}

void OFileDownload::waitForWorkers() {
  while (state_.load() == FILE_DOWNLOAD_DOWNLOADING) {
    if (stopping() || job_->restartSingle_.load() || anyRangeFailed() || allRangesEnded()) return;
    // Workers wake this wait when they end; the period is only a safety net.
    waitFor(250);
  }
}

void OFileDownload::releaseStreams() {
  for (auto& worker : workers_) {
    if (worker) worker->requestStop();
  }
  for (auto& worker : workers_) OThread::stopAndDelete(worker);
  workers_.clear();
}

// ---- gdStream ----

OFileDownload::gdStream::gdStream(std::shared_ptr<Job> owner, uint32_t index)
    : OThread(OString(u"OFileDownload(gdStream)"), THREAD_PRIORITY_LOWEST),
      owner_(std::move(owner)),
      index_(index) {}

void OFileDownload::gdStream::runHere() { run(); }

bool OFileDownload::gdStream::stopping() const { return isStopRequested() || owner_->stop_.load(); }

OFileDownload::gdStream::~gdStream() = default;

int32_t OFileDownload::gdStream::result() const { return owner_->rangeAt(index_).result; }

void OFileDownload::gdStream::internallyHandleCrash() { owner_->setResult(index_, -1); }

bool OFileDownload::gdStream::createRequest() {
  uint64_t remaining = start_ + length_ - current_;
  auto cancel = [this] { return stopping(); };
  ifRange_ = owner_->validator();
  // Made on this worker's thread. Ranges one after the other (a lane's) share its hub's connection; of ranges
  // at once the first takes the shared hub's kept-alive one and every other a connection of its own, driven
  // on its own thread, so no range's writes wait behind another's.
  std::shared_ptr<OCurlHub> hub = owner_->sequential_ || index_ == 0 ? owner_->hub_ : nullptr;
  request_ = ODownload::prepare(DOWNLOAD_VERB_GET, &owner_->url_, static_cast<int64_t>(current_),
                                static_cast<int64_t>(remaining), cancel, owner_->redirectCheck_, owner_->quiet_,
                                std::move(hub), true, ifRange_);
  return request_ != nullptr;
}

OStatus OFileDownload::gdStream::openOutput() {
  OStatus why = OStatus::success();
  {
    std::lock_guard<std::mutex> guard(owner_->lock_);
    output_ = std::move(owner_->made_);
  }
  if (!output_) output_ = OFileOutputStream::open(&owner_->destination_, &why);
  if (!output_) return why ? OStatus::fromErrno(EIO, "open " + owner_->destination_.narrow()) : why;
  if (length_ >= kWriteBehindFrom) output_->writeBehind(kWriteBehindBytes);
  // Writing from any other offset would put the bytes in the wrong place (either way the file is open at 0).
  if (current_ != 0 && !output_->seekTo(current_)) {
    why = OStatus::fromErrno(output_->lastError(), "seek " + owner_->destination_.narrow());
    output_.reset();
  }
  return why;
}

bool OFileDownload::gdStream::createStream() {
  Range range = owner_->rangeAt(index_);
  start_ = range.start;
  length_ = range.length;
  current_ = range.current;
  int64_t remaining = static_cast<int64_t>(start_ + length_) - static_cast<int64_t>(current_);
  if (remaining <= 0) {
    owner_->setResult(index_, 1);
    if (!owner_->quiet_) OLOG(nullptr, "Ignoring thread range of %d assumed completed this section of the file already",
         static_cast<int32_t>(remaining));
    return true;
  }
  // The file first: a request made while its file waits for a descriptor would only hold a connection.
  fileStatus_ = openOutput();
  if (!fileStatus_) {
    OLOG_FAILURE(nullptr, "Unable to open file stream [%s] for thread", &owner_->destination_);
    return false;
  }
  if (!createRequest()) {
    OLOG_FAILURE(nullptr, "Unable to open download stream [%s] for thread", OLogText::url(owner_->url_));
    return false;
  }
  return true;
}

std::unique_ptr<OString> OFileDownload::gdStream::refusal(int32_t status) const {
  const uint64_t total = owner_->totalSize_.load();
  const OString* length = request_->getHeader(&CONTENT_LENGTH_HEADER);
  if (status == 206) {
    const OString* got = request_->getHeader(&CONTENT_RANGE_HEADER);
    int64_t first = -1, last = -1, whole = -1;
    if (!parseContentRange(got, &first, &last, &whole) || first != static_cast<int64_t>(current_)) {
      return OString::format("ODownload [%s] asked for bytes from %l but got Content-Range [%s]; nothing written",
                             OLogText::url(owner_->url_), current_, got != nullptr ? OLogText::clip(*got) : NULL_TEXT);
    }
    // Another total is another file: its bytes would mix two versions.
    if (whole >= 0 && static_cast<uint64_t>(whole) != total) {
      return OString::format(
          "ODownload [%s] answered Content-Range [%s] for a file of %l bytes, not the %l being "
          "downloaded; nothing written",
          OLogText::url(owner_->url_), OLogText::clip(*got), whole, total);
    }
    if (length != nullptr && request_->getContentLength() != last - first + 1) {
      return OString::format("ODownload [%s] answered Content-Range [%s] with Content-Length %l; nothing written",
                             OLogText::url(owner_->url_), OLogText::clip(*got), request_->getContentLength());
    }
    return nullptr;
  }
  if (length != nullptr && static_cast<uint64_t>(request_->getContentLength()) != total) {
    return OString::format(
        "ODownload [%s] answered 200 with Content-Length %l, not the %l bytes being downloaded; "
        "nothing written",
        OLogText::url(owner_->url_), request_->getContentLength(), total);
  }
  return nullptr;
}

bool OFileDownload::gdStream::replaced(int32_t status) const {
  if (ifRange_.empty() || (status != 200 && status != 206)) return false;
  // A server that ignores ranges answers 200 for the same file, with the same validator.
  std::string now = validatorOf(request_.get());
  if (!now.empty()) return now != ifRange_;
  return status == 200;
}

int32_t OFileDownload::gdStream::takeAnswer(int32_t status) {
  if (replaced(status)) {
    OLOG_AT(nullptr, "OFileDownload::gdStream::run",
            "ODownload [%s] is another file than the one its kept bytes came from; it is fetched again from its "
            "first byte",
            OLogText::url(owner_->url_));
    owner_->setValidator({});
    if (status != 200 || owner_->getStreamCount() != 1 || start_ != 0) {
      // Every range holds bytes of the old file: the download starts again as one range.
      owner_->requestSingleRange();
      request_.reset();
      return -1;
    }
    // The 200 is the new file whole: it is written from the first byte on.
    current_ = 0;
    crc_ = 0;
    crcCovered_ = 0;
    owner_->setCurrent(index_, 0);
    if (!output_->seekTo(0)) {
      owner_->setErrorMessage(fileFailure(OStatus::fromErrno(output_->lastError(), "seek " + owner_->destination_.narrow())));
      request_.reset();
      return -1;
    }
  }
  // A 200 carries the whole file from its first byte.
  bool whole = status == 200 && owner_->getStreamCount() == 1 && current_ == 0;
  if (status != 206 && !whole) return kNotTaken;
  auto refused = refusal(status);
  if (!refused) {
    std::string validator = validatorOf(request_.get());
    if (!validator.empty()) owner_->setValidator(validator);
    // Where the body ends by its head: a 206 at its Content-Range's last byte, a 200 at the file's end.
    answerEnd_ = owner_->totalSize_.load();
    int64_t first = 0, last = 0, whole = 0;
    if (status == 206 && parseContentRange(request_->getHeader(&CONTENT_RANGE_HEADER), &first, &last, &whole)) {
      answerEnd_ = static_cast<uint64_t>(last) + 1;
    }
    return copyData(status);
  }
  OLOG_FAILURE_AT(nullptr, "OFileDownload::gdStream::run", "%s", refused);
  owner_->setError(status, std::move(refused));
  request_.reset();
  return -1;
}

bool OFileDownload::gdStream::pause(int64_t ms) {
  // This worker's stop wakes the wait; its download's stop is seen within a slice.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    waitFor(std::min<int64_t>(left, 100));
  }
  return false;
}

void OFileDownload::gdStream::send() {
  // A connection whose socket could not be made for want of a descriptor never went out: it is made
  // again once one is free, and the shortage costs the file no attempt. The file is closed while it
  // waits (workers that each held a file and waited for a socket would wait forever) and opened again
  // first, as at the start.
  bool again = false;
  OString shown = OLogText::url(owner_->url_);
  OStatus last = ODescriptorWait::retry(
      [&] {
        if (again) {
          if (!output_) {
            if (OStatus opened = openOutput(); !opened) return opened;
          }
          if (!createRequest()) return OStatus::success();
        }
        again = true;
        // As in whenDescriptorsFree: the connection leaves a few descriptors to the local interface.
        if (OStatus room = ODescriptorWait::roomFor(1); !room) {
          request_.reset();
          return room;
        }
        request_->complete();
        return socketShortage(*request_, owner_->url_);
      },
      [this](int64_t ms) {
        request_.reset();
        output_.reset();
        if (owner_->sequential_ && owner_->hub_) owner_->hub_->closeKeptConnections();
        return pause(ms);
      },
      shown);
  if (!output_ && !last.outOfDescriptors() && !last.ok()) {
    // The file could not be opened again: the download fails with its cause.
    OLOG_FAILURE(nullptr, "Unable to open file stream [%s] for thread: %s", &owner_->destination_,
                 OString(std::string_view(last.message())));
    owner_->setErrorMessage(fileFailure(last));
  }
  // Stopped (or out of descriptors still) with nothing open: no request is left to read.
  if (!output_) request_.reset();
}

int32_t OFileDownload::gdStream::run() {
  int32_t result = answer();
  // A server may answer a range with less than was asked: the rest is asked for at once, from where it ended.
  // Each such answer brought at least a byte, so this ends.
  while (result == kGoOn) {
    request_.reset();
    if (stopping()) {
      result = 0;
    } else if (!output_ || !createRequest()) {
      OLOG_FAILURE(nullptr, "Unable to open download stream [%s] for thread", OLogText::url(owner_->url_));
      result = -1;
    } else {
      result = answer();
    }
  }
  finish(result);
  // Ranges one after another on a lane: the next one's wait for a descriptor may close the hub's handle,
  // which this request must not outlive.
  if (owner_->sequential_) request_.reset();
  return 0;
}

int32_t OFileDownload::gdStream::answer() {
  constexpr const char* kWorker = "OFileDownload::gdStream::run";
  if (request_) send();
  if (!request_) return stopping() ? 0 : -1;
  int32_t status = request_->getHttpStatus();
  if (status == 0) {
    if (!stopping()) {
      const OString* text = request_->getErrorText();
      // The owner's code says why: a server that refused the connection narrows the lanes that fetch from it.
      int32_t code = request_->getErrorCode() != 0 ? request_->getErrorCode()
                                                   : static_cast<int32_t>(request_->getReceiveError());
      owner_->setError(code, OString::format("ODownload [%s] got no answer: error [%d:%s]",
                                             OLogText::url(owner_->url_), code, text != nullptr ? text : &NULL_TEXT));
    }
    return stopping() ? 0 : -1;
  }
  int32_t result = takeAnswer(status);
  if (result == kNotTaken) {
    OLOG_FAILURE_AT(nullptr, kWorker,
                    "ODownload [%s] requested a range but got unexpected status response of %d (Will auto-retry if status "
                    "is 200)",
                    OLogText::url(owner_->url_), status);
    if (status == 200) {
      result = retryUntilPartial();
    } else if (status == 416) {
      OLOG_AT(nullptr, kWorker,
              "ODownload [%s] requested range was not satisfiable, switching to single threaded download",
              OLogText::url(owner_->url_));
      result = -1;
      owner_->requestSingleRange();
    } else {
      result = -1;
      owner_->setError(status, OString::format("ODownload URL with range requested [%s] return http status code %d "
                                               "and not 206 as expected",
                                               OLogText::url(owner_->url_), status));
      request_.reset();
    }
  }
  if (!stopping() && request_ && request_->getErrorCode() != 0) {
    result = -1;
    int32_t code = request_->getErrorCode();
    const OString* text = request_->getErrorText();
    if (isStallError(code)) {
      OLOG_FAILURE_AT(nullptr, kWorker, "ODownload Stream for [%s] has stalled due to error [%d:%s], attempting retry",
                      OLogText::url(owner_->url_), code, text);
      owner_->setErrorMessage(OString::format("ODownload Stream for [%s] has stalled due to error [%d:%s]",
                                              OLogText::url(owner_->url_), code, text != nullptr ? text : &NULL_TEXT));
    } else {
      OLOG_FAILURE_AT(nullptr, kWorker, "ODownloadStream for [%s] has Unrecoverable windows error [%d]",
                      OLogText::url(owner_->url_), code);
      owner_->setError(code, text != nullptr ? std::make_unique<OString>(*text) : std::make_unique<OString>());
    }
    request_.reset();
  }
  return result;
}

int32_t OFileDownload::gdStream::retryUntilPartial() {
  constexpr const char* kWorker = "OFileDownload::gdStream::run";
  while (retryCount_ < maxRetries_ && !stopping()) {
    ++retryCount_;
    OLOG_AT(nullptr, kWorker, "ODownload [%s] status response was 200 auto-retrying attempt: [%d] of [%d]",
            OLogText::url(owner_->url_), retryCount_, maxRetries_);
    request_.reset();
    // Closed by a wait for a descriptor and not opened again (a stop, or the file's failure, which is recorded).
    if (!output_) return stopping() ? 0 : -1;
    if (createRequest()) send();
    if (request_) {
      int32_t taken = takeAnswer(request_->getHttpStatus());
      if (taken != kNotTaken) return taken;
    }
  }
  if (stopping()) return 0;
  OLOG_FAILURE_AT(nullptr, kWorker, "ODownload [%s] ran out of retries, switching to single threaded download",
                  OLogText::url(owner_->url_));
  owner_->requestSingleRange();
  return -1;
}

int32_t OFileDownload::gdStream::copyData(int32_t status) {
  const uint64_t end = start_ + length_;
  // Bytes past where the answer's head said its body ends belong to no file this download knows.
  const uint64_t stopAt = std::min(end, answerEnd_);
  // One range over the whole file, written in order from its first byte: its CRC
  // comes with the writes and the file need not be read again.
  const bool crcAlong = start_ == 0 && length_ == owner_->getTotalSize() && crcCovered_ == current_;
  bool writeFailed = false;
  bool overrun = false;
  // Runs on the thread that receives the bytes (the hub's): each piece is written where it belongs and
  // checked at once, with no copy between.
  auto sink = [&](const uint8_t* data, size_t length) -> size_t {
    size_t take = static_cast<size_t>(std::min<uint64_t>(length, stopAt - current_));
    // A longer body than its head said is another file than the one being written; past the range's end
    // (a 206 that carries more than was asked) the answer has given what was wanted.
    if (take < length && current_ + take >= answerEnd_) overrun = true;
    if (take == 0) return 0;
    int written = output_->write(data, static_cast<int>(take));
    if (written > 0) {
      current_ += static_cast<uint64_t>(written);
      owner_->setCurrent(index_, current_);
      if (crcAlong) {
        crc_ = static_cast<uint32_t>(crc32(crc_, data, static_cast<uInt>(written)));
        crcCovered_ = current_;
      }
    }
    if (written != static_cast<int>(take)) {
      writeFailed = true;
      return 0;
    }
    return take;
  };
  request_->receive(sink);
  if (writeFailed) {
    OStatus why = OStatus::fromErrno(output_->lastError(), "write " + owner_->destination_.narrow());
    OLOG_FAILURE_AT(nullptr, "OFileDownload::gdStream::run", "Unable To Download [%s] as unable to write to file system: %s",
                    OLogText::url(owner_->url_), OString(std::string_view(why.message())));
    owner_->setErrorMessage(fileFailure(why));
    request_.reset();
    return -1;
  }
  if (overrun && !stopping()) {
    // The file changed on the server since its length was taken (a body without Content-Length tells only
    // by its end): what was written is not kept, and the download starts again from its first byte.
    auto message = OString::format(
        "ODownload [%s] sent more than the %l bytes its answer announced: the file changed on the server; it is "
        "fetched again from its first byte",
        OLogText::url(owner_->url_), answerEnd_);
    OLOG_FAILURE_AT(nullptr, "OFileDownload::gdStream::run", "%s", message);
    owner_->setError(status, std::move(message));
    current_ = start_;
    crc_ = 0;
    crcCovered_ = 0;
    owner_->setCurrent(index_, current_);
    owner_->setValidator({});
    owner_->requestSingleRange();
    request_.reset();
    return -1;
  }
  if (current_ < end) {
    if (stopping()) return 0;
    if (current_ == answerEnd_) {
      // A legal 206 shorter than asked: the range goes on from where it ended.
      request_.reset();
      return kGoOn;
    }
    // A recorded transfer error is reported by the caller; a clean close is reported here.
    if (request_->getErrorCode() == 0) {
      owner_->setError(0, OString::format("ODownload [%s] ended after %l of the %l bytes of the range from %l",
                                          OLogText::url(owner_->url_), current_ - start_, length_, start_));
    }
    return -1;
  }
  request_.reset();
  if (crcAlong && crcCovered_ == end) owner_->setWrittenCrc(crc_);
  return 1;
}

void OFileDownload::gdStream::finish(int32_t result) { owner_->setResult(index_, result); }

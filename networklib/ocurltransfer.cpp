#include "networklib/ocurltransfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "networklib/ocurlhub.h"
#include "networklib/ohttperrors.h"
#include "networklib/onetworksession.h"
#include "platformlib/odescriptorwait.h"
#include "platformlib/omachineinfo.h"
#include "platformlib/oplatformsettings.h"

namespace {

constexpr int kPollSliceMs = 100;
// On a hub, body bytes the reader has not taken yet are held up to this much;
// past it libcurl is asked to pause the transfer until the reader catches up.
constexpr size_t kHeldBodyBytes = 1 << 20;
// A body that goes to a sink is received in pieces up to this size: each is one write of the sink's.
constexpr long kSinkReceiveBytes = 128 * 1024;

std::string trimmed(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  return std::string(text.substr(b, e - b));
}

// "HTTP/1.1 206 Partial Content" -> 206; 0 when it is no status line.
int32_t statusOf(std::string_view line) {
  size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int32_t status = 0;
  for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    status = status * 10 + (line[i] - '0');
    if (status > 999) return 0;
  }
  return status;
}

// A URL's scheme, lower case, or empty when it cannot be parsed.
std::string schemeOf(CURLU* url) {
  char* scheme = nullptr;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

bool isMachineLocalV4(uint32_t hostOrder) {
  uint32_t first = hostOrder >> 24;
  return first == 127 || first == 0 || (hostOrder >> 16) == 0xa9fe;  // 127/8, 0/8, 169.254/16
}

// The ports this process serves on; a slot holds 0 until it is taken. Never
// freed: fetch threads may outlive the server.
constexpr size_t kOwnPortSlots = 16;
std::atomic<int> gOwnPorts[kOwnPortSlots];

bool isOwnPort(const sockaddr* address) {
  int port = 0;
  if (address->sa_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  if (address->sa_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  if (port == 0) return false;
  for (const std::atomic<int>& slot : gOwnPorts) {
    if (slot.load() == port) return true;
  }
  return false;
}

std::atomic<bool> gRefuseInterfaces{false};

// Failures libcurl reports without their cause that a want of descriptors
// also gives: the resolver's thread needs a socket pair, the TLS trust store
// is read from its files at each handshake, and any of them may be the
// allocation that failed.
bool mayLackDescriptors(int curlCode) {
  switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return true;
    default:
      return false;
  }
}

// Every connection of a remote fetch, the first and each after a redirect,
// opens its socket here: the address is the one about to be connected, after
// name resolution, so no name can lead the fetch back to this machine.
curl_socket_t openRemoteSocket(void* transfer, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<OCurlTransfer*>(transfer);
  bool machine = OCurlTransfer::isMachineLocal(&address->addr) ||
                 (gRefuseInterfaces.load() && OCurlTransfer::isOwnInterfaceAddress(&address->addr));
  if (machine && (!t->loopbackAllowed() || isOwnPort(&address->addr))) {
    OLOG_FAILURE(nullptr, "OCurlTransfer refused [%s]: it leads to an address of this machine",
                 OLogText::url(t->urlInFlight()));
    t->refuseMachineAddress();
    return CURL_SOCKET_BAD;
  }
  return t->openSocket(address->family, address->socktype, address->protocol);
}

curl_socket_t openLocalSocket(void* transfer, curlsocktype, curl_sockaddr* address) {
  return static_cast<OCurlTransfer*>(transfer)->openSocket(address->family, address->socktype, address->protocol);
}

}  // namespace

void OCurlTransfer::refuseOwnPort(int port) {
  if (port <= 0 || port > 65535) return;
  for (std::atomic<int>& slot : gOwnPorts) {
    int expected = 0;
    if (slot.load() == port || slot.compare_exchange_strong(expected, port)) return;
  }
}

void OCurlTransfer::refuseInterfaceAddresses(bool refuse) { gRefuseInterfaces.store(refuse); }

bool OCurlTransfer::isOwnInterfaceAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {0};
  std::string name;
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    name = text;
  } else if (address->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
      name = text;
    } else {
      inet_ntop(AF_INET6, &a, text, sizeof text);
      name = std::string("[") + text + "]";
    }
  } else {
    return false;
  }
  // Read at each connection: interfaces come and go.
  std::vector<std::string> own = OMachineInfo::interfaceAddresses();
  return std::find(own.begin(), own.end(), name) != own.end();
}

bool OCurlTransfer::isMachineLocal(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return isMachineLocalV4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v4 = (uint32_t{a.s6_addr[12]} << 24) | (uint32_t{a.s6_addr[13]} << 16) | (uint32_t{a.s6_addr[14]} << 8) |
                  a.s6_addr[15];
    return isMachineLocalV4(v4);
  }
  return false;
}

std::unique_ptr<OCurlTransfer> OCurlTransfer::create(const ONetworkSession* session, const Request& request,
                                                     std::shared_ptr<OCurlHub> hub) {
  if (session == nullptr) return nullptr;
  std::unique_ptr<OCurlTransfer> t(new OCurlTransfer());
  t->easy_ = curl_easy_init();
  if (hub != nullptr && !hub->driven()) {
    // Driven here, on the hub's connections: held so they outlive the transfer.
    t->multi_ = hub->handleForThread();
    if (t->multi_ == nullptr) return nullptr;
    ++hub->transfers_;
    t->ownHub_ = std::move(hub);
  } else if (hub == nullptr) {
    t->multi_ = curl_multi_init();
  }
  if (t->easy_ == nullptr || (hub == nullptr && t->multi_ == nullptr)) return nullptr;
  CURL* h = static_cast<CURL*>(t->easy_);
  t->currentUrl_ = request.url;
  t->redirectCheck_ = request.redirectCheck;
  t->secure_ = strncasecmp(request.url.c_str(), "https:", 6) == 0;
  session->configure(h, t->secure_);
  // Fixture servers of tests and benchmarks listen on the loopback.
  bool loopbackFetch = t->ownHub_ != nullptr ? t->ownHub_->loopbackFetch_
                                             : OPlatformSettings::load()->flag("allow_loopback_fetch", false);
  t->loopbackAllowed_ = !request.local && loopbackFetch;
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, request.local ? &openLocalSocket : &openRemoteSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t.get());
  t->idleLimit_ = std::chrono::seconds(session->idleSeconds());
  CURLU* url = curl_url();
  if (url == nullptr) return nullptr;
  // Spaces in paths are sent encoded rather than refused.
  if (curl_url_set(url, CURLUPART_URL, request.url.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE) == CURLUE_OK) {
    curl_easy_setopt(h, CURLOPT_CURLU, url);
  } else {
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());  // the transfer reports the malformed URL
  }
  // The easy handle keeps using the parsed URL; it is freed with the transfer.
  t->urlHandle_ = url;

  curl_slist* headers = nullptr;
  // Only what the caller asked for goes out: no form type, no 100-continue wait.
  headers = curl_slist_append(headers, "Expect:");
  for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  if (request.verb == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body != nullptr && request.bodyLength > 0) {
    headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodyLength));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, reinterpret_cast<const char*>(request.body));
    if (request.verb != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.verb.c_str());
  } else if (request.verb == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (request.verb != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.verb.c_str());
  }
  if (!request.range.empty() && !request.ifRange.empty()) {
    headers = curl_slist_append(headers, ("If-Range: " + request.ifRange).c_str());
  }
  t->headers_ = headers;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (!request.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, request.range.c_str());
  t->holdBody_ = request.holdBody;
  if (request.holdBody) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kSinkReceiveBytes);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OCurlTransfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OCurlTransfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OCurlTransfer::onConnected);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, t.get());
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  if (hub != nullptr) {
    t->hub_ = std::move(hub);
    t->onHub_ = true;
    t->hub_->add(t.get());
    return t;
  }
  if (curl_multi_add_handle(static_cast<CURLM*>(t->multi_), h) != CURLM_OK) return nullptr;
  t->added_ = true;
  return t;
}

int OCurlTransfer::openSocket(int family, int type, int protocol) {
  int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  // libcurl only says it could not connect; why is kept for the caller.
  if (fd < 0) socketError_.store(errno);
  return fd;
}

OCurlTransfer::~OCurlTransfer() {
  // No callback may run on this object once it is going.
  if (onHub_) hub_->remove(this);
  if (added_) curl_multi_remove_handle(static_cast<CURLM*>(multi_), static_cast<CURL*>(easy_));
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (multi_ != nullptr && !ownHub_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
  if (ownHub_) --ownHub_->transfers_;
  if (urlHandle_ != nullptr) curl_url_cleanup(static_cast<CURLU*>(urlHandle_));
  if (headers_ != nullptr) curl_slist_free_all(static_cast<curl_slist*>(headers_));
}

int OCurlTransfer::onConnected(void* self, char* remoteIp, char* localIp, int remotePort, int localPort) {
  auto* t = static_cast<OCurlTransfer*>(self);
  std::lock_guard<std::mutex> guard(t->lock_);
  t->connecting_ = false;
  t->requestSent_ = true;
  t->noteActivity();
  // Recorded now: asking libcurl later would race the thread that drives it.
  t->remoteAddress_ = remoteIp != nullptr && *remoteIp != '\0' ? remoteIp + (":" + std::to_string(remotePort)) : "";
  t->localAddress_ = localIp != nullptr && *localIp != '\0' ? localIp + (":" + std::to_string(localPort)) : "";
  return CURL_PREREQFUNC_OK;
}

size_t OCurlTransfer::onHeader(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<OCurlTransfer*>(self);
  bool wanted;
  size_t taken;
  {
    std::lock_guard<std::mutex> guard(t->lock_);
    // A transfer its reader gave up is aborted at the next bytes that come.
    wanted = !t->done_;
    taken = wanted ? t->header(data, size * count) : 0;
  }
  if (t->hub_) t->arrived_.notify_all();
  return taken;
}

size_t OCurlTransfer::header(const char* data, size_t length) {
  noteActivity();
  std::string_view line(data, length);
  if (line.size() >= 5 && strncasecmp(line.data(), "HTTP/", 5) == 0) {
    blockStatus_ = statusOf(line);
    block_.assign(line);
    blockLocation_.clear();
    return length;
  }
  block_.append(line);
  if (line == "\r\n" || line == "\n") {
    if (blockStatus_ >= 100 && blockStatus_ < 200) return length;  // interim answer
    if (blockStatus_ >= 300 && blockStatus_ < 400 && blockStatus_ != 304 && !blockLocation_.empty()) {
      // libcurl follows it; only the final answer counts.
      return followRedirect(blockLocation_) ? length : 0;
    }
    status_ = blockStatus_;
    head_ = block_;
    headDone_ = true;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    blockLocation_ = trimmed(line.substr(9));
  }
  return length;
}

bool OCurlTransfer::followRedirect(const std::string& location) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, currentUrl_.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE) == CURLUE_OK &&
            curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE) == CURLUE_OK;
  char* next = nullptr;
  if (ok) ok = curl_url_get(url, CURLUPART_URL, &next, 0) == CURLUE_OK;
  std::string scheme = ok ? schemeOf(url) : std::string();
  curl_url_cleanup(url);
  if (ok && secure_ && strcasecmp(scheme.c_str(), "https") != 0) ok = false;  // never down to plain http
  if (ok && redirectCheck_ && !redirectCheck_(next)) {
    OLOG_FAILURE(nullptr, "OCurlTransfer refused the redirect from [%s] to [%s]", OLogText::url(currentUrl_),
                 OLogText::url(std::string_view(next)));
    ok = false;
  }
  if (!ok) {
    if (next != nullptr) curl_free(next);
    redirectRefused_ = true;
    return false;
  }
  currentUrl_ = next;
  curl_free(next);
  secure_ = strcasecmp(scheme.c_str(), "https") == 0;
  ++redirects_;
  return true;
}

size_t OCurlTransfer::onBody(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<OCurlTransfer*>(self);
  size_t length = size * count;
  std::unique_lock<std::mutex> guard(t->lock_);
  if (t->done_) return 0;
  if (t->sinkRefused_) return 0;
  if (t->sink_) {
    // Straight to where the body goes, on this thread; the waiter is woken only at the end.
    t->noteActivity();
    size_t taken = t->sink_(reinterpret_cast<const uint8_t*>(data), length);
    // Bytes handed over while the transfer is resumed come back as the resume's error, which libcurl does not
    // keep for the transfer: the refusal is kept here.
    if (taken < length) t->sinkRefused_ = true;
    return taken;
  }
  if (t->holdBody_ || (t->hub_ && t->body_.size() - t->bodyRead_ >= kHeldBodyBytes)) {
    // The reader is behind, or has not named the body's sink yet: libcurl keeps these bytes and offers them
    // again when the transfer is resumed.
    if (!t->headDone_) {
      t->status_ = t->blockStatus_;
      t->head_ = t->block_;
      t->headDone_ = true;
    }
    t->paused_ = true;
    guard.unlock();
    if (t->hub_) t->arrived_.notify_all();
    return CURL_WRITEFUNC_PAUSE;
  }
  t->noteActivity();
  if (!t->headDone_) {
    // Body bytes before an end-of-head line: the head was this response's.
    t->status_ = t->blockStatus_;
    t->head_ = t->block_;
    t->headDone_ = true;
  }
  if (t->bodyRead_ > 0 && t->bodyRead_ >= t->body_.size() - t->bodyRead_) {
    // What was read goes once it is no less than what is left: the buffer
    // keeps its size and each byte moves at most once more, however far
    // behind the reader keeps.
    t->body_.erase(t->body_.begin(), t->body_.begin() + static_cast<ptrdiff_t>(t->bodyRead_));
    t->bodyRead_ = 0;
  }
  t->body_.insert(t->body_.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + length);
  guard.unlock();
  if (t->hub_) t->arrived_.notify_all();
  return length;
}

void OCurlTransfer::ended(int curlCode) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    finish(curlCode);
  }
  arrived_.notify_all();
}

void OCurlTransfer::finish(int curlCode) {
  if (done_) return;
  done_ = true;
  if (curlCode == CURLE_OK && sinkRefused_) curlCode = CURLE_WRITE_ERROR;
  if (!headDone_ && socketError_.load() == 0 && mayLackDescriptors(curlCode)) {
    // Asked now, while the shortage that failed it most likely lasts: a real
    // failure (an unknown host, a bad certificate) finds descriptors free.
    // Two: the connection's own socket is closed by now, and what failed
    // needed one beside it (the resolver's pair needs two on its own).
    if (OStatus free = ODescriptorWait::probe(2); !free) socketError_.store(free.err);
  }
  if (curlCode == CURLE_WRITE_ERROR && redirectRefused_) {
    errorCode_ = OHttpErrors::ERROR_WINHTTP_REDIRECT_FAILED;
  } else {
    errorCode_ = OHttpErrors::fromCurl(curlCode);
  }
  if (curlCode == CURLE_OK && !headDone_) {
    long code = 0;
    curl_easy_getinfo(static_cast<CURL*>(easy_), CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int32_t>(code);
    head_ = block_;
    headDone_ = true;
  }
}

bool OCurlTransfer::pump(const Cancel& cancel, std::chrono::steady_clock::time_point waitStart) {
  if (done_) return false;
  CURLM* multi = static_cast<CURLM*>(multi_);
  int running = 0;
  if (curl_multi_perform(multi, &running) != CURLM_OK) {
    finish(CURLE_FAILED_INIT);
    return false;
  }
  int queued = 0;
  int result = CURLE_OK;
  bool ended = false;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    if (msg->easy_handle == easy_) {
      ended = true;
      result = msg->data.result;
      continue;
    }
    // On a hub for one thread, a transfer its caller left before the end (its handle is still added).
    char* owner = nullptr;
    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &owner);
    if (owner != nullptr) reinterpret_cast<OCurlTransfer*>(owner)->ended(msg->data.result);
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (ended) finish(result);
  if (done_) return false;
  if (cancel && cancel()) {
    finish(CURLE_ABORTED_BY_CALLBACK);
    return false;
  }
  // Until the first connection is up, the connect timeout bounds the wait
  // (curl's connection phase holds the TLS handshake, our own work too).
  if (connecting_) {
    noteActivity();
    return true;
  }
  // Idle time counts from the later of the last byte and the start of this
  // wait, so a reader that was busy elsewhere is not taken for a stall.
  if (std::chrono::steady_clock::now() - std::max(lastActivity_, waitStart) > idleLimit_) {
    finish(CURLE_OPERATION_TIMEDOUT);
    return false;
  }
  return true;
}

bool OCurlTransfer::waitOnHub(const Cancel& cancel, Until until) {
  auto waitStart = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    if (until == Until::Head && headDone_) return true;
    if (until == Until::Data && bodyRead_ != body_.size()) return true;
    if (done_) return until == Until::End;
    if (cancel && cancel()) {
      finish(CURLE_ABORTED_BY_CALLBACK);
      return false;
    }
    // As on its own: the connect timeout bounds the wait until the request goes out.
    if (connecting_) noteActivity();
    if (std::chrono::steady_clock::now() - std::max(lastActivity_, waitStart) > idleLimit_) {
      finish(CURLE_OPERATION_TIMEDOUT);
      return false;
    }
    arrived_.wait_for(guard, std::chrono::milliseconds(kPollSliceMs));
  }
}

bool OCurlTransfer::waitForResponse(const Cancel& cancel) {
  if (hub_) {
    waitOnHub(cancel, Until::Head);
  } else {
    auto waitStart = std::chrono::steady_clock::now();
    while (!headDone_ && pump(cancel, waitStart)) {
      if (headDone_) break;
      curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0, kPollSliceMs, nullptr);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  return headDone_ && (errorCode_ == 0 || status_ != 0);
}

size_t OCurlTransfer::waitForData(const Cancel& cancel) {
  if (hub_) {
    waitOnHub(cancel, Until::Data);
  } else {
    auto waitStart = std::chrono::steady_clock::now();
    while (bodyRead_ == body_.size() && pump(cancel, waitStart)) {
      if (bodyRead_ != body_.size()) break;
      curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0, kPollSliceMs, nullptr);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  return body_.size() - bodyRead_;
}

bool OCurlTransfer::receive(const Sink& sink, const Cancel& cancel) {
  bool resume = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // What came before the sink was named goes first, in order: nothing else delivers while the lock is held.
    size_t left = body_.size() - bodyRead_;
    if (left > 0) {
      size_t taken = sink(body_.data() + bodyRead_, left);
      bodyRead_ += std::min(taken, left);
      if (taken < left) finish(CURLE_WRITE_ERROR);
    }
    body_.clear();
    bodyRead_ = 0;
    sink_ = sink;
    resume = paused_ && !done_;
    paused_ = false;
  }
  if (hub_) {
    if (resume) hub_->resume(this);
    waitOnHub(cancel, Until::End);
  } else {
    // Resuming may hand over the held bytes at once: the sink takes the lock, so it is not held here.
    if (resume) curl_easy_pause(static_cast<CURL*>(easy_), CURLPAUSE_CONT);
    auto waitStart = std::chrono::steady_clock::now();
    while (pump(cancel, waitStart)) {
      curl_multi_poll(static_cast<CURLM*>(multi_), nullptr, 0, kPollSliceMs, nullptr);
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  // No byte reaches the sink any more: it may go with its caller.
  sink_ = nullptr;
  return done_ && errorCode_ == 0;
}

bool OCurlTransfer::drain(size_t limit, const Cancel& cancel) {
  size_t drained = 0;
  return receive(
      [&drained, limit](const uint8_t*, size_t length) -> size_t {
        drained += length;
        return drained <= limit ? length : 0;
      },
      cancel);
}

size_t OCurlTransfer::read(uint8_t* buffer, size_t length) {
  bool resume = false;
  size_t n;
  {
    std::lock_guard<std::mutex> guard(lock_);
    n = std::min(length, body_.size() - bodyRead_);
    if (n == 0) return 0;
    memcpy(buffer, body_.data() + bodyRead_, n);
    bodyRead_ += n;
    if (paused_ && body_.size() - bodyRead_ <= kHeldBodyBytes / 2) {
      paused_ = false;
      resume = true;
    }
  }
  if (resume) hub_->resume(this);
  return n;
}

bool OCurlTransfer::requestSent() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requestSent_;
}

int32_t OCurlTransfer::status() const {
  std::lock_guard<std::mutex> guard(lock_);
  return status_;
}

std::string OCurlTransfer::rawHeaders() const {
  std::lock_guard<std::mutex> guard(lock_);
  return head_;
}

uint32_t OCurlTransfer::errorCode() const {
  std::lock_guard<std::mutex> guard(lock_);
  return errorCode_;
}

void OCurlTransfer::refuseMachineAddress() {
  OString url = OLogText::url(currentUrl_);
  auto text = redirects_ > 0
                  ? OString::format("The redirect to [%s] was refused: it leads to an address of this machine", &url)
                  : OString::format("[%s] was refused: it leads to an address of this machine", &url);
  std::lock_guard<std::mutex> guard(lock_);
  machineRefusal_ = text->narrow();
}

std::string OCurlTransfer::machineRefusal() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Another address of the same name may have been tried after the refused one: only a failure to connect is its.
  return errorCode_ == OHttpErrors::ERROR_WINHTTP_CANNOT_CONNECT ? machineRefusal_ : std::string();
}

std::unique_ptr<OString> OCurlTransfer::errorText() const {
  std::string refusal = machineRefusal();
  return refusal.empty() ? OHttpErrors::systemText(errorCode()) : std::make_unique<OString>(std::string_view(refusal));
}

int OCurlTransfer::redirectCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return redirects_;
}

std::string OCurlTransfer::currentUrl() const {
  std::lock_guard<std::mutex> guard(lock_);
  return currentUrl_;
}

std::string OCurlTransfer::localAddress() const {
  std::lock_guard<std::mutex> guard(lock_);
  return localAddress_;
}

std::string OCurlTransfer::remoteAddress() const {
  std::lock_guard<std::mutex> guard(lock_);
  return remoteAddress_;
}

/*
 * Reads the head of an HTTP request line by line, enforcing limits on line length, line count, the
 * request line's shape and Content-Length, and then gives out body bytes only. readRequestHeaders
 * must run first: it fills the method, URI and header lines, or sets a refusal that empties them.
 * read and readByte then count the body against remainingBody_ or, with no length given, against
 * kMaxBody. ofHead runs the same parse on a copy of the bytes and logs nothing. The destructor
 * makes the socket linger on close when the request was not read to its end.
 */
#include "httpserverlib/ohttprequeststream.h"

#include <algorithm>
#include <string>

#include "corelib/ologger.h"
#include "corelib/ologtext.h"

namespace {

constexpr OString kContentLength{u"Content-Length:"};
constexpr OString kHostPrefix{u"Host:"};
constexpr OString kReadLine{u"Read Line: %s"};
constexpr OString kLoopbackHosts[] = {OString{u"127.0.0.1"}, OString{u"localhost"}, OString{u"[::1]"}};

// The host part of a Host value ("name", "name:port", "[v6]" or "[v6]:port");
// null when the port part is not all digits.
std::unique_ptr<OString> hostOf(const OString& value) {
  int end = static_cast<int>(value.length());
  // For "[::1]:8080" the colon search starts at the ']' (index 4) and finds the colon at 5, so the
  // port "8080" is checked and the host is "[::1]". With no ']' there is no port part, and the
  // whole value is the host. "name:" passes with an empty port, while "a:b" gives null.
  int colon = value.charAt(0) == u'['
                  ? (value.indexOfChar(u']') < 0 ? -1 : value.indexOfChar(u':', value.indexOfChar(u']')))
                  : value.indexOfChar(u':');
  if (colon >= 0) {
    for (int i = colon + 1; i < end; ++i) {
      if (value.charAt(i) < u'0' || value.charAt(i) > u'9') return nullptr;
    }
    end = colon;
  }
  return value.substring(0, end);
}

}  // namespace

OHttpRequestStream::OHttpRequestStream(std::shared_ptr<OClientSocket> client)
    : OSocketInputStream(client), client_(std::move(client)) {}

std::unique_ptr<OHttpRequestStream> OHttpRequestStream::ofHead(std::string_view head) {
  // The socket has descriptor -1 and keeps the head through keepAhead, so the parse below reads
  // the copy and not a connection.
  auto copy = std::make_shared<OClientSocket>(-1, 0u, 0);
  copy->keepAhead(std::string(head));
  auto stream = std::make_unique<OHttpRequestStream>(copy);
  // Set before the parse, so the head's lines go to no log.
  stream->logged_ = false;
  stream->readRequestHeaders();
  return stream;
}

OHttpRequestStream::~OHttpRequestStream() {
  // A reply sent before the whole request was read must not be lost to a reset.
  bool wholeRequestRead = headComplete_ && !isRefused() && remainingBody_ <= 0 && unread() == 0;
  if (client_ && !wholeRequestRead) client_->lingerOnClose();
}

// A CR is dropped wherever it appears, not only before LF. The end of input or a NUL byte ends the
// head, even in mid-line. The limit is checked before each byte is added, so a line of exactly
// limit bytes passes and one more byte gives kTooLong.
OHttpRequestStream::LineEnd OHttpRequestStream::readHeadLine(std::string* line, uint32_t limit) {
  line->clear();
  uint8_t byte = 0;
  for (;;) {
    if (!nextByte(&byte) || byte == 0) return LineEnd::kHeadEnd;
    if (byte == '\n') return LineEnd::kLine;
    if (byte == '\r') continue;
    if (line->size() >= limit) return LineEnd::kTooLong;
    line->push_back(static_cast<char>(byte));
  }
}

void OHttpRequestStream::takeRequestLine(const OString& line) {
  auto parts = line.split(u' ');
  // Unknown methods leave method_ at HTTP_UNKNOWN and uri_ unchanged.
  if (!parts || parts->size() < 2 || !(*parts)[0]) return;
  for (int32_t i = 0; i < HTTP_METHOD_COUNT; ++i) {
    if ((*parts)[0]->equalsIgnoreCase(HTTP_METHOD_NAMES[i])) {
      method_ = static_cast<OHttpMethod>(i);
      uri_ = (*parts)[1] ? *(*parts)[1] : OString();
      return;
    }
  }
}

OString OHttpRequestStream::loggedLine(const OString& line, bool requestLine) {
  OString kept = OLogText::headerLine(line);
  // The request line gets requestLine on top of the redaction that every line gets; clip comes
  // last.
  if (requestLine) kept = OLogText::requestLine(kept);
  auto text = OString::format(&kReadLine, OLogText::clip(kept));
  return std::move(*text);
}

int64_t OHttpRequestStream::parseContentLength(const OString& line) {
  // The first 15 characters are skipped without checking them; the caller has matched them
  // already.
  auto text = line.substring(static_cast<int>(kContentLength.length()), -1);
  if (!text) return -1;
  text->trim();
  std::string digits = text->narrow();
  size_t i = 0;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
  if (i >= digits.size() || digits[i] < '0' || digits[i] > '9') return -1;
  int64_t value = 0;
  // Digits stop at the first non-digit, so "12abc" gives 12. Checking after each digit keeps value
  // below 10 * kMaxBody + 10, so "2000000" gives kOverMaxBody at its seventh digit, and "-2000000"
  // gives kNegativeLength.
  for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
    value = value * 10 + (digits[i] - '0');
    if (value > kMaxBody) return negative ? kNegativeLength : kOverMaxBody;
  }
  // "-0" reads as 0; "-5" gives kNegativeLength.
  return negative && value != 0 ? kNegativeLength : value;
}

bool OHttpRequestStream::isRequestLineShape(std::string_view line) {
  size_t first = line.find(' ');
  // "GET / HTTP/1.1" gives first = 3 and second = 5. "GET  HTTP/1.1" fails because its target is
  // empty.
  if (first == std::string_view::npos || first == 0) return false;
  size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos || second == first + 1) return false;
  // The version must be exactly 8 characters, so anything after it fails the line.
  std::string_view version = line.substr(second + 1);
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
      version[6] != '.' || version[7] < '0' || version[7] > '9') {
    return false;
  }
  // No other blank, and no control character (a tab between the parts included).
  for (char c : line.substr(0, second)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

namespace {

struct RefusalText {
  OHttpRequestStream::Refusal refusal;
  int32_t status;
  const char* cause;
};
// kNone has no row, so refusalStatus gives 0 and refusalCause gives "".
constexpr RefusalText kRefusalTexts[] = {
    {OHttpRequestStream::Refusal::kBadRequestLine, 400, "the request line is not method, target and version"},
    {OHttpRequestStream::Refusal::kRequestLineTooLong, 414, "the request line is over 65536 bytes"},
    {OHttpRequestStream::Refusal::kHeaderLineTooLong, 431, "a header line is over 8192 bytes"},
    {OHttpRequestStream::Refusal::kTooManyHeaderLines, 431, "the request has over 100 header lines"},
    {OHttpRequestStream::Refusal::kBadContentLength, 400, "the Content-Length is negative"},
    {OHttpRequestStream::Refusal::kBodyTooLarge, 413, "the body is over 1048576 bytes"},
};

const RefusalText* textOf(OHttpRequestStream::Refusal refusal) {
  for (const RefusalText& text : kRefusalTexts) {
    if (text.refusal == refusal) return &text;
  }
  return nullptr;
}

}  // namespace

int32_t OHttpRequestStream::refusalStatus() const {
  const RefusalText* text = textOf(refusal_);
  return text != nullptr ? text->status : 0;
}

const char* OHttpRequestStream::refusalCause() const {
  const RefusalText* text = textOf(refusal_);
  return text != nullptr ? text->cause : "";
}

// Nothing of a refused head stays visible: no method, URI or header line.
void OHttpRequestStream::refuse(Refusal why) {
  refusal_ = why;
  method_ = HTTP_UNKNOWN;
  uri_ = OString();
  headerLines_.clear();
  remainingBody_ = -1;
}

void OHttpRequestStream::readRequestHeaders() {
  if (headRead_) return;
  // Set before any reading, so a second call does nothing, even when the first found no data.
  headRead_ = true;
  fill();  // the first-data wait
  // No data within the first-data wait: no refusal, and headComplete_ stays false.
  if (unread() == 0) return;
  // One deadline for the head and the body.
  setDeadline(Clock::now() + std::chrono::milliseconds(kRequestDeadlineMs));
  int64_t contentLength = -1;
  std::string bytes;
  // The head's lines go to the log in one call, after it has been read.
  std::vector<OString> logged;
  for (;;) {
    // The first line is the request line; the rest are header lines.
    const bool first = headerLines_.empty();
    LineEnd end = readHeadLine(&bytes, first ? kMaxRequestLine : kMaxHeaderLine);
    if (end == LineEnd::kTooLong) {
      refuse(first ? Refusal::kRequestLineTooLong : Refusal::kHeaderLineTooLong);
      break;
    }
    // The head ended without an empty line; the lines read so far are kept and headComplete_ stays
    // false.
    if (end == LineEnd::kHeadEnd) break;
    OString line{std::string_view(bytes)};
    // The trim comes before the emptiness test, so a whitespace-only line also ends the head.
    line.trim();
    if (line.isEmpty()) {
      headComplete_ = true;
      break;
    }
    // The check counts the request line and runs before the line is added, so at most 101 entries
    // are kept (the request line and 100 header lines), and the 102nd line is refused.
    if (headerLines_.size() > kMaxHeaderLines) {
      refuse(Refusal::kTooManyHeaderLines);
      break;
    }
    if (first && !isRequestLineShape(line.narrow())) {
      refuse(Refusal::kBadRequestLine);
      break;
    }
    const bool requestLine = method_ == HTTP_UNKNOWN;
    if (requestLine) takeRequestLine(line);
    logged.push_back(loggedLine(line, requestLine));
    if (line.startsWithIgnoreCase(&kContentLength)) {
      int64_t value = parseContentLength(line);
      if (value == kOverMaxBody || value == kNegativeLength) {
        refuse(value == kOverMaxBody ? Refusal::kBodyTooLarge : Refusal::kBadContentLength);
        break;
      }
      // The line is trimmed, so a bare "Content-Length:" has length 15 and leaves contentLength
      // unchanged. Among several lines the last one that has text after the colon wins, and an
      // unreadable one sets -1.
      if (line.length() > kContentLength.length()) contentLength = value;
    }
    headerLines_.push_back(std::make_unique<OString>(std::move(line)));
  }
  // A body without a length that is already known to be over the cap.
  if (!isRefused() && contentLength < 0 && unread() + socket()->pendingBytes() > static_cast<uint64_t>(kMaxBody)) {
    refuse(Refusal::kBodyTooLarge);
  }
  // -1 means no length; the body is then read up to kMaxBody.
  if (!isRefused()) remainingBody_ = contentLength;
  // The head of a refused request reports the refusal.
  if (logged_) {
    OLogger::writeLines(nullptr, "OHttpRequestStream::readRequestHeaders", __LINE__, logged,
                        isRefused() ? OLogKind::kFailure : OLogKind::kRoutine);
  }
}

bool OHttpRequestStream::bodyLeft() const {
  if (!headRead_ || isRefused()) return false;
  // With a length the body lasts until remainingBody_ reaches 0; with -1 it lasts until bodyTaken_
  // reaches kMaxBody.
  return remainingBody_ > 0 || (remainingBody_ < 0 && bodyTaken_ < kMaxBody);
}

void OHttpRequestStream::bodyDelivered(int count) {
  if (count <= 0) return;
  bodyTaken_ += count;
  // -1 is never counted down, so "no length" stays in force.
  if (remainingBody_ > 0) remainingBody_ -= count;
}

int OHttpRequestStream::readByte() {
  uint8_t byte = 0;
  // The end of the body and a failed read both give 0.
  if (!bodyLeft() || !nextByte(&byte)) return 0;
  bodyDelivered(1);
  return byte;
}

int OHttpRequestStream::read(uint8_t* buffer, int length) {
  if (buffer == nullptr || length <= 0 || !bodyLeft()) return 0;
  // remainingBody_ 10 with length 4096 asks for 10 bytes; with no length and 1048000 bytes taken,
  // it asks for 576 at most.
  int64_t cap = remainingBody_ > 0 ? remainingBody_ : kMaxBody - bodyTaken_;
  int taken = takeBytes(buffer, static_cast<int>(std::min<int64_t>(length, cap)));
  bodyDelivered(taken);
  return taken;
}

uint64_t OHttpRequestStream::available() { return static_cast<uint32_t>(remainingBody_); }

uint64_t OHttpRequestStream::size() { return static_cast<uint32_t>(remainingBody_); }

std::unique_ptr<OString> OHttpRequestStream::getHeader(const OString* name) const {
  if (name == nullptr || name->isEmpty()) return nullptr;
  // The colon is part of the pattern, so "Host" does not match a "Hostname:" line.
  OString pattern(name);
  pattern.appendChar(u':');
  for (const auto& line : headerLines_) {
    if (!line || !line->startsWithIgnoreCase(&pattern)) continue;
    auto value = line->substring(static_cast<int>(pattern.length()), -1);
    if (!value) continue;
    value->trim();
    // An empty value is passed over, so a later line with the same name and a value is returned.
    if (value->isNotEmpty()) return value;
  }
  return nullptr;
}

// Every Host line must pass, and the first that fails gives false; with no Host line the answer is
// true. A port that is not all digits fails, and empty entries in alsoAllowed never match.
bool OHttpRequestStream::isHostAllowed(const std::vector<std::string>& alsoAllowed) const {
  for (const auto& line : headerLines_) {
    if (!line || !line->startsWithIgnoreCase(&kHostPrefix)) continue;
    OString value = line->substringInto(static_cast<int>(kHostPrefix.length()), -1);
    value.trim();
    auto host = hostOf(value);
    if (!host) return false;
    bool loopback = std::any_of(std::begin(kLoopbackHosts), std::end(kLoopbackHosts),
                                [&](const OString& name) { return host->equalsIgnoreCase(&name); });
    bool other = std::any_of(alsoAllowed.begin(), alsoAllowed.end(), [&](const std::string& name) {
      OString text(std::string_view{name});
      return !name.empty() && host->equalsIgnoreCase(&text);
    });
    if (!loopback && !other) return false;
  }
  return true;
}

/*
 * Builds and writes the HTTP replies of the local interface and flushes the request's held log
 * lines with each one. Every JSON reply runs sendWord, sendResponse, sendJson, then sendHead.
 * sendResponse serializes the document, holds its clipped text as the "Response:" line, and writes
 * the held lines with a kind chosen from the document and the code. sendHead writes any lines
 * still held, judged by the status code parsed back out of the head, then writes head and body
 * together. Text, head-only and CORS replies enter at sendHead directly, and every sender leaves
 * the stream alone once it is gone.
 */
#include "tovexe/src/interface/replywriter.h"

#include "corelib/ologger.h"
#include "corelib/ologtext.h"
#include "corelib/ostringoutputstream.h"
#include "httpserverlib/ohttpresponseheader.h"
#include "tovexe/src/process/tovhoststate.h"

namespace {

constexpr OString kContentType{u"Content-Type"};
constexpr OString kContentLength{u"Content-Length"};
constexpr OString kAllowOrigin{u"Access-Control-Allow-Origin"};
constexpr OString kAllowOriginValue{u"*"};
constexpr OString kConnection{u"Connection"};
constexpr OString kConnectionValue{u"Closed;"};
constexpr OString kCacheControl{u"Cache-Control"};
constexpr OString kCacheControlValue{u"private, max-age=5"};
constexpr OString kAllowExternal{u"Access-Control-Allow-External"};
constexpr OString kTrue{u"true"};
constexpr OString kAllowMethods{u"Access-Control-Allow-Methods"};
constexpr OString kAllowMethodsValue{u"GET, PUT, DELETE, OPTIONS, HEAD"};
constexpr OString kAllowHeaders{u"Access-Control-Allow-Headers"};
constexpr OString kAllowHeadersValue{u"Origin, X-Requested-With, Content-Type, Accept, Authorization"};
constexpr OString kRequestMethod{u"Access-Control-Request-Method"};
constexpr OString kMaxAge{u"Access-Control-Max-Age"};
constexpr OString kMaxAgeValue{u"600"};
constexpr OString kAllowPrivateNetwork{u"Access-Control-Allow-Private-Network"};
constexpr OString kCorsCacheValue{u"max-age=600"};
constexpr OString kStatus{u"status"};
constexpr OString kMessage{u"message"};
// A fixed reply written as is, with no body and none of the common lines.
constexpr char kCrashReply[] = "HTTP/1.0 500 Internal Server Error\r\nConnection: Closed;\r\n\r\n";

// Added to every reply except the CORS preflight, which sets these lines itself with its own cache
// value.
void addCommonLines(OHttpResponseHeader& head) {
  head.addHeader(&kAllowOrigin, &kAllowOriginValue);
  head.addHeader(&kConnection, &kConnectionValue);
  head.addHeader(&kCacheControl, &kCacheControlValue);
}

// The code of a head's status line ("HTTP/1.0 404 Not Found"); 0 when it has none.
int32_t statusOf(const OString& head) {
  // Reads at most the three characters after the first space. In "HTTP/1.0 404 Not Found" the
  // space is at 8, so characters 9 to 11 give 4, then 40, then 404. No space, or a non-digit among
  // those characters, gives 0.
  int space = head.indexOfChar(u' ');
  int32_t code = 0;
  for (uint32_t i = static_cast<uint32_t>(space + 1); space >= 0 && i < head.length() && i < static_cast<uint32_t>(space) + 4; ++i) {
    char16_t c = head.charAt(i);
    if (c < u'0' || c > u'9') return 0;
    code = code * 10 + (c - u'0');
  }
  return code;
}

// A reply that refuses the request or reports its failure.
bool isFailure(const OJSon* document, int32_t code) {
  // A document whose status is any of the four non-success words also counts, so a 200 reply of
  // {"status":"failed"} is logged as a failure.
  if (code >= 400) return true;
  auto status = document != nullptr ? document->getString(&kStatus) : nullptr;
  return status != nullptr && (status->equals(&STATUS_FAILED) || status->equals(&STATUS_FORBIDDEN) ||
                               status->equals(&STATUS_NOT_FOUND) || status->equals(&STATUS_NOT_AUTHORIZED));
}

std::unique_ptr<OString> jsonHead(const std::string& body, int32_t code) {
  OHttpResponseHeader head;
  head.setStatus(code);
  head.addHeader(&kContentType, &MIME_APPLICATION_JSON);
  // The length counts the bytes of the narrowed body, the same bytes that sendHead writes.
  head.addHeader(&kContentLength, static_cast<int32_t>(body.size()));
  addCommonLines(head);
  return head.build();
}

}  // namespace

void ReplyWriter::holdLine(const char* format, const OString* text) {
  heldLines_.push_back(std::move(*OString::format(format, text)));
}

void ReplyWriter::writeHeldLines(OLogKind kind) {
  OLogger::writeLines(&LOG_HTTP, "SocketHandler::answer", __LINE__, heldLines_, kind);
  heldLines_.clear();
}

void ReplyWriter::sendHead(const OString& head, const std::string& body) {
  // Lines still held here, from replies other than sendResponse's, are judged by the status code
  // alone because the head text is all there is. They are written before the stream check, so they
  // reach the log even when the stream is gone.
  writeHeldLines(isFailure(nullptr, statusOf(head)) ? OLogKind::kFailure : OLogKind::kRoutine);
  if (!response_) return;
  std::string bytes = head.narrow() + body;  // head and body in one write
  response_->write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
}

void ReplyWriter::sendResponse(OJSon* document, int32_t code) {
  // A null document becomes a failed reply rather than nothing, so the request still gets its one
  // reply.
  if (document == nullptr) {
    sendFailed(nullptr);
    return;
  }
  OStringOutputStream text;
  document->writeNode(&text);
  // The reply's line ends the lines held for the request: one log call.
  OString shown = OLogText::clip(*text.text);
  holdLine("Response: %s", &shown);
  // This runs before sendJson, so the lines reach the log even without a stream; sendHead then
  // finds nothing held.
  writeHeldLines(isFailure(document, code) ? OLogKind::kFailure : OLogKind::kRoutine);
  sendJson(text.text.get(), code);
}

void ReplyWriter::sendJson(const OString* json, int32_t code) {
  if (!response_) return;
  std::string body = json != nullptr ? json->narrow() : std::string();
  sendHead(*jsonHead(body, code), body);
}

std::string ReplyWriter::forbiddenBytes() {
  auto doc = OJSon::createObject();
  // The same status word and 403 code that sendForbidden sends, built without a stream so the
  // accept loop can write it.
  doc->setString(&kStatus, &STATUS_FORBIDDEN);
  OStringOutputStream text;
  doc->writeNode(&text);
  std::string body = text.text->narrow();
  return jsonHead(body, 403)->narrow() + body;
}

void ReplyWriter::sendText(const uint8_t* bytes, int length) {
  if (!response_) return;
  // A null pointer or a length of zero or less sends an empty body.
  std::string body = bytes != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length)
                                                    : std::string();
  OHttpResponseHeader head;
  head.setStatus(200);
  head.addHeader(&kContentType, &MIME_TEXT_PLAIN);
  head.addHeader(&kContentLength, static_cast<int32_t>(body.size()));
  addCommonLines(head);
  sendHead(*head.build(), body);
}

void ReplyWriter::sendHeadResponse(int32_t code) {
  if (!response_) return;
  OHttpResponseHeader head;
  head.setStatus(code);
  addCommonLines(head);
  sendHead(*head.build(), std::string());
}

void ReplyWriter::sendCorsResponse(bool requestsExternal, bool privateNetwork) {
  if (!response_) return;
  OHttpResponseHeader head;
  head.setStatus(200);
  if (requestsExternal) head.addHeader(&kAllowExternal, &kTrue);
  head.addHeader(&kAllowOrigin, &kAllowOriginValue);
  head.addHeader(&kAllowMethods, &kAllowMethodsValue);
  head.addHeader(&kAllowHeaders, &kAllowHeadersValue);
  // Access-Control-Request-Method takes the same "*" value as the origin grant.
  head.addHeader(&kRequestMethod, &kAllowOriginValue);
  head.addHeader(&kMaxAge, &kMaxAgeValue);
  if (privateNetwork) head.addHeader(&kAllowPrivateNetwork, &kTrue);
  head.addHeader(&kCacheControl, &kCorsCacheValue);
  head.addHeader(&kConnection, &kConnectionValue);
  sendHead(*head.build(), std::string());
}

void ReplyWriter::sendStatus(const OString* word, const OString* message) { sendWord(word, message, 200); }

void ReplyWriter::sendWord(const OString* word, const OString* message, int32_t code) {
  auto doc = OJSon::createObject();
  doc->setString(&kStatus, word);
  // An empty message is left out rather than sent as an empty member.
  if (message != nullptr && message->isNotEmpty()) doc->setString(&kMessage, message);
  sendResponse(doc.get(), code);
}

void ReplyWriter::sendSuccess() { sendWord(&STATUS_SUCCESS, nullptr, 200); }

void ReplyWriter::sendFailed(const OString* message) { sendWord(&STATUS_FAILED, message, 200); }

void ReplyWriter::sendForbidden() { sendWord(&STATUS_FORBIDDEN, nullptr, 403); }

void ReplyWriter::sendNotFound() { sendWord(&STATUS_NOT_FOUND, nullptr, 404); }

void ReplyWriter::sendNotAuthorized() { sendWord(&STATUS_NOT_AUTHORIZED, nullptr, 401); }

// The body is the same as sendFailed's; only the HTTP code differs.
void ReplyWriter::sendRefused(int32_t code) { sendWord(&STATUS_FAILED, nullptr, code); }

void ReplyWriter::sendCrash() {
  // sizeof counts the terminating NUL, so one byte less is written.
  if (response_) response_->write(reinterpret_cast<const uint8_t*>(kCrashReply), sizeof kCrashReply - 1);
}

/*
 * Builds an HTTP/1.0 response head as text: a status line taken from a fixed table of reason
 * phrases, header lines appended in call order, and the empty line added by build.
 */
#include "httpserverlib/ohttpresponseheader.h"

namespace {

constexpr OString kCrLf{u"\r\n"};
constexpr OString kNameSeparator{u": "};

struct Reason {
  int32_t code;
  OString text;
};
// Only these ten codes can replace the status line.
constexpr Reason kReasons[] = {
    {200, OString{u"OK"}},
    {301, OString{u"Moved Permanently"}},
    {302, OString{u"Found"}},
    {400, OString{u"Bad Request"}},
    {401, OString{u"Unauthorized"}},
    {403, OString{u"Forbidden"}},
    {404, OString{u"Not Found"}},
    // A request refused unread (its head over a limit, its body over the cap).
    {413, OString{u"Content Too Large"}},
    {414, OString{u"URI Too Long"}},
    {431, OString{u"Request Header Fields Too Large"}},
};

}  // namespace

OHttpResponseHeader::OHttpResponseHeader() : statusLine_("HTTP/1.0 404 Not Found\r\n") {}

void OHttpResponseHeader::setStatus(int32_t code) {
  for (const Reason& reason : kReasons) {
    if (reason.code == code) {
      statusLine_ = std::move(*OString::format("HTTP/1.0 %d %s\r\n", code, reason.text));
      return;
    }
  }
}

void OHttpResponseHeader::addHeader(const OString* name, const OString* value) {
  // A null name or value is written as empty text, so the line still ends with CR LF.
  headerText_.append(name != nullptr ? *name : OString());
  headerText_.append(kNameSeparator);
  headerText_.append(value != nullptr ? *value : OString());
  headerText_.append(kCrLf);
}

void OHttpResponseHeader::addHeader(const OString* name, int32_t value) {
  auto text = OString::fromInt(value);
  addHeader(name, text.get());
}

std::unique_ptr<OString> OHttpResponseHeader::build() const {
  // The status line and each header line already end in CR LF, so the added CR LF is the empty
  // line that ends the head.
  return OString::format("%s%s\r\n", statusLine_, headerText_);
}

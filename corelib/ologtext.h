// OLogText: how text that comes from outside (request lines, header lines,
// bodies, URLs, replies) goes into a log line. Outsiders decide its length
// and may put secrets in it, so it is cut to a bound and its secrets are
// replaced before any log sees it.
#ifndef TOV_CORELIB_OLOGTEXT_H
#define TOV_CORELIB_OLOGTEXT_H

#include <cstddef>
#include <string_view>

#include "corelib/ostring.h"

inline constexpr OString LOG_REDACTED{u"[redacted]"};

class OLogText {
 public:
  // Units of outside text a log line keeps.
  static constexpr size_t kMaxOutsideText = 1024;
  // Units of a whole line's message, whatever composed it (paths, commands,
  // bodies): room for a clipped outside text and the words around it.
  static constexpr size_t kMaxLine = 2 * kMaxOutsideText;

  // The text, or its first `bound` units followed by "... [N bytes]" with its
  // whole length.
  static OString clip(const OString& text, size_t bound = kMaxOutsideText);
  // A URL as a log line shows it: its user info, and everything from the
  // first '?' or '#' on, are "[redacted]"; the rest is cut as clip() cuts.
  static OString url(const OString& text);
  static OString url(std::string_view narrow) { return url(OString(narrow)); }
  // A request line ("METHOD target VERSION") with its target's query redacted.
  static OString requestLine(const OString& line);
  // A header line whose value may be a secret: "Name: [redacted]". Secret are
  // Cookie, Authorization, Proxy-Authorization and every name containing
  // "token", "key", "secret" or "auth" (any letter case). The value of a
  // header that holds a URL (Location, Content-Location, Referer) is shown as
  // url() shows it, relative ones ("page?token=...") included.
  static OString headerLine(const OString& line);
  static bool isSecretHeader(const OString& name);

  // Every URL inside free text (a body, a reply, a message; "scheme://", also
  // as JSON writes it, "scheme:\/\/") with its user info, query and fragment
  // redacted as url() does; also a URL without a scheme where a word starts
  // with '/' ("/path?token=...", "//host/path", JSON's "\/path"). Every log
  // line's message goes through it.
  static OString redactUrls(const OString& text);
  // Control characters as "\n", "\r", "\t" or "\xNN" (a unit past 8 bits
  // whose low byte is one, as "\uNNNN"): the file gets no line break, and no
  // byte that a terminal acts on, out of what the text holds.
  static OString escapeControls(const OString& text);

 private:
  static OString withoutQuery(const OString& text);
};

#endif  // TOV_CORELIB_OLOGTEXT_H

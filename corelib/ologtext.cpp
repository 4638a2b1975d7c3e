#include "corelib/ologtext.h"

namespace {

constexpr OString kSecretNames[] = {OString{u"cookie"}, OString{u"authorization"}, OString{u"proxy-authorization"}};
constexpr OString kSecretParts[] = {OString{u"token"}, OString{u"key"}, OString{u"secret"}, OString{u"auth"}};

char16_t lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; }

bool containsIgnoreCase(const OString& text, const OString& part) {
  if (part.length() > text.length()) return false;
  for (uint32_t at = 0; at + part.length() <= text.length(); ++at) {
    uint32_t i = 0;
    while (i < part.length() && lower(text.charAt(at + i)) == part.charAt(i)) ++i;
    if (i == part.length()) return true;
  }
  return false;
}

}  // namespace

OString OLogText::clip(const OString& text) {
  if (text.length() <= kMaxOutsideText) return text;
  OString kept = text.substringInto(0, static_cast<int>(kMaxOutsideText));
  kept.appendNarrow("... [");
  kept.appendUInt64(text.length());
  kept.appendNarrow(" bytes]");
  return kept;
}

OString OLogText::url(const OString& text) { return clip(withoutQuery(text)); }

OString OLogText::withoutQuery(const OString& text) {
  int query = text.indexOfChar(u'?');
  if (query < 0) return text;
  OString kept = text.substringInto(0, query + 1);
  kept.append(&LOG_REDACTED);
  return kept;
}

OString OLogText::requestLine(const OString& line) {
  int first = line.indexOfChar(u' ');
  if (first < 0) return url(line);
  int second = line.indexOfChar(u' ', first + 1);
  OString kept = line.substringInto(0, first + 1);
  OString target = line.substringInto(first + 1, second);
  kept.append(withoutQuery(target));
  if (second >= 0) kept.append(line.substringInto(second, -1));
  return kept;
}

bool OLogText::isSecretHeader(const OString& name) {
  for (const OString& secret : kSecretNames) {
    if (name.equalsIgnoreCase(&secret)) return true;
  }
  for (const OString& part : kSecretParts) {
    if (containsIgnoreCase(name, part)) return true;
  }
  return false;
}

OString OLogText::headerLine(const OString& line) {
  int colon = line.indexOfChar(u':');
  if (colon <= 0) return line;
  OString name = line.substringInto(0, colon);
  name.trim();
  if (!isSecretHeader(name)) return line;
  OString kept = line.substringInto(0, colon + 1);
  kept.appendChar(u' ');
  kept.append(&LOG_REDACTED);
  return kept;
}

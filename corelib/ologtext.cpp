#include "corelib/ologtext.h"

#include <string>

namespace {

constexpr OString kSecretNames[] = {OString{u"cookie"}, OString{u"authorization"}, OString{u"proxy-authorization"}};
constexpr OString kSecretParts[] = {OString{u"token"}, OString{u"key"}, OString{u"secret"}, OString{u"auth"}};
constexpr OString kUrlHeaders[] = {OString{u"location"}, OString{u"content-location"}, OString{u"referer"}};
constexpr std::u16string_view kRedacted{u"[redacted]"};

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

std::u16string_view viewOf(const OString& text) { return {text.units() != nullptr ? text.units() : u"", text.length()}; }

bool isSchemeUnit(char16_t c) {
  return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'+' ||
         c == u'-' || c == u'.';
}

// The length of the "://" (or JSON's ":\/\/") that starts at, 0 when none does.
size_t separatorAt(std::u16string_view t, size_t at) {
  if (t.substr(at, 3) == u"://") return 3;
  if (t.substr(at, 5) == u":\\/\\/") return 5;
  return 0;
}

// Whether a word starts at `at`: at the text's start, or after a blank, a
// quote, '=', ':', ',' or an opening bracket.
bool startsWord(std::u16string_view t, size_t at) {
  if (at == 0) return true;
  char16_t c = t[at - 1];
  return c <= u' ' || std::u16string_view(u"\"'=:,([{<").find(c) != std::u16string_view::npos;
}

// A URL without a scheme that starts at `at`: a word opening with '/' (or
// JSON's "\/"). Gives how many units open it, 0 when none starts there;
// *authority is where its host starts ("//host"), npos for a bare path.
size_t relativeUrlAt(std::u16string_view t, size_t at, size_t* authority) {
  if (!startsWord(t, at)) return 0;
  auto slashAt = [t](size_t i) -> size_t {
    if (i < t.size() && t[i] == u'/') return 1;
    if (i + 1 < t.size() && t[i] == u'\\' && t[i + 1] == u'/') return 2;
    return 0;
  };
  size_t first = slashAt(at);
  if (first == 0) return 0;
  size_t second = slashAt(at + first);
  *authority = second != 0 ? at + first + second : std::u16string_view::npos;
  return first + second;
}

// Where a URL inside free text ends: at a space or control unit, a quote or
// an angle bracket. A quote escaped as JSON escapes it is inside the URL: a
// query may hold one, and the secret after it is redacted with the rest.
bool endsUrl(std::u16string_view t, size_t at) {
  char16_t c = t[at];
  if (c == u'"') return at == 0 || t[at - 1] != u'\\';
  return c <= u' ' || c == 0x7F || c == u'\'' || c == u'<' || c == u'>' || c == u'`';
}

// Whether a part already reads "[redacted]" (a URL that went through url()
// before it went into a message), closing brackets after it aside.
bool isRedacted(std::u16string_view part) {
  if (part.substr(0, kRedacted.size()) != kRedacted) return false;
  return part.substr(kRedacted.size()).find_first_not_of(u']') == std::u16string_view::npos;
}

// Appends t[from, end) with its user info (when authority is not npos: where
// the authority starts), query and fragment redacted.
void appendRedacted(std::u16string_view t, size_t from, size_t authority, size_t end, std::u16string& out) {
  size_t rest = from;
  if (authority != std::u16string_view::npos) {
    size_t authorityEnd = authority;
    while (authorityEnd < end && std::u16string_view(u"/\\?#").find(t[authorityEnd]) == std::u16string_view::npos) {
      ++authorityEnd;
    }
    size_t at = t.substr(authority, authorityEnd - authority).rfind(u'@');
    if (at != std::u16string_view::npos && !isRedacted(t.substr(authority, at))) {
      out.append(t.substr(from, authority - from));
      out.append(kRedacted);
      rest = authority + at;
    }
    from = authorityEnd;
  }
  size_t query = from;
  while (query < end && t[query] != u'?' && t[query] != u'#') ++query;
  if (query >= end || isRedacted(t.substr(query + 1, end - query - 1))) {
    out.append(t.substr(rest, end - rest));
    return;
  }
  out.append(t.substr(rest, query + 1 - rest));
  out.append(kRedacted);
}

}  // namespace

OString OLogText::clip(const OString& text, size_t bound) {
  if (text.length() <= bound) return text;
  OString kept = text.substringInto(0, static_cast<int>(bound));
  kept.appendNarrow("... [");
  kept.appendUInt64(text.length());
  kept.appendNarrow(" bytes]");
  return kept;
}

OString OLogText::url(const OString& text) { return clip(withoutQuery(text)); }

OString OLogText::withoutQuery(const OString& text) {
  std::u16string_view t = viewOf(text);
  size_t separator = t.find(u"://");
  if (separator == std::u16string_view::npos && t.find_first_of(u"?#") == std::u16string_view::npos) return text;
  std::u16string out;
  appendRedacted(t, 0, separator == std::u16string_view::npos ? separator : separator + 3, t.size(), out);
  return OString(out.data(), out.size());
}

OString OLogText::redactUrls(const OString& text) {
  std::u16string_view t = viewOf(text);
  // Only user info ('@'), a query ('?') or a fragment ('#') is ever redacted.
  if (t.find_first_of(u"?#@") == std::u16string_view::npos) return text;
  std::u16string out;
  size_t copied = 0;
  for (size_t at = 0; at < t.size(); ++at) {
    size_t authority = std::u16string_view::npos;
    size_t opening = at > 0 && isSchemeUnit(t[at - 1]) ? separatorAt(t, at) : 0;
    if (opening != 0) {
      authority = at + opening;
    } else {
      opening = relativeUrlAt(t, at, &authority);
      if (opening == 0) continue;
    }
    size_t end = at + opening;
    while (end < t.size() && !endsUrl(t, end)) ++end;
    out.append(t.substr(copied, at - copied));
    appendRedacted(t, at, authority, end, out);
    copied = end;
    at = end;
  }
  if (copied == 0) return text;
  out.append(t.substr(copied));
  return OString(out.data(), out.size());
}

OString OLogText::escapeControls(const OString& text) {
  std::u16string_view t = viewOf(text);
  // A unit is written as its low byte: that byte decides.
  auto isControl = [](char16_t c) { return (c & 0xFF) < 0x20 || (c & 0xFF) == 0x7F; };
  size_t first = 0;
  while (first < t.size() && !isControl(t[first])) ++first;
  if (first == t.size()) return text;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::u16string out(t.substr(0, first));
  for (size_t i = first; i < t.size(); ++i) {
    char16_t c = t[i];
    if (!isControl(c)) {
      out.push_back(c);
    } else if (c == u'\n') {
      out.append(u"\\n");
    } else if (c == u'\r') {
      out.append(u"\\r");
    } else if (c == u'\t') {
      out.append(u"\\t");
    } else if (c <= 0xFF) {
      out.append(u"\\x");
      out.push_back(static_cast<char16_t>(kHex[c >> 4]));
      out.push_back(static_cast<char16_t>(kHex[c & 0xF]));
    } else {
      out.append(u"\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(static_cast<char16_t>(kHex[(c >> shift) & 0xF]));
    }
  }
  return OString(out.data(), out.size());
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
  bool holdsUrl = false;
  for (const OString& header : kUrlHeaders) holdsUrl = holdsUrl || name.equalsIgnoreCase(&header);
  if (!holdsUrl && !isSecretHeader(name)) return line;
  OString kept = line.substringInto(0, colon + 1);
  kept.appendChar(u' ');
  if (holdsUrl) {
    OString value = line.substringInto(colon + 1, -1);
    value.trim();
    kept.append(withoutQuery(value));
  } else {
    kept.append(&LOG_REDACTED);
  }
  return kept;
}

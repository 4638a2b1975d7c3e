#include "formatlib/ojson.h"

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/oinputstream.h"
#include "corelib/ologger.h"
#include "corelib/ooutputstream.h"

struct OJSon::Document {
  Json::Value root;
  OString path;

  // The node the cursor names, or jsoncpp's shared null when it does not resolve.
  const Json::Value& current() const { return Json::Path(path.narrow()).resolve(root); }

  // The node the cursor names, created with its missing ancestors. Null when a
  // node on the way is of the wrong kind.
  Json::Value* make() {
    try {
      return &Json::Path(path.narrow()).make(root);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // The cursor moves to candidate when that names a node that is not null.
  bool moveTo(std::unique_ptr<OString> candidate) {
    if (!candidate || Json::Path(candidate->narrow()).resolve(root).isNull()) return false;
    path = std::move(*candidate);
    return true;
  }

  // A node whose members may be set: an object, or a null that becomes one.
  Json::Value* writable() {
    Json::Value* node = make();
    if (node == nullptr || !(node->isNull() || node->isObject())) return nullptr;
    return node;
  }
};

namespace {

std::unique_ptr<OString> widen(const std::string& bytes) { return std::make_unique<OString>(std::string_view(bytes)); }

// A string value's bytes whole, 0 bytes included.
std::string_view stringBytes(const Json::Value& value) {
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::unique_ptr<OString> widenString(const Json::Value& value) { return widen(std::string(stringBytes(value))); }

Json::Value stringValue(const OString* text) {
  std::string bytes = text != nullptr ? text->narrow() : std::string();
  return Json::Value(bytes.data(), bytes.data() + bytes.size());
}

// jsoncpp reports misuse and hostile input by throwing; nothing may leave OJSon.
template <typename F>
auto guarded(const char* operation, F&& body, decltype(body()) fallback) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    OLOG_FAILURE_AT(nullptr, operation, "JSon error: %s", e.what());
  } catch (...) {
    OLOG_FAILURE_AT(nullptr, operation, "JSon error: %s", "unknown");
  }
  return fallback;
}

template <typename F>
void guardedVoid(const char* operation, F&& body) {
  guarded(operation, [&] { body(); return true; }, false);
}

// Length of the well-formed UTF-8 sequence at s (no overlong form, no
// surrogate, nothing past U+10FFFF), 0 when none starts there.
size_t sequenceLength(const unsigned char* s, const unsigned char* end) {
  unsigned char b = s[0];
  if (b < 0x80) return 1;
  size_t n = 0;
  unsigned char lowest = 0x80, highest = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lowest = 0xA0;
    if (b == 0xED) highest = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lowest = 0x90;
    if (b == 0xF4) highest = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - s) < n || s[1] < lowest || s[1] > highest) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((s[k] & 0xC0) != 0x80) return 0;
  }
  return n;
}

bool isValidUtf8(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  auto e = s + text.size();
  while (s < e) {
    size_t n = sequenceLength(s, e);
    if (n == 0) return false;
    s += n;
  }
  return true;
}

// Each byte that starts no well-formed sequence becomes the character of the
// same number (U+0080 to U+00FF): the writer escapes it as one character.
std::string validUtf8(std::string_view text) {
  auto s = reinterpret_cast<const unsigned char*>(text.data());
  auto e = s + text.size();
  std::string out;
  out.reserve(text.size() + 8);
  while (s < e) {
    size_t n = sequenceLength(s, e);
    if (n == 0) {
      out.push_back(static_cast<char>(0xC0 | (*s >> 6)));
      out.push_back(static_cast<char>(0x80 | (*s & 0x3F)));
      ++s;
    } else {
      out.append(reinterpret_cast<const char*>(s), n);
      s += n;
    }
  }
  return out;
}

// The writer takes a member name as text ending at its first 0 byte; the copy
// ends it there too, so two names alike up to there are written once.
std::string_view nameText(const std::string& name) { return std::string_view(name.c_str()); }

bool allValidUtf8(const Json::Value& value) {
  if (value.isString()) return isValidUtf8(stringBytes(value));
  if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (!allValidUtf8(element)) return false;
    }
  } else if (value.isObject()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = it.name();
      if (nameText(name).size() != name.size() || !isValidUtf8(name) || !allValidUtf8(*it)) return false;
    }
  }
  return true;
}

Json::Value withValidUtf8(const Json::Value& value) {
  if (value.isString()) {
    std::string text = validUtf8(stringBytes(value));
    return Json::Value(text.data(), text.data() + text.size());
  }
  if (value.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& element : value) out.append(withValidUtf8(element));
    return out;
  }
  if (value.isObject()) {
    Json::Value out(Json::objectValue);
    for (auto it = value.begin(); it != value.end(); ++it) out[validUtf8(nameText(it.name()))] = withValidUtf8(*it);
    return out;
  }
  return value;
}

// jsoncpp's writer reads a bad byte as the lead of a sequence and escapes
// whatever follows as its tail, swallowing the next character (a closing
// quote included): it is handed valid text only. Strings keep their bytes; only
// the written form changes.
std::string styledText(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
#pragma GCC diagnostic pop
  if (allValidUtf8(value)) return writer.write(value);
  return writer.write(withValidUtf8(value));
}

std::string compactOf(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
#pragma GCC diagnostic pop
  writer.omitEndingLineFeed();
  if (allValidUtf8(value)) return writer.write(value);
  return writer.write(withValidUtf8(value));
}

void writeValue(const Json::Value& value, OOutputStream* stream) {
  OString text{std::string_view(styledText(value))};
  stream->writeNarrow(&text, -1);
}

}  // namespace

OJSon::OJSon() : doc_(std::make_unique<Document>()) {}

OJSon::~OJSon() = default;

std::unique_ptr<OJSon> OJSon::createObject() { return std::make_unique<OJSon>(); }

std::unique_ptr<OJSon> OJSon::parse(const OString* text) {
  if (text == nullptr) return nullptr;
  std::string bytes = text->narrow();
  size_t end = bytes.find('\0');
  if (end != std::string::npos) bytes.resize(end);
  return parseBytes(bytes);
}

namespace {

// The whole document's depth bound; an element of a split array is read as deep as it lies in its document.
constexpr int kStackLimit = 1000;

// The reader of every document; an element of a split array is read alone as its array reads it: no byte
// order mark skipped and nothing after it (a comment aside).
std::unique_ptr<Json::CharReader> newReader(int depth) {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["allowComments"] = true;
  builder["allowTrailingCommas"] = false;
  builder["strictRoot"] = false;
  builder["allowDroppedNullPlaceholders"] = false;
  builder["allowNumericKeys"] = false;
  builder["allowSingleQuotes"] = false;
  builder["failIfExtra"] = depth > 0;
  builder["rejectDupKeys"] = false;
  builder["allowSpecialFloats"] = false;
  builder["skipBom"] = depth == 0;
  builder["stackLimit"] = kStackLimit - depth;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

// Parses [begin, end) into *root; false (logged) when it does not parse.
bool parseInto(const char* begin, const char* end, int depth, Json::Value* root) {
  std::string errors;
  try {
    if (newReader(depth)->parse(begin, end, root, &errors)) return true;
  } catch (const std::exception& e) {
    // Too deep a nesting is reported by an exception rather than an error list.
    errors = e.what();
  } catch (...) {
    errors = "unknown";
  }
  OLOG_FAILURE_AT(nullptr, "OJSon::parse", "JSon Error Parsing: %s", errors.c_str());
  return false;
}

}  // namespace

std::unique_ptr<OJSon> OJSon::parseBytes(const std::string& bytes) {
  auto json = std::make_unique<OJSon>();
  if (parseInto(bytes.data(), bytes.data() + bytes.size(), 0, &json->doc_->root)) return json;
  return nullptr;
}

namespace {

// The text is every byte up to the end, 0 bytes left out, as the lines joined
// would be; read in blocks (a line read costs two system calls per byte). False
// once more than maxBytes came.
bool readText(OInputStream* stream, uint64_t maxBytes, std::string* bytes) {
  // Read into its final place: growing by doubling would cost twice the text.
  uint64_t expected = stream->available();
  bytes->reserve(static_cast<size_t>(std::min<uint64_t>(expected, maxBytes)) + 1);
  std::vector<uint8_t> block(64 * 1024);
  while (stream->available() != 0) {
    int n = stream->read(block.data(), static_cast<int>(block.size()));
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (block[i] != 0) bytes->push_back(static_cast<char>(block[i]));
    }
    if (bytes->size() > maxBytes) return false;
  }
  return true;
}

// What jsoncpp's tree of the text takes, near enough: a map node for every
// value but the root, a copy of every member name, a map for every container,
// and the strings' bytes. Dense text ("[0,0,...]") costs some fifty times its size.
constexpr uint64_t kNodeBytes = 96;
constexpr uint64_t kNameBytes = 32;
constexpr uint64_t kContainerBytes = 48;
// A game's file list takes about twelve times its text; refused beyond this.
constexpr uint64_t kTreeFactor = 20;
constexpr uint64_t kTreeAllowance = 1024 * 1024;

uint64_t treeBytes(const std::string& text) {
  uint64_t values = 0, names = 0, containers = 0, stringBytes = 0;
  bool inString = false, escaped = false, inToken = false;
  for (char c : text) {
    if (inString) {
      ++stringBytes;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        inToken = false;
        ++values;
        break;
      case ':':
        // The string before it was a member name, not a value.
        if (values > 0) --values;
        ++names;
        inToken = false;
        break;
      case '[':
      case '{':
        ++containers;
        ++values;
        inToken = false;
        break;
      case ',':
      case ']':
      case '}':
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        inToken = false;
        break;
      default:
        // A number or a literal.
        if (!inToken) ++values;
        inToken = true;
    }
  }
  return values * kNodeBytes + names * kNameBytes + containers * kContainerBytes + stringBytes;
}

}  // namespace

std::unique_ptr<OJSon> OJSon::parseStream(OInputStream* stream) {
  if (stream == nullptr) return nullptr;
  std::string bytes;
  readText(stream, UINT64_MAX, &bytes);
  return parseBytes(bytes);
}

std::unique_ptr<OJSon> OJSon::parseStream(OInputStream* stream, uint64_t maxBytes, std::unique_ptr<OString>* refusal) {
  if (refusal != nullptr) refusal->reset();
  if (stream == nullptr) return nullptr;
  std::string bytes;
  if (!readText(stream, maxBytes, &bytes)) {
    auto why = OString::format("more than the %l bytes allowed", maxBytes);
    OLOG_FAILURE_AT(nullptr, "OJSon::parseStream", "JSon document refused: %s", why);
    if (refusal != nullptr) *refusal = std::move(why);
    return nullptr;
  }
  return parseBounded(bytes, maxBytes, refusal);
}

namespace {

// Refuses a text over maxBytes or one whose tree would cost too much; *refusal says why.
bool refusedText(const std::string& bytes, uint64_t maxBytes, std::unique_ptr<OString>* refusal) {
  std::unique_ptr<OString> why;
  if (bytes.size() > maxBytes) {
    why = OString::format("more than the %l bytes allowed", maxBytes);
  } else if (uint64_t tree = treeBytes(bytes); tree > kTreeFactor * bytes.size() + kTreeAllowance) {
    why = OString::format("%l bytes whose parse would take about %l bytes", static_cast<uint64_t>(bytes.size()), tree);
  }
  if (!why) return false;
  OLOG_FAILURE_AT(nullptr, "OJSon::parseStream", "JSon document refused: %s", why);
  if (refusal != nullptr) *refusal = std::move(why);
  return true;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A text seen as jsoncpp's reader steps through it, as far as nesting goes: blanks, comments and strings
// are passed over whole as the reader passes over them; no value is read. On text the reader takes, the
// nesting seen is the reader's; on other text it may differ, but then some part of the split text is refused.
class Nesting {
 public:
  static constexpr size_t npos = std::string_view::npos;
  explicit Nesting(std::string_view text) : text_(text) {}

  size_t size() const { return text_.size(); }
  char at(size_t i) const { return text_[i]; }
  std::string_view view() const { return text_; }

  // The first byte from at on that is no blank and starts no comment; size() when none is (a comment
  // without its end runs to the end).
  size_t skipBlanks(size_t at) const {
    while (at < text_.size()) {
      char c = text_[at];
      if (isBlank(c)) {
        ++at;
      } else if (c == '/' && at + 1 < text_.size() && text_[at + 1] == '*') {
        size_t end = text_.find("*/", at + 2);
        at = end == npos ? text_.size() : end + 2;
      } else if (c == '/' && at + 1 < text_.size() && text_[at + 1] == '/') {
        at += 2;
        while (at < text_.size() && text_[at] != '\n' && text_[at] != '\r') ++at;
      } else {
        return at;
      }
    }
    return at;
  }

  // One past the closing quote of the string that opens at at; npos when it never ends. A backslash
  // takes the byte after it, whatever it is.
  size_t stringEnd(size_t at) const {
    for (size_t i = at + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        return i + 1;
      }
    }
    return npos;
  }

  // One past the value that starts at at: a container to its closing bracket (brackets of either kind
  // counted alike), a string to its quote, anything else to the byte that ends a token. npos when the
  // text ends first.
  size_t valueEnd(size_t at) const {
    char c = text_[at];
    if (c == '"') return stringEnd(at);
    if (c == '{' || c == '[') {
      size_t depth = 0;
      for (size_t i = at; (i = skipBlanks(i)) < text_.size();) {
        char d = text_[i];
        if (d == '"') {
          i = stringEnd(i);
          if (i == npos) return npos;
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          return i + 1;
        }
        ++i;
      }
      return npos;
    }
    size_t i = at + 1;
    while (i < text_.size() && !isBlank(text_[i]) && std::string_view(",:{}[]\"/").find(text_[i]) == npos) ++i;
    return i;
  }

  // Calls visit(begin, end) with the text of each element of the array whose brackets are at open and
  // close, up to a false answer (then false). Blanks alone are no element, as the reader sees "[ ]";
  // anything else between two commas is, a comment alone included.
  template <typename Visit>
  bool forEachElement(size_t open, size_t close, Visit visit) const {
    size_t i = open + 1;
    while (i < close && isBlank(text_[i])) ++i;
    if (i == close) return true;
    size_t start = open + 1, depth = 0;
    for (i = open + 1; (i = skipBlanks(i)) < close;) {
      char c = text_[i];
      if (c == '"') {
        i = stringEnd(i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (c == ',' && depth == 0) {
        if (!visit(start, i)) return false;
        start = i + 1;
      }
      ++i;
    }
    return visit(start, close);
  }

 private:
  std::string_view text_;
};

// Where the arrays named outer.inner lie in a document whose root is an object: every array that is the
// value of a member inner of an object that is the value of a member outer of the root (in text order),
// and which of them the parsed document keeps (the last member of a name replaces the earlier ones).
struct Split {
  struct Span {
    size_t open, close;  // the brackets
  };
  std::vector<Span> spans;
  int kept = -1;
  bool unended = false;  // an array that the text ends in
};

class SplitFinder {
 public:
  SplitFinder(const Nesting& text, std::string_view outer, std::string_view inner)
      : text_(text), outer_(outer), inner_(inner) {}

  Split find() {
    // The reader passes over a byte order mark at the start, and takes nothing after the root.
    size_t start = text_.size() >= 3 && text_.at(0) == '\xEF' && text_.at(1) == '\xBB' && text_.at(2) == '\xBF' ? 3 : 0;
    size_t root = text_.skipBlanks(start);
    if (root < text_.size() && text_.at(root) == '{') {
      members(root, [&](std::pair<size_t, size_t> name, size_t value) {
        if (!nameIs(name, outer_)) return text_.valueEnd(value);
        split_.kept = -1;
        if (text_.at(value) != '{') return text_.valueEnd(value);
        return members(value, [&](std::pair<size_t, size_t> member, size_t at) {
          if (!nameIs(member, inner_)) return text_.valueEnd(at);
          split_.kept = -1;
          size_t end = text_.valueEnd(at);
          if (text_.at(at) != '[') return end;
          if (end == Nesting::npos) {
            split_.unended = true;
            return end;
          }
          split_.kept = static_cast<int>(split_.spans.size());
          split_.spans.push_back({at, end - 1});
          return end;
        });
      });
    }
    return std::move(split_);
  }

 private:
  // Walks the members of the object that opens at at, handing each name and the start of its value to
  // member, which answers one past the value. One past the object; npos where the text is not an object
  // as the reader takes it (the reader refuses it: what was found so far stays).
  template <typename Member>
  size_t members(size_t at, Member member) {
    size_t i = text_.skipBlanks(at + 1);
    if (i < text_.size() && text_.at(i) == '}') return i + 1;
    while (i < text_.size() && text_.at(i) == '"') {
      size_t nameEnd = text_.stringEnd(i);
      if (nameEnd == Nesting::npos) return Nesting::npos;
      size_t colon = text_.skipBlanks(nameEnd);
      if (colon >= text_.size() || text_.at(colon) != ':') return Nesting::npos;
      size_t value = text_.skipBlanks(colon + 1);
      if (value >= text_.size()) return Nesting::npos;
      size_t end = member(std::pair<size_t, size_t>(i, nameEnd), value);
      if (end == Nesting::npos) return end;
      size_t next = text_.skipBlanks(end);
      if (next >= text_.size()) return Nesting::npos;
      if (text_.at(next) == '}') return next + 1;
      if (text_.at(next) != ',') return Nesting::npos;
      i = text_.skipBlanks(next + 1);
    }
    return Nesting::npos;
  }

  // Whether the member name whose quotes are at quotes.first and quotes.second - 1 is want, as the reader
  // reads the name: escapes decoded by the reader itself.
  bool nameIs(std::pair<size_t, size_t> quotes, std::string_view want) const {
    std::string_view raw = text_.view().substr(quotes.first, quotes.second - quotes.first);
    if (raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2) == want;
    Json::Value name;
    std::string errors;
    try {
      return newReader(0)->parse(raw.data(), raw.data() + raw.size(), &name, &errors) && name.isString() &&
             stringBytes(name) == want;
    } catch (...) {
      // Not a string the reader takes: the document is refused.
      return false;
    }
  }

  const Nesting& text_;
  std::string outer_, inner_;
  Split split_;
};

// A split array lies at root.outer.inner: its elements are that deep in the document.
constexpr int kSplitDepth = 3;

}  // namespace

std::unique_ptr<OJSon> OJSon::parseBounded(const std::string& text, uint64_t maxBytes,
                                           std::unique_ptr<OString>* refusal) {
  if (refusal != nullptr) refusal->reset();
  // As a stream is read: 0 bytes are left out.
  std::string stripped;
  const std::string* bytes = &text;
  if (text.find('\0') != std::string::npos) {
    stripped = text;
    stripped.erase(std::remove(stripped.begin(), stripped.end(), '\0'), stripped.end());
    bytes = &stripped;
  }
  if (refusedText(*bytes, maxBytes, refusal)) return nullptr;
  return parseBytes(*bytes);
}

std::unique_ptr<OJSon> OJSon::parseSplit(OInputStream* stream, uint64_t maxBytes, std::unique_ptr<OString>* refusal,
                                         std::string_view outer, std::string_view inner,
                                         const OJSonArrayVisitor& visitor) {
  if (refusal != nullptr) refusal->reset();
  if (stream == nullptr) return nullptr;
  std::string bytes;
  if (!readText(stream, maxBytes, &bytes)) {
    auto why = OString::format("more than the %l bytes allowed", maxBytes);
    OLOG_FAILURE_AT(nullptr, "OJSon::parseStream", "JSon document refused: %s", why);
    if (refusal != nullptr) *refusal = std::move(why);
    return nullptr;
  }
  return parseSplit(&bytes, maxBytes, refusal, outer, inner, visitor);
}

std::unique_ptr<OJSon> OJSon::parseSplit(std::string* text, uint64_t maxBytes, std::unique_ptr<OString>* refusal,
                                         std::string_view outer, std::string_view inner,
                                         const OJSonArrayVisitor& visitor) {
  if (refusal != nullptr) refusal->reset();
  text->erase(std::remove(text->begin(), text->end(), '\0'), text->end());
  if (refusedText(*text, maxBytes, refusal)) return nullptr;
  Nesting nesting(*text);
  Split split = SplitFinder(nesting, outer, inner).find();
  if (split.unended) {
    // The reader reaches the end of the text inside the array, or stops before it.
    OLOG_FAILURE_AT(nullptr, "OJSon::parse", "JSon Error Parsing: %s", "the text ends inside an array");
    return nullptr;
  }
  if (split.spans.empty()) return parseBytes(*text);
  // Every array is read an element at a time, only the kept one's elements visited: an earlier one of the
  // same name costs no more than the kept one.
  Json::Value element;
  for (size_t s = 0; s < split.spans.size(); ++s) {
    const Split::Span& span = split.spans[s];
    bool kept = static_cast<int>(s) == split.kept;
    if (kept && visitor.count) {
      uint64_t count = 0;
      nesting.forEachElement(span.open, span.close, [&](size_t, size_t) { return ++count, true; });
      visitor.count(count);
    }
    uint32_t index = 0;
    bool parsed = nesting.forEachElement(span.open, span.close, [&](size_t begin, size_t end) {
      if (!parseInto(text->data() + begin, text->data() + end, kSplitDepth, &element)) return false;
      if (kept && visitor.element) visitor.element(index, OJSonNode(&element));
      ++index;
      return true;
    });
    if (!parsed) return nullptr;
  }
  element = Json::Value();
  // The rest is the text with each array emptied, moved down in place: no second copy of the text.
  size_t write = 0, read = 0;
  for (const Split::Span& span : split.spans) {
    size_t keep = span.open + 1 - read;
    std::memmove(&(*text)[write], text->data() + read, keep);
    write += keep;
    read = span.close;
  }
  std::memmove(&(*text)[write], text->data() + read, text->size() - read);
  text->resize(write + text->size() - read);
  return parseBytes(*text);
}

std::string OJSon::quote(std::string_view bytes) {
  // Most texts need no escape: printable ASCII without a quote or a backslash is written as it stands.
  bool plain = true;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    std::string out;
    out.reserve(bytes.size() + 2);
    out.push_back('"');
    out.append(bytes);
    out.push_back('"');
    return out;
  }
  return guarded("OJSon::quote", [&] { return compactOf(Json::Value(bytes.data(), bytes.data() + bytes.size())); },
                 std::string("\"\""));
}

OJSonNode OJSon::root() const { return OJSonNode(&doc_->root); }

std::string OJSon::styledText() const {
  return guarded("OJSon::styledText", [&] { return ::styledText(doc_->root); }, std::string());
}

// ---- cursor ----

namespace {

// Whether jsoncpp's path syntax reads key as the steps it spells. It reads a 0
// byte as an endless run of empty steps (a hang that eats memory), skips a ']'
// or '%' that starts a step, and takes '[' with anything but digits and ']' as
// some index: such keys would hang or name another node.
bool selectable(const std::string& key) {
  bool stepStart = true;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c == '\0' || (stepStart && (c == ']' || c == '%'))) return false;
    if (c == '[') {
      size_t digits = 0;
      while (i + 1 < key.size() && key[i + 1] >= '0' && key[i + 1] <= '9') {
        ++i;
        ++digits;
      }
      // Nine digits at most: a longer index wraps to another element.
      if (digits == 0 || digits > 9 || i + 1 >= key.size() || key[i + 1] != ']') return false;
      ++i;
      stepStart = true;
      continue;
    }
    stepStart = c == '.';
  }
  return true;
}

}  // namespace

bool OJSon::selectKey(const OString* key) {
  if (key == nullptr || !selectable(key->narrow())) return false;
  return guarded("OJSon::selectKey", [&] {
    static constexpr OString kStep{u"%s.%s"};
    return doc_->moveTo(OString::format(&kStep, &doc_->path, key));
  }, false);
}

bool OJSon::selectIndex(int index) {
  if (index < 0) return false;
  return guarded("OJSon::selectIndex", [&] {
    static constexpr OString kStep{u"%s[%d]"};
    return doc_->moveTo(OString::format(&kStep, &doc_->path, index));
  }, false);
}

bool OJSon::selectParent() {
  static constexpr OString kStepStarts{u".["};
  int at = doc_->path.lastIndexOfAny(&kStepStarts);
  if (at < 0) return false;
  doc_->path = doc_->path.substringInto(0, at);
  return true;
}

const OString& OJSon::path() const { return doc_->path; }

// ---- reading ----

namespace {

// Member key of an object node; null for any other node or a missing member.
const Json::Value* memberOf(const Json::Value& node, const OString* key) {
  if (key == nullptr || !node.isObject()) return nullptr;
  std::string name = key->narrow();
  return node.find(name.data(), name.data() + name.size());
}

}  // namespace

uint32_t OJSon::size() const {
  return guarded("OJSon::size", [&] {
    const Json::Value& node = doc_->current();
    return node.isArray() || node.isObject() ? static_cast<uint32_t>(node.size()) : 0u;
  }, 0u);
}

bool OJSon::hasKey(const OString* key) const {
  return guarded("OJSon::hasKey", [&] { return memberOf(doc_->current(), key) != nullptr; }, false);
}

std::unique_ptr<OString> OJSon::getString(const OString* key) const {
  return guarded("OJSon::getString", [&] {
    const Json::Value* value = memberOf(doc_->current(), key);
    if (value == nullptr) return std::make_unique<OString>();
    switch (value->type()) {
      case Json::intValue:
      case Json::uintValue:
      case Json::realValue:
      case Json::booleanValue:
        return widen(value->asString());
      case Json::stringValue:
        return widenString(*value);
      default:
        return std::make_unique<OString>();
    }
  }, std::make_unique<OString>());
}

namespace {

// An integer member as T: the value when T holds it (reals truncated toward
// zero), else 0. jsoncpp's own conversions throw instead.
template <typename T>
T integerOf(const Json::Value* value) {
  if (value == nullptr) return 0;
  constexpr double kLowest = static_cast<double>(std::numeric_limits<T>::min());  // -2^31 or -2^63, exact
  switch (value->type()) {
    case Json::intValue: {
      Json::Int64 v = value->asInt64();
      return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max() ? static_cast<T>(v) : 0;
    }
    case Json::uintValue: {
      Json::UInt64 v = value->asUInt64();
      return v <= static_cast<Json::UInt64>(std::numeric_limits<T>::max()) ? static_cast<T>(v) : 0;
    }
    case Json::realValue: {
      // NaN fails both tests; the upper bound 2^31 or 2^63 is itself out of range.
      double v = std::trunc(value->asDouble());
      return v >= kLowest && v < -kLowest ? static_cast<T>(v) : 0;
    }
    case Json::booleanValue:
      return value->asBool() ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

int32_t OJSon::getInt(const OString* key) const {
  return guarded("OJSon::getInt", [&] { return integerOf<int32_t>(memberOf(doc_->current(), key)); }, 0);
}

int64_t OJSon::getInt64(const OString* key) const {
  return guarded("OJSon::getInt64", [&] { return integerOf<int64_t>(memberOf(doc_->current(), key)); },
                 int64_t{0});
}

bool OJSon::getBool(const OString* key) const {
  return guarded("OJSon::getBool", [&] {
    const Json::Value* value = memberOf(doc_->current(), key);
    if (value == nullptr) return false;
    switch (value->type()) {
      case Json::intValue:
        return value->asInt64() != 0;
      case Json::uintValue:
        return value->asUInt64() != 0;
      case Json::realValue:
        return value->asDouble() != 0.0;
      case Json::booleanValue:
        return value->asBool();
      default:
        return false;
    }
  }, false);
}

std::unique_ptr<OString> OJSon::getStringAt(unsigned index) const {
  return guarded("OJSon::getStringAt", [&]() -> std::unique_ptr<OString> {
    const Json::Value& node = doc_->current();
    if (!node.isArray() || index >= node.size()) return nullptr;
    const Json::Value& element = node[static_cast<Json::ArrayIndex>(index)];
    if (!element.isString()) return nullptr;
    return widenString(element);
  }, nullptr);
}

std::unique_ptr<OString> OJSon::getMemberName(unsigned index) const {
  return guarded("OJSon::getMemberName", [&]() -> std::unique_ptr<OString> {
    const Json::Value& node = doc_->current();
    if (!node.isObject() || index >= node.size()) return nullptr;
    auto it = node.begin();
    for (unsigned i = 0; i < index; ++i) ++it;
    return widen(it.name());
  }, nullptr);
}

// ---- changing ----

namespace {

void setMember(Json::Value* node, const OString* key, Json::Value value) {
  if (node == nullptr || key == nullptr) return;
  std::string name = key->narrow();
  (*node)[name] = std::move(value);
}

// Appends to an array member, replaces any other member.
void putMember(Json::Value* node, const OString* key, Json::Value value) {
  if (node == nullptr || key == nullptr) return;
  Json::Value& member = (*node)[key->narrow()];
  if (member.isArray()) {
    member.append(std::move(value));
  } else {
    member = std::move(value);
  }
}

}  // namespace

void OJSon::setString(const OString* key, const OString* value) {
  guardedVoid("OJSon::setString", [&] { setMember(doc_->writable(), key, stringValue(value)); });
}

void OJSon::appendString(const OString* key, const OString* value) {
  guardedVoid("OJSon::appendString", [&] {
    Json::Value* node = doc_->writable();
    if (node == nullptr || key == nullptr) return;
    Json::Value& member = (*node)[key->narrow()];
    if (member.isNull()) member = Json::Value(Json::arrayValue);
    if (member.isArray()) member.append(stringValue(value));
  });
}

void OJSon::setBool(const OString* key, bool value) {
  guardedVoid("OJSon::setBool", [&] { setMember(doc_->writable(), key, Json::Value(value)); });
}

void OJSon::setInt64(const OString* key, int64_t value) {
  guardedVoid("OJSon::setInt64",
              [&] { setMember(doc_->writable(), key, Json::Value(static_cast<Json::Int64>(value))); });
}

void OJSon::setUInt64(const OString* key, uint64_t value) {
  guardedVoid("OJSon::setUInt64",
              [&] { setMember(doc_->writable(), key, Json::Value(static_cast<Json::UInt64>(value))); });
}

void OJSon::setDouble(const OString* key, double value) {
  guardedVoid("OJSon::setDouble", [&] { setMember(doc_->writable(), key, Json::Value(value)); });
}

bool OJSon::createArray(const OString* key) {
  if (key == nullptr) return false;
  return guarded("OJSon::createArray", [&] {
    Json::Value* node = doc_->writable();
    if (node == nullptr) return false;
    setMember(node, key, Json::Value(Json::arrayValue));
    return true;
  }, false);
}

bool OJSon::removeKey(const OString* key) {
  if (key == nullptr) return false;
  return guarded("OJSon::removeKey", [&] {
    Json::Value* node = doc_->make();
    if (node == nullptr || !node->isObject()) return false;
    std::string name = key->narrow();
    return node->removeMember(name.data(), name.data() + name.size(), nullptr);
  }, false);
}

void OJSon::putNode(const OString* key, const OJSon* other) {
  if (other == nullptr) return;
  guardedVoid("OJSon::putNode", [&] {
    // Copied before the target is touched: other may be this document.
    Json::Value copy = other->doc_->current();
    putMember(doc_->writable(), key, std::move(copy));
  });
}

void OJSon::putDocument(const OString* key, const OJSon* other) {
  if (other == nullptr) return;
  guardedVoid("OJSon::putDocument", [&] {
    Json::Value copy = other->doc_->root;
    putMember(doc_->writable(), key, std::move(copy));
  });
}

// ---- writing ----

void OJSon::writeNode(OOutputStream* stream) {
  if (stream == nullptr) return;
  guardedVoid("OJSon::writeNode", [&] {
    Json::Value* node = doc_->make();
    writeValue(node != nullptr ? *node : doc_->current(), stream);
  });
}

void OJSon::write(OOutputStream* stream) const {
  if (stream == nullptr) return;
  guardedVoid("OJSon::write", [&] { writeValue(doc_->root, stream); });
}

// ---- one-pass reading ----

namespace {

const Json::Value& valueOf(const void* node) {
  return node != nullptr ? *static_cast<const Json::Value*>(node) : Json::Value::nullSingleton();
}

}  // namespace

bool OJSonNode::isNull() const { return valueOf(value_).isNull(); }
bool OJSonNode::isObject() const { return valueOf(value_).isObject(); }
bool OJSonNode::isArray() const { return valueOf(value_).isArray(); }
bool OJSonNode::isString() const { return valueOf(value_).isString(); }

bool OJSonNode::isInteger() const {
  Json::ValueType type = valueOf(value_).type();
  return type == Json::intValue || type == Json::uintValue;
}

uint32_t OJSonNode::size() const {
  const Json::Value& node = valueOf(value_);
  return node.isArray() || node.isObject() ? static_cast<uint32_t>(node.size()) : 0u;
}

OJSonNode OJSonNode::member(std::string_view name) const {
  const Json::Value& node = valueOf(value_);
  if (!node.isObject()) return OJSonNode();
  return OJSonNode(node.find(name.data(), name.data() + name.size()));
}

OJSonNode OJSonNode::at(uint32_t index) const {
  const Json::Value& node = valueOf(value_);
  if (!node.isArray() || index >= node.size()) return OJSonNode();
  return OJSonNode(&node[static_cast<Json::ArrayIndex>(index)]);
}

std::string_view OJSonNode::bytes() const {
  const Json::Value& node = valueOf(value_);
  return node.isString() ? stringBytes(node) : std::string_view();
}

std::string OJSonNode::scalarText() const {
  return guarded("OJSonNode::scalarText", [&] {
    const Json::Value& node = valueOf(value_);
    switch (node.type()) {
      case Json::intValue:
      case Json::uintValue:
      case Json::realValue:
      case Json::booleanValue:
        return node.asString();
      case Json::stringValue:
        return std::string(stringBytes(node));
      default:
        return std::string();
    }
  }, std::string());
}

int64_t OJSonNode::int64() const {
  return guarded("OJSonNode::int64", [&] { return integerOf<int64_t>(value_ ? &valueOf(value_) : nullptr); },
                 int64_t{0});
}

void OJSonNode::forEachMember(const std::function<bool(std::string_view name, OJSonNode value)>& visit) const {
  const Json::Value& node = valueOf(value_);
  if (!node.isObject()) return;
  for (auto it = node.begin(); it != node.end(); ++it) {
    const char* end = nullptr;
    const char* name = it.memberName(&end);
    if (!visit(std::string_view(name, static_cast<size_t>(end - name)), OJSonNode(&*it))) return;
  }
}

std::string OJSonNode::compactText() const {
  return guarded("OJSonNode::compactText", [&] { return compactOf(valueOf(value_)); }, std::string("null"));
}

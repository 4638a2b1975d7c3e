/*
 * A text of 16-bit units with a 32-bit length, kept zero-terminated; a capacity of 0 means its
 * units are never deleted by it. Growth goes through reserve and copies through setUnits, both of
 * which build the new block before the old one is freed. Many results that may not exist come back
 * as null unique_ptrs, searches return -1 on no match, and toInt and toInt64 return -1 on failure.
 * formatV builds text from a printf-like format and typed OFormatArg values taken in order.
 */
#include "corelib/ostring.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// ASCII letters only: 'A'..'Z' become 'a'..'z' by adding 32, and every other unit, accented
// letters included, stays as it is.
char16_t foldCase(char16_t u) { return (u >= u'A' && u <= u'Z') ? static_cast<char16_t>(u + 32) : u; }

// Tab, line feed, carriage return and space; other blanks such as form feed are kept by trim.
bool isTrimSpace(char16_t u) { return u == 9 || u == 10 || u == 13 || u == 32; }

}  // namespace

// ---- storage ----

void OString::release() {
  // Only a block this text allocated (capacity non-zero) is deleted; units held with capacity 0
  // are left alone.
  if (capacity_ != 0) delete[] mutableUnits();
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

namespace {

// Lengths are 32-bit; a text that would not fit is an allocation failure,
// handled by the process-wide handler like any other.
[[noreturn]] void lengthOverflow() {
  if (std::new_handler handler = std::get_new_handler()) handler();
  throw std::bad_alloc();
}

}  // namespace

void OString::reserve(uint64_t total) {
  // Capacity counts the terminator too, so a total of UINT32_MAX or more could not be stored with
  // its zero.
  if (total >= UINT32_MAX) lengthOverflow();
  // Room is enough while total is below capacity, which leaves one unit for the terminator.
  if (capacity_ != 0 && total < capacity_) return;
  // An owned block doubles, a first block gets exactly total + 1: capacity 10 and total 15 give
  // 20, capacity 10 and total 25 give 26, capacity 0 and total 5 give 6.
  uint64_t grown = capacity_ != 0 ? static_cast<uint64_t>(capacity_) * 2 : total + 1;
  if (grown < total + 1) grown = total + 1;
  if (grown > UINT32_MAX) grown = UINT32_MAX;
  char16_t* block = new char16_t[grown];
  // Units held with capacity 0 are copied as well, so a text over units it does not own gets its
  // own block before any write.
  if (data_ != nullptr && length_ > 0) std::memcpy(block, data_, length_ * sizeof(char16_t));
  block[length_] = 0;
  if (capacity_ != 0) delete[] mutableUnits();
  data_ = block;
  capacity_ = static_cast<uint32_t>(grown);
}

void OString::setUnits(const char16_t* units, size_t count) {
  if (count >= UINT32_MAX) lengthOverflow();
  // The new block is filled before release, so units may point into this text's own buffer.
  char16_t* block = new char16_t[count + 1];
  if (count > 0) std::memcpy(block, units, count * sizeof(char16_t));
  block[count] = 0;
  release();
  data_ = block;
  length_ = static_cast<uint32_t>(count);
  capacity_ = static_cast<uint32_t>(count + 1);
}

OString::OString(const char* narrow) {
  if (narrow != nullptr) appendNarrow(narrow);
}

OString::OString(std::string_view narrow) { appendNarrow(narrow); }

OString::OString(const wchar_t* wide) {
  if (wide == nullptr) return;
  size_t n = std::wcslen(wide);
  reserve(n);
  char16_t* d = mutableUnits();
  // The cast keeps only the low 16 bits of a wchar_t unit wider than that.
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<char16_t>(wide[i]);
  length_ = static_cast<uint32_t>(n);
  d[length_] = 0;
}

// A null or empty source leaves this text empty with no block.
OString::OString(const OString* other) {
  if (other != nullptr && other->length_ > 0) setUnits(other->data_, other->length_);
}

OString::OString(const char16_t* units, size_t count) {
  if (units != nullptr && count > 0) setUnits(units, count);
}

OString::OString(const OString& other) {
  if (other.length_ > 0) setUnits(other.data_, other.length_);
}

// The moved-from text is left empty and will not delete the block it handed over.
OString::OString(OString&& other) noexcept : data_(other.data_), length_(other.length_), capacity_(other.capacity_) {
  other.data_ = nullptr;
  other.length_ = 0;
  other.capacity_ = 0;
}

OString& OString::operator=(const OString& other) {
  if (this != &other) {
    if (other.length_ > 0) {
      setUnits(other.data_, other.length_);
    } else {
      // Copying an empty text frees this text's block rather than keeping an empty one.
      release();
    }
  }
  return *this;
}

OString& OString::operator=(OString&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    length_ = other.length_;
    capacity_ = other.capacity_;
    other.data_ = nullptr;
    other.length_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

std::unique_ptr<OString> OString::clone(const OString* source) {
  if (source == nullptr) return nullptr;
  return std::make_unique<OString>(*source);
}

std::unique_ptr<OString> OString::fromWide(const wchar_t* wide) {
  if (wide == nullptr) return nullptr;
  return std::make_unique<OString>(wide);
}

// ---- assigning and appending ----

void OString::assign(const OString* other) {
  // A null source leaves this text unchanged, while assigning an empty text empties it.
  if (other == nullptr || other == this) return;
  *this = *other;
}

void OString::assignNarrow(const char* narrow) {
  // A null pointer leaves the text as it was; an empty string empties it.
  if (narrow == nullptr) return;
  release();
  appendNarrow(narrow);
}

void OString::appendUnits(const char16_t* units, size_t count) {
  if (units == nullptr || count == 0) return;
  reserve(static_cast<uint64_t>(length_) + count);
  char16_t* d = mutableUnits();
  std::memmove(d + length_, units, count * sizeof(char16_t));
  length_ += static_cast<uint32_t>(count);
  d[length_] = 0;
}

void OString::append(const OString* other) {
  if (other == nullptr || other->length_ == 0) return;
  // Appending itself copies first, because reserve may replace and free the block the units would
  // be read from.
  if (other == this) {
    OString copy(*this);
    appendUnits(copy.data_, copy.length_);
    return;
  }
  appendUnits(other->data_, other->length_);
}

void OString::appendNarrow(std::string_view narrow) {
  if (narrow.empty()) return;
  reserve(static_cast<uint64_t>(length_) + narrow.size());
  char16_t* d = mutableUnits();
  // Each byte becomes the unit of the same value, 0x00 to 0xFF, with no UTF-8 decoding.
  for (size_t i = 0; i < narrow.size(); ++i) d[length_ + i] = static_cast<unsigned char>(narrow[i]);
  length_ += static_cast<uint32_t>(narrow.size());
  d[length_] = 0;
}

void OString::appendChar(char16_t unit) {
  // A zero unit is never appended, so no terminator gets embedded in the text.
  if (unit == 0) return;
  appendUnits(&unit, 1);
}

void OString::prepend(const OString* other) {
  if (other == nullptr || other->length_ == 0) return;
  // Builds other followed by this in a new text and moves it in.
  OString result(*other);
  result.append(this);
  *this = std::move(result);
}

// ---- reading ----

std::unique_ptr<wchar_t[]> OString::toWide() const {
  // An empty text gives null here, while toNarrow still gives a one-byte empty buffer.
  if (isEmpty()) return nullptr;
  auto out = std::make_unique<wchar_t[]>(length_ + 1);
  for (uint32_t i = 0; i < length_; ++i) out[i] = data_[i];
  out[length_] = 0;
  return out;
}

std::unique_ptr<char[]> OString::toNarrow() const {
  auto out = std::make_unique<char[]>(static_cast<size_t>(length_) + 1);
  // Only the low byte of each unit is kept, so 0x0141 becomes 0x41.
  for (uint32_t i = 0; i < length_; ++i) out[i] = static_cast<char>(data_[i] & 0xFF);
  out[length_] = 0;
  return out;
}

std::string OString::narrow() const {
  std::string out(length_, '\0');
  for (uint32_t i = 0; i < length_; ++i) out[i] = static_cast<char>(data_[i] & 0xFF);
  return out;
}

// ---- searching ----

int OString::indexOf(const OString* sub, int from) const {
  if (isEmpty() || sub == nullptr || sub->isEmpty()) return -1;
  if (from < 0) from = 0;
  // A start at or past the end, or a needle longer than the text, finds nothing; a negative start
  // counts from 0.
  if (static_cast<uint32_t>(from) >= length_ || sub->length_ > length_) return -1;
  for (uint32_t i = static_cast<uint32_t>(from); i + sub->length_ <= length_; ++i) {
    if (std::memcmp(data_ + i, sub->data_, sub->length_ * sizeof(char16_t)) == 0) return static_cast<int>(i);
  }
  return -1;
}

int OString::indexOfChar(char16_t unit, int from) const {
  if (isEmpty()) return -1;
  if (from < 0) from = 0;
  // A from at or past the end finds nothing, since the loop does not run.
  for (uint32_t i = static_cast<uint32_t>(from); i < length_; ++i) {
    if (data_[i] == unit) return static_cast<int>(i);
  }
  return -1;
}

int OString::indexOfAny(const OString* set) const {
  if (isEmpty() || set == nullptr || set->isEmpty()) return -1;
  for (uint32_t i = 0; i < length_; ++i) {
    if (set->indexOfChar(data_[i], 0) >= 0) return static_cast<int>(i);
  }
  return -1;
}

int OString::lastIndexOfBackslash() const {
  if (isEmpty()) return -1;
  for (uint32_t i = length_; i > 0; --i) {
    if (data_[i - 1] == u'\\') return static_cast<int>(i - 1);
  }
  return -1;
}

int OString::lastIndexOfAny(const OString* set) const {
  if (isEmpty() || set == nullptr || set->isEmpty()) return -1;
  for (uint32_t i = length_; i > 0; --i) {
    if (set->indexOfChar(data_[i - 1], 0) >= 0) return static_cast<int>(i - 1);
  }
  return -1;
}

// ---- cutting ----

std::unique_ptr<OString> OString::substring(int start, int end) const {
  // Null for an empty text, a start outside it, an empty range or an end past the length; an end
  // below 0 means the text's end, so "abc".substring(1, -1) is "bc" and substring(1, 1) is null.
  if (isEmpty() || start < 0 || static_cast<uint32_t>(start) >= length_) return nullptr;
  int64_t e = end < 0 ? static_cast<int64_t>(length_) : end;
  if (start >= e || e > static_cast<int64_t>(length_)) return nullptr;
  return std::make_unique<OString>(data_ + start, static_cast<size_t>(e - start));
}

OString OString::substringInto(int start, int end) const {
  auto s = substring(start, end);
  // A null result turns into an empty text, so a caller cannot tell an empty range from an invalid
  // one.
  return s ? std::move(*s) : OString();
}

// ---- comparing ----

bool OString::equals(const OString* other) const {
  // An empty text equals nothing here, not even another empty one; operator== treats two empty
  // texts as equal.
  if (isEmpty() || other == nullptr || other->isEmpty() || length_ != other->length_) return false;
  return std::memcmp(data_, other->data_, length_ * sizeof(char16_t)) == 0;
}

bool OString::equalsIgnoreCase(const OString* other) const {
  if (isEmpty() || other == nullptr || other->isEmpty() || length_ != other->length_) return false;
  for (uint32_t i = 0; i < length_; ++i) {
    if (foldCase(data_[i]) != foldCase(other->data_[i])) return false;
  }
  return true;
}

bool OString::operator==(const OString& other) const {
  // Length 0 is settled before memcmp, since an empty text may have null units.
  return length_ == other.length_ &&
         (length_ == 0 || std::memcmp(data_, other.data_, length_ * sizeof(char16_t)) == 0);
}

bool OString::startsWith(const OString* prefix) const {
  if (prefix == nullptr || prefix->isEmpty() || prefix->length_ > length_) return false;
  return std::memcmp(data_, prefix->data_, prefix->length_ * sizeof(char16_t)) == 0;
}

bool OString::startsWithIgnoreCase(const OString* prefix) const {
  if (prefix == nullptr || prefix->isEmpty() || prefix->length_ > length_) return false;
  for (uint32_t i = 0; i < prefix->length_; ++i) {
    if (foldCase(data_[i]) != foldCase(prefix->data_[i])) return false;
  }
  return true;
}

bool OString::endsWith(const OString* suffix) const {
  if (suffix == nullptr) return false;
  if (length_ <= suffix->length_) return false;
  if (suffix->length_ == 0) return true;
  return std::memcmp(data_ + (length_ - suffix->length_), suffix->data_, suffix->length_ * sizeof(char16_t)) == 0;
}

bool OString::endsWithChar(char16_t unit) const {
  if (isEmpty()) return unit == 0;
  return data_[length_ - 1] == unit;
}

bool OString::isNumeric() const {
  if (isEmpty()) return false;
  for (uint32_t i = 0; i < length_; ++i) {
    char16_t u = data_[i];
    if (i == 0 && u == u'-') continue;
    if (u < u'0' || u > u'9') return false;
  }
  return true;
}

bool OString::isHex() const {
  // Needs "0x" or "0X" and at least one hex digit after it: "0x" alone is false, "0x1f" is true.
  if (length_ <= 2 || data_[0] != u'0' || (data_[1] != u'x' && data_[1] != u'X')) return false;
  for (uint32_t i = 2; i < length_; ++i) {
    char16_t u = data_[i];
    bool hex = (u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F');
    if (!hex) return false;
  }
  return true;
}

// ---- splitting ----

std::unique_ptr<OStringArray> OString::split(char16_t separator) const {
  if (isEmpty()) return nullptr;
  auto parts = std::make_unique<OStringArray>();
  int cut = 0;
  for (uint32_t i = 0; i < length_; ++i) {
    // Each separator closes a part; substring gives null for an empty one, so "a//b" splits into
    // "a", null, "b".
    if (data_[i] == separator) {
      parts->push_back(substring(cut, static_cast<int>(i)));
      cut = static_cast<int>(i) + 1;
    }
  }
  // The part after the last separator, null when the text ends with one ("a/" gives "a", null).
  parts->push_back(substring(cut, -1));
  return parts;
}

std::unique_ptr<OStringArray> OString::splitArguments() const {
  if (isEmpty()) return nullptr;
  auto tokens = std::make_unique<OStringArray>();
  // Inside quotes a space does not split, the quote marks stay in the token, and an unclosed quote
  // runs to the end: a "b c" d gives a, "b c", d.
  char16_t quote = 0;
  uint32_t start = 0;
  for (uint32_t i = 0; i < length_; ++i) {
    char16_t u = data_[i];
    if (quote != 0) {
      if (u == quote) quote = 0;
    } else if (u == u' ') {
      // A token is taken only when i > start, so runs of spaces make no empty tokens.
      if (i > start) tokens->push_back(std::make_unique<OString>(data_ + start, i - start));
      start = i + 1;
    } else if (u == u'"' || u == u'\'') {
      quote = u;
    }
  }
  if (length_ > start) tokens->push_back(std::make_unique<OString>(data_ + start, length_ - start));
  return tokens;
}

// ---- editing ----

void OString::replaceAll(const OString* from, const OString* to) {
  if (from == nullptr || to == nullptr || from->isEmpty() || isEmpty()) return;
  OString pattern(*from);  // from or to may alias this text
  OString replacement(*to);
  OString result;
  int p = 0;
  for (;;) {
    int i = indexOf(&pattern, p);
    if (i < 0) break;
    result.appendUnits(data_ + p, static_cast<size_t>(i - p));
    result.append(&replacement);
    p = i + static_cast<int>(pattern.length_);
    // A match that reaches the text's end stops the loop so no empty tail follows: replacing "b"
    // with "x" in "abab" gives "axax".
    if (static_cast<uint32_t>(p) >= length_) break;
  }
  if (static_cast<uint32_t>(p) < length_) result.appendUnits(data_ + p, length_ - p);
  *this = std::move(result);
}

void OString::trim() {
  if (isEmpty()) return;
  uint32_t s = 0, e = length_;
  while (s < e && isTrimSpace(data_[s])) ++s;
  while (e > s && isTrimSpace(data_[e - 1])) --e;
  // A text of blanks only becomes empty with no block.
  if (s >= e) {
    release();
    return;
  }
  if (s == 0 && e == length_) return;
  OString result(data_ + s, e - s);
  *this = std::move(result);
}

int OString::hexDigitValue(char16_t unit) {
  // '0' and any unit that is not a hex digit give 0.
  if (unit >= u'1' && unit <= u'9') return unit - u'0';
  if (unit >= u'A' && unit <= u'F') return unit - u'A' + 10;
  if (unit >= u'a' && unit <= u'f') return unit - u'a' + 10;
  return 0;
}

void OString::urlDecode() {
  if (isEmpty()) return;
  OString result;
  result.reserve(length_);
  for (uint32_t i = 0; i < length_; ++i) {
    char16_t u = data_[i];
    if (u != u'%') {
      result.appendChar(u);
      continue;
    }
    // The two units after '%' read as hex, a non-hex one as 0, and a unit past the end counts as
    // 0: "%41" gives 'A'.
    int hi = i + 1 < length_ ? hexDigitValue(data_[i + 1]) : 0;
    int lo = i + 2 < length_ ? hexDigitValue(data_[i + 2]) : 0;
    // Skips the two digits, or only what is left when fewer follow.
    i += (i + 2 < length_) ? 2 : (length_ - 1 - i);
    int value = 16 * hi + lo;
    // A value of 0 ("%00", "%zz") adds nothing, so no zero unit enters the text.
    if (value != 0) result.appendChar(static_cast<char16_t>(value));
  }
  *this = std::move(result);
}

// ---- numbers ----

std::unique_ptr<OString> OString::fromInt(int32_t value) {
  auto s = std::make_unique<OString>();
  s->appendInt64(value);
  return s;
}

std::unique_ptr<OString> OString::fromUInt64(uint64_t value) {
  auto s = std::make_unique<OString>();
  s->appendUInt64(value);
  return s;
}

std::unique_ptr<OString> OString::fromHex(uint64_t value, bool prefix) {
  char buf[24];
  // 24 bytes hold "0x", the 16 digits of any 64-bit value and the terminator.
  int n = std::snprintf(buf, sizeof buf, prefix ? "0x%llx" : "%llx", static_cast<unsigned long long>(value));
  if (n <= 0) return nullptr;
  return std::make_unique<OString>(std::string_view(buf, n));
}

void OString::appendInt64(int64_t value) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value));
  if (n > 0) appendNarrow(std::string_view(buf, n));
}

void OString::appendUInt64(uint64_t value) {
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(value));
  if (n > 0) appendNarrow(std::string_view(buf, n));
}

void OString::appendDouble(double value) {
  char buf[2048];
  int n = std::snprintf(buf, sizeof buf, "%f", value);
  // %f of a large double can run to hundreds of digits, and snprintf reports the full length when
  // it cuts, so n is held to what the buffer holds.
  if (n > 0) appendNarrow(std::string_view(buf, n < 2047 ? n : 2047));
}

namespace {

// Space and units 9 to 13 (tab, line feed, vertical tab, form feed, carriage return), the C
// locale's isspace set.
bool isScanSpace(char16_t u) { return u == ' ' || (u >= 9 && u <= 13); }

// Reads [space][sign]digits from units; false when no digit follows.
bool scanInteger(const char16_t* d, uint32_t len, uint32_t i, int64_t& out) {
  while (i < len && isScanSpace(d[i])) ++i;
  bool negative = false;
  // Only one sign is read: "+5" gives 5 and "--5" fails.
  if (i < len && (d[i] == u'-' || d[i] == u'+')) negative = d[i++] == u'-';
  if (i >= len || d[i] < u'0' || d[i] > u'9') return false;
  // A number outside the 64-bit range does not read (it would wrap).
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (; i < len && d[i] >= u'0' && d[i] <= u'9'; ++i) {
    uint64_t digit = d[i] - u'0';
    // (limit - digit) / 10 is the largest v for which v * 10 + digit still fits, so reading stops
    // before passing the limit.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // 0 - v wraps in unsigned arithmetic, giving INT64_MIN for v = 2^63 without signed overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

int32_t OString::toInt(unsigned start) const {
  if (data_ == nullptr || start >= length_) return -1;
  int64_t v;
  // Failure and values outside 32 bits both give -1, the same as a real -1 in the text.
  if (!scanInteger(data_, length_, start, v) || v < INT32_MIN || v > INT32_MAX) return -1;
  return static_cast<int32_t>(v);
}

int64_t OString::toInt64() const {
  if (data_ == nullptr) return -1;
  int64_t v;
  return scanInteger(data_, length_, 0, v) ? v : -1;
}

uint64_t OString::hexToUInt64(unsigned start) const {
  if (data_ == nullptr) return 0xFFFFFFFFu;
  if (start >= length_) return 0;
  uint64_t v = 0;
  // Reads hex digits from start up to the first unit that is not one, with no "0x" skipped: "1fz"
  // gives 31.
  for (uint32_t i = start; i < length_; ++i) {
    char16_t u = data_[i];
    int digit;
    if (u >= u'0' && u <= u'9') {
      digit = u - u'0';
    } else if (u >= u'a' && u <= u'f') {
      digit = u - u'a' + 10;
    } else if (u >= u'A' && u <= u'F') {
      digit = u - u'A' + 10;
    } else {
      break;
    }
    v = v * 16 + static_cast<uint64_t>(digit);
  }
  return v;
}

// ---- formatter ----

namespace {

int64_t argSigned(const OFormatArg* a) {
  if (a == nullptr) return 0;
  // Unsigned values are reinterpreted as signed; text, narrow and double arguments, and a missing
  // one, give 0.
  if (a->kind == OFormatArg::kSigned) return a->i;
  if (a->kind == OFormatArg::kUnsigned) return static_cast<int64_t>(a->u);
  return 0;
}

void appendPadded(OString& out, const OString& digits, int width) {
  // Zeros fill up to width; digits already that long pass unchanged.
  for (int pad = width - static_cast<int>(digits.length()); pad > 0; --pad) out.appendChar(u'0');
  out.append(&digits);
}

}  // namespace

std::unique_ptr<OString> OString::formatV(const OString* fmt, const OFormatArg* args, size_t count) {
  if (fmt == nullptr) return nullptr;
  auto result = std::make_unique<OString>();
  OString& out = *result;
  const char16_t* f = fmt->data_;
  const uint32_t len = fmt->length_;
  size_t next = 0;
  // Arguments are consumed in order; once they run out take gives null and each conversion falls
  // back to 0 or "null".
  auto take = [&]() -> const OFormatArg* { return next < count ? &args[next++] : nullptr; };
  // copy is the first format unit not yet written out; search is where the next '%' is looked for.
  uint32_t copy = 0, search = 0;
  for (;;) {
    int found = -1;
    for (uint32_t i = search; i < len; ++i) {
      if (f[i] == u'%') {
        found = static_cast<int>(i);
        break;
      }
    }
    if (found < 0) {
      if (copy < len) out.appendUnits(f + copy, len - copy);
      return result;
    }
    uint32_t p = static_cast<uint32_t>(found);
    if (copy < p) out.appendUnits(f + copy, p - copy);
    int width = 0;
    uint32_t step = 1;
    // One digit right after '%' is a zero-pad width from 0 to 9: "%3d" with 7 gives "007".
    if (p + 1 < len && f[p + 1] >= u'0' && f[p + 1] <= u'9') {
      width = f[p + 1] - u'0';
      step = 2;
    }
    char16_t letter = p + step < len ? f[p + step] : 0;
    if (letter == u'%') {
      out.appendChar(u'%');
      if (p + step + 1 < len) out.appendChar(f[p + step + 1]);
      copy = p + step + 2;
      search = p + 2;
      continue;
    }
    switch (letter) {
      case u'c':
      case u'C':
        // Writes the low 16 bits of the argument as one unit; a value of 0 writes nothing.
        out.appendChar(static_cast<char16_t>(argSigned(take()) & 0xFFFF));
        break;
      case u'd':
      case u'i':
      case u'D':
      case u'I': {
        OString digits;
        const OFormatArg* a = take();
        // Unsigned arguments print without the signed cast, so values past INT64_MAX keep their
        // digits.
        if (a != nullptr && a->kind == OFormatArg::kUnsigned) {
          digits.appendUInt64(a->u);
        } else {
          digits.appendInt64(argSigned(a));
        }
        appendPadded(out, digits, width);
        break;
      }
      case u'l':
      case u'L': {
        OString digits;
        // Prints the argument's bits as unsigned: a signed -1 becomes 18446744073709551615.
        digits.appendUInt64(static_cast<uint64_t>(argSigned(take())));
        appendPadded(out, digits, width);
        break;
      }
      case u'f':
      case u'F': {
        const OFormatArg* a = take();
        double d = 0;
        if (a != nullptr) {
          if (a->kind == OFormatArg::kDouble) d = a->d;
          else if (a->kind == OFormatArg::kSigned) d = static_cast<double>(a->i);
          else if (a->kind == OFormatArg::kUnsigned) d = static_cast<double>(a->u);
        }
        // Printed with %f's six decimals: 2 gives 2.000000.
        out.appendDouble(d);
        break;
      }
      case u's':
      case u'S': {
        const OFormatArg* a = take();
        if (a != nullptr && a->kind == OFormatArg::kText && a->s != nullptr) {
          out.append(a->s);
        } else if (a != nullptr && a->kind == OFormatArg::kNarrow && a->n != nullptr) {
          out.appendNarrow(a->n);
        } else {
          // A missing or mismatched argument, or a null text, prints as "null".
          out.appendNarrow("null");
        }
        break;
      }
      case u'x':
      case u'X': {
        const OFormatArg* a = take();
        // -1 prints as 0xffffffff rather than sixteen f's; values below INT32_MIN keep the full
        // 64-bit pattern.
        uint64_t v = a != nullptr && a->kind == OFormatArg::kSigned && a->i < 0 && a->i >= INT32_MIN
                         ? static_cast<uint32_t>(a->i)  // a negative 32-bit code prints as its 32-bit pattern
                         : static_cast<uint64_t>(argSigned(a));
        auto hex = fromHex(v, true);
        out.append(hex.get());
        break;
      }
      default:
        break;  // unknown letters, and a '%' at the end, are dropped
    }
    // The '%', the optional width digit and the letter are consumed, so an unknown letter vanishes
    // with its '%'; the next search starts just past this '%'.
    copy = p + step + 1;
    search = p + 1;
  }
}

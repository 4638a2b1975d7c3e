// OString: the system's only text type. A buffer of 16-bit code units.
// Narrow text is widened one byte per unit and narrowed by keeping the low
// byte, so UTF-8 passes through unchanged; nothing is ever transcoded.
#ifndef TOV_CORELIB_OSTRING_H
#define TOV_CORELIB_OSTRING_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

class OString;
using OStringArray = std::vector<std::unique_ptr<OString>>;

// One argument of the formatter, tagged by kind so a mismatch can never
// read the wrong bytes: a wrong kind prints "null" or 0.
struct OFormatArg {
  enum Kind { kNone, kSigned, kUnsigned, kDouble, kText, kNarrow };
  Kind kind = kNone;
  union {
    int64_t i;
    uint64_t u;
    double d;
    const OString* s;
    const char* n;
  };
  OFormatArg() : i(0) {}
};

class OString {
 public:
  // Named constants are built from u"" literals at compile time; they borrow
  // the literal's storage, are never freed and never modified.
  template <size_t N>
  constexpr OString(const char16_t (&literal)[N])  // NOLINT: implicit by design
      : data_(literal), length_(static_cast<uint32_t>(N - 1)), capacity_(0) {}

  OString() = default;
  OString(const char* narrow);       // NOLINT: widened byte by byte
  OString(const wchar_t* wide);      // NOLINT
  explicit OString(const OString* other);
  explicit OString(std::string_view narrow);
  OString(const char16_t* units, size_t count);
  OString(const OString& other);
  OString(OString&& other) noexcept;
  OString& operator=(const OString& other);
  OString& operator=(OString&& other) noexcept;
  constexpr ~OString() {
    if (capacity_ != 0) release();
  }

  static std::unique_ptr<OString> clone(const OString* source);
  static std::unique_ptr<OString> fromWide(const wchar_t* wide);

  // Assigning and appending.
  void assign(const OString* other);
  void assignNarrow(const char* narrow);
  void append(const OString* other);
  void append(const OString& other) { append(&other); }
  void appendNarrow(std::string_view narrow);
  void appendUnits(const char16_t* units, size_t count);
  void appendChar(char16_t unit);
  void prepend(const OString* other);

  // Reading.
  uint32_t length() const { return length_; }
  bool isNotEmpty() const { return data_ != nullptr && length_ > 0; }
  bool isEmpty() const { return !isNotEmpty(); }
  char16_t charAt(unsigned index) const { return index < length_ ? data_[index] : 0; }
  const char16_t* units() const { return data_; }
  std::unique_ptr<wchar_t[]> toWide() const;
  std::unique_ptr<char[]> toNarrow() const;
  std::string narrow() const;  // the same bytes as toNarrow, as a std::string

  // Searching: index or -1.
  int indexOf(const OString* sub, int from = 0) const;
  int indexOfChar(char16_t unit, int from = 0) const;
  int indexOfAny(const OString* set) const;
  int lastIndexOfBackslash() const;
  int lastIndexOfAny(const OString* set) const;

  // Cutting.
  std::unique_ptr<OString> substring(int start, int end) const;
  OString substringInto(int start, int end) const;

  // Comparing and testing.
  bool equals(const OString* other) const;
  bool equals(const OString& other) const { return equals(&other); }
  bool equalsIgnoreCase(const OString* other) const;
  bool startsWith(const OString* prefix) const;
  bool startsWithIgnoreCase(const OString* prefix) const;
  bool endsWith(const OString* suffix) const;
  bool endsWithChar(char16_t unit) const;
  bool isNumeric() const;
  bool isHex() const;
  // Exact content comparison where two empty texts are equal (unlike equals).
  bool operator==(const OString& other) const;

  // Splitting.
  std::unique_ptr<OStringArray> split(char16_t separator) const;
  std::unique_ptr<OStringArray> splitArguments() const;

  // Editing in place.
  void replaceAll(const OString* from, const OString* to);
  void trim();
  void urlDecode();
  static int hexDigitValue(char16_t unit);

  // Formatter and number conversions.
  template <typename... Args>
  static std::unique_ptr<OString> format(const OString* fmt, const Args&... args) {
    OFormatArg packed[sizeof...(Args) + 1];
    size_t n = 0;
    ((packed[n++] = makeArg(args)), ...);
    return formatV(fmt, packed, n);
  }
  template <typename... Args>
  static std::unique_ptr<OString> format(const char* fmt, const Args&... args) {
    OString f(fmt);
    return format(&f, args...);
  }
  static std::unique_ptr<OString> formatV(const OString* fmt, const OFormatArg* args, size_t count);

  static std::unique_ptr<OString> fromInt(int32_t value);
  static std::unique_ptr<OString> fromHex(uint64_t value, bool prefix);
  static std::unique_ptr<OString> fromUInt64(uint64_t value);
  void appendInt64(int64_t value);
  void appendUInt64(uint64_t value);
  void appendDouble(double value);
  int32_t toInt(unsigned start = 0) const;
  int64_t toInt64() const;
  uint64_t hexToUInt64(unsigned start) const;

  // Argument tagging for the formatter.
  static OFormatArg makeArg(const OString* s) { OFormatArg a; a.kind = OFormatArg::kText; a.s = s; return a; }
  static OFormatArg makeArg(OString* s) { return makeArg(static_cast<const OString*>(s)); }
  static OFormatArg makeArg(const OString& s) { return makeArg(&s); }
  static OFormatArg makeArg(const std::unique_ptr<OString>& s) { return makeArg(s.get()); }
  static OFormatArg makeArg(const char* n) { OFormatArg a; a.kind = OFormatArg::kNarrow; a.n = n; return a; }
  static OFormatArg makeArg(char* n) { return makeArg(static_cast<const char*>(n)); }
  static OFormatArg makeArg(std::nullptr_t) { return makeArg(static_cast<const OString*>(nullptr)); }
  static OFormatArg makeArg(double d) { OFormatArg a; a.kind = OFormatArg::kDouble; a.d = d; return a; }
  static OFormatArg makeArg(float d) { return makeArg(static_cast<double>(d)); }
  template <typename T, typename = std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>>>
  static OFormatArg makeArg(T v) {
    OFormatArg a;
    if constexpr (std::is_enum_v<T>) {
      a.kind = OFormatArg::kSigned;
      a.i = static_cast<int64_t>(v);
    } else if constexpr (std::is_signed_v<T>) {
      a.kind = OFormatArg::kSigned;
      a.i = v;
    } else {
      a.kind = OFormatArg::kUnsigned;
      a.u = v;
    }
    return a;
  }

 private:
  void release();
  char16_t* mutableUnits() { return const_cast<char16_t*>(data_); }
  // Makes room for total units (plus terminator); keeps the text.
  void reserve(uint64_t total);
  void setUnits(const char16_t* units, size_t count);

  const char16_t* data_ = nullptr;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;  // 0: no block of our own (empty, or a borrowed literal)
};

#endif  // TOV_CORELIB_OSTRING_H

/*
 * These tests pin down how OString behaves at the edges: byte-for-byte narrow conversion, the
 * asymmetric comparison and affix rules, substring and split results that can be null, quoting in
 * argument splitting, editing, trimming, the numeric and hex tests, single-pass URL decoding, and
 * append and copy behaviour. Small helpers turn possibly-null results into plain strings, so each
 * expectation is one string comparison.
 */
#include "corelib/ostring.h"

#include <gtest/gtest.h>

namespace {

// A null result prints as "<null>", so a missing substring and an empty one give different
// strings.
std::string S(const std::unique_ptr<OString>& s) { return s ? s->narrow() : "<null>"; }
OString T(const char* s) { return OString(s); }

TEST(OStringTest, NarrowBytesRoundTripUnchanged) {
  // Each of the two bytes above 0x7F stays its own unit, and narrowing gives back the same bytes.
  OString s("\xC3\xA9");
  ASSERT_EQ(s.length(), 2u);
  EXPECT_EQ(s.charAt(0), 0xC3);
  EXPECT_EQ(s.charAt(1), 0xA9);
  EXPECT_STREQ(s.toNarrow().get(), "\xC3\xA9");
  // An index past the end gives 0 instead of failing.
  EXPECT_EQ(s.charAt(5), 0);
}

TEST(OStringTest, ComparisonRules) {
  OString empty, a("abc"), A("ABC"), xabc("xabc");
  // An empty string is not equal even to itself.
  EXPECT_FALSE(empty.equals(&empty));
  EXPECT_TRUE(A.equalsIgnoreCase(&a));
  OString c4(u"\u00C4"), e4(u"\u00E4");
  // Case folding does not reach these two non-ASCII characters.
  EXPECT_FALSE(c4.equalsIgnoreCase(&e4));
  EXPECT_FALSE(a.endsWith(&a));
  EXPECT_TRUE(xabc.endsWith(&a));
  EXPECT_TRUE(a.endsWith(&empty));
  EXPECT_FALSE(a.endsWith(nullptr));
  EXPECT_TRUE(a.startsWith(&a));
  EXPECT_FALSE(a.startsWith(&empty));
  OString ab("AB");
  EXPECT_TRUE(a.startsWithIgnoreCase(&ab));
  // On an empty string, endsWithChar(0) is true.
  EXPECT_TRUE(empty.endsWithChar(0));
  EXPECT_TRUE(a.endsWithChar(u'c'));
}

TEST(OStringTest, SubstringBounds) {
  OString s("abc");
  // The second argument is an exclusive end, and -1 means the end of the string; an empty or
  // out-of-range span gives null.
  EXPECT_EQ(S(s.substring(0, -1)), "abc");
  EXPECT_EQ(S(s.substring(1, 1)), "<null>");
  EXPECT_EQ(S(s.substring(3, -1)), "<null>");
  EXPECT_EQ(S(s.substring(0, 4)), "<null>");
  EXPECT_EQ(S(s.substring(-1, 2)), "<null>");
  // For the same kind of span that substring answers with null, substringInto gives an empty
  // string.
  EXPECT_TRUE(s.substringInto(2, 1).isEmpty());
  EXPECT_EQ(s.substringInto(1, 3).narrow(), "bc");
}

// Null parts print as "~" and each part is followed by "|", so "a,,b," is expected to show as
// "a|~|b|~|".
std::string joined(const std::unique_ptr<OStringArray>& parts) {
  if (!parts) return "<null>";
  std::string out;
  for (const auto& p : *parts) out += (p ? p->narrow() : "~") + "|";
  return out;
}

TEST(OStringTest, SplitKeepsEmptyPartsAsNull) {
  // A trailing separator adds a final null part, and a leading one adds a first null part; an
  // empty string gives no array at all.
  EXPECT_EQ(joined(T("a,,b,").split(u',')), "a|~|b|~|");
  EXPECT_EQ(joined(T(",a").split(u',')), "~|a|");
  EXPECT_EQ(joined(OString().split(u',')), "<null>");
}

TEST(OStringTest, SplitArgumentsKeepsQuotes) {
  // Runs of spaces separate arguments, and quoted text keeps its quote marks.
  EXPECT_EQ(joined(T("-a=\"x y\"  -b").splitArguments()), "-a=\"x y\"|-b|");
  // A tab does not separate: "c\td" stays one argument.
  EXPECT_EQ(joined(T("'a b' c\td").splitArguments()), "'a b'|c\td|");
  // An unclosed quote runs to the end of the text.
  EXPECT_EQ(joined(T("x \"open quote").splitArguments()), "x|\"open quote|");
}

TEST(OStringTest, EditingTable) {
  struct Case {
    const char* in;
    const char* from;
    const char* to;
    const char* out;
  } cases[] = {
      {"aaa", "aa", "b", "ba"},
      {"aaa", "a", "aa", "aaaaaa"},
      {"abc", "x", "y", "abc"},
      {"a.b.c", ".", "", "abc"},
  };
  for (const Case& c : cases) {
    OString s(c.in), from(c.from), to(c.to);
    s.replaceAll(&from, &to);
    EXPECT_EQ(s.narrow(), c.out) << c.in;
  }
}

TEST(OStringTest, TrimOnlyTabLfCrSpace) {
  OString a("  a b \r\n"), blank(" \t "), vt("\va");
  a.trim();
  blank.trim();
  vt.trim();
  EXPECT_EQ(a.narrow(), "a b");
  EXPECT_TRUE(blank.isEmpty());
  // A vertical tab is not trimmed.
  EXPECT_EQ(vt.narrow(), "\va");
}

TEST(OStringTest, NumericAndHexTests) {
  struct Case {
    const char* text;
    bool numeric;
    bool hex;
  } cases[] = {{"-12", true, false}, {"-", true, false}, {"", false, false},   {"+1", false, false},
               {"1 ", false, false}, {"0x", false, false}, {"0x0", false, true}, {"0X1f", false, true},
               {"0x1g", false, false}, {"x12", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(T(c.text).isNumeric(), c.numeric) << c.text;
    EXPECT_EQ(T(c.text).isHex(), c.hex) << c.text;
  }
}

TEST(OStringTest, UrlDecodeNeverDecodesTwice) {
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {{"a%20b", u"a b"}, {"100%25", u"100%"}, {"%2541", u"%41"}, {"%zz", u""},
               {"%4", u"\x40"},   {"a%", u"a"},        {"a+b", u"a+b"},   {"%41", u"A"}};
  for (const Case& c : cases) {
    OString s(c.in);
    s.urlDecode();
    // The expected value is built from UTF-16 data and its length, so it can also be empty.
    EXPECT_EQ(s, OString(c.out.data(), c.out.size())) << c.in;
  }
}

TEST(OStringTest, SearchEdges) {
  OString abc("abc"), x("x"), bc("bc"), set("cb");
  EXPECT_EQ(abc.lastIndexOfAny(&x), -1);
  // Both searches look for any character of the set "cb": the last one in "abc" is at 2 and the
  // first is at 1.
  EXPECT_EQ(abc.lastIndexOfAny(&set), 2);
  EXPECT_EQ(abc.indexOfAny(&set), 1);
  EXPECT_EQ(abc.indexOfChar(u'a', 3), -1);
  // A negative start is taken as 0, and a start at the length finds nothing.
  EXPECT_EQ(abc.indexOfChar(u'a', -4), 0);
  EXPECT_EQ(abc.indexOf(&bc, 0), 1);
  EXPECT_EQ(abc.indexOf(&bc, 2), -1);
  // The C literal is a\b\c, so its last backslash is at index 3.
  EXPECT_EQ(T("a\\b\\c").lastIndexOfBackslash(), 3);
}

TEST(OStringTest, AppendAndCopySemantics) {
  OString s;
  // Appending a zero character adds nothing.
  s.appendChar(0);
  EXPECT_TRUE(s.isEmpty());
  s.append(&s);
  OString ab("ab");
  s.append(&ab);
  // Self-append doubles "ab" to "abab".
  s.append(&s);  // appending itself must read the old text
  EXPECT_EQ(s.narrow(), "abab");
  OString pre("x");
  s.prepend(&pre);
  EXPECT_EQ(s.narrow(), "xabab");
  OString copy = s;
  copy.appendChar(u'!');
  EXPECT_EQ(s.narrow(), "xabab");
  // Assigning from nullptr leaves the text as it was.
  s.assign(nullptr);
  EXPECT_EQ(s.narrow(), "xabab");
}

TEST(OStringTest, LongAppendsStayLinear) {
  // A quadratic append would take minutes here; linear growth takes milliseconds.
  OString big;
  for (int i = 0; i < 2000000; ++i) big.appendChar(u'a' + i % 26);
  EXPECT_EQ(big.length(), 2000000u);
  // 1999999 = 26 × 76923 + 1, so the last character is 'a' + 1, that is 'b'.
  EXPECT_EQ(big.charAt(1999999), u'a' + 1999999 % 26);
}

TEST(OStringTest, ConstantsBorrowTheirLiteral) {
  static constexpr OString kConst{u"zx.%s.log"};
  EXPECT_EQ(kConst.length(), 9u);
  OString copy(kConst);
  copy.appendChar(u'!');
  EXPECT_EQ(kConst.narrow(), "zx.%s.log");
  EXPECT_EQ(copy.narrow(), "zx.%s.log!");
}

}  // namespace

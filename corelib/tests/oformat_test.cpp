#include <gtest/gtest.h>

#include "corelib/ostring.h"

namespace {

std::string F(std::unique_ptr<OString> s) { return s ? s->narrow() : "<null>"; }

TEST(OFormatTest, SystemFormats) {
  EXPECT_EQ(F(OString::format("%d-%2d-%d %2d:%2d:%2d", 2019, 7, 5, 3, 4, 5)), "2019-07-5 03:04:05");
  EXPECT_EQ(F(OString::format("-[%4d-%2d-%2d]", 2019, 12, 31)), "-[2019-12-31]");
  EXPECT_EQ(F(OString::format("-[%4d-%2d-%2d]", 33, 12, 31)), "-[0033-12-31]");
}

TEST(OFormatTest, ConversionTable) {
  const OString* nullText = nullptr;
  OString empty, word("word");
  EXPECT_EQ(F(OString::format("%3d", -5)), "0-5");
  EXPECT_EQ(F(OString::format("%x", 255)), "0xff");
  EXPECT_EQ(F(OString::format("%X", 0)), "0x0");
  EXPECT_EQ(F(OString::format("%x", -1)), "0xffffffff");
  EXPECT_EQ(F(OString::format("%l", UINT64_C(0x8000000000000000))), "9223372036854775808");
  EXPECT_EQ(F(OString::format("%d", INT64_C(12345678901))), "12345678901");  // full 64-bit value
  EXPECT_EQ(F(OString::format("%s", nullText)), "null");
  EXPECT_EQ(F(OString::format("[%s]", &empty)), "[]");
  EXPECT_EQ(F(OString::format("%S!", word)), "word!");
  EXPECT_EQ(F(OString::format("100%")), "100");
  EXPECT_EQ(F(OString::format("50% off")), "50off");
  EXPECT_EQ(F(OString::format("%c", 65)), "A");
  EXPECT_EQ(F(OString::format("a%cb", 0)), "ab");
  EXPECT_EQ(F(OString::format("%%d")), "%d");
  EXPECT_EQ(F(OString::format("%%%d", 7)), "%%7");
  EXPECT_EQ(F(OString::format("%u|")), "|");
  EXPECT_EQ(F(OString::format("%12d", 3)), "d");  // one width digit; the letter 2 is unknown and dropped
  EXPECT_EQ(F(OString::format("%f", 1.5)), "1.500000");
}

TEST(OFormatTest, MismatchedOrMissingArgumentsNeverCrash) {
  EXPECT_EQ(F(OString::format("%s %d")), "null 0");
  EXPECT_EQ(F(OString::format("%s", 42)), "null");
  EXPECT_EQ(F(OString::format("%d", "text")), "0");
  EXPECT_EQ(F(OString::formatV(nullptr, nullptr, 0)), "<null>");
}

TEST(OFormatTest, NumberConversions) {
  EXPECT_EQ(OString(" 42abc").toInt(0), 42);
  EXPECT_EQ(OString("abc").toInt(0), -1);
  EXPECT_EQ(OString("-7").toInt(0), -7);
  EXPECT_EQ(OString("x12").toInt(1), 12);
  EXPECT_EQ(OString("12").toInt(2), -1);
  EXPECT_EQ(OString("-").toInt64(), -1);
  EXPECT_EQ(OString("9876543210").toInt64(), INT64_C(9876543210));
  // Out of range is the failure value, never a wrapped number.
  struct Range {
    const char* text;
    int32_t asInt;
    int64_t asInt64;
  } ranges[] = {
      {"2147483647", INT32_MAX, INT64_C(2147483647)},
      {"-2147483648", INT32_MIN, INT64_C(-2147483648)},
      {"2147483648", -1, INT64_C(2147483648)},
      {"4294967297", -1, INT64_C(4294967297)},
      {"9223372036854775807", -1, INT64_MAX},
      {"-9223372036854775808", -1, INT64_MIN},
      {"9223372036854775808", -1, -1},
      {"-9223372036854775809", -1, -1},
      {"18446744073709551617", -1, -1},
  };
  for (const Range& r : ranges) {
    EXPECT_EQ(OString(r.text).toInt(0), r.asInt) << r.text;
    EXPECT_EQ(OString(r.text).toInt64(), r.asInt64) << r.text;
  }
  EXPECT_EQ(OString("0x1A").hexToUInt64(2), 26u);
  EXPECT_EQ(OString("1AZ9").hexToUInt64(0), 26u);
  EXPECT_EQ(OString("0x").hexToUInt64(2), 0u);
  EXPECT_EQ(OString().hexToUInt64(0), 0xFFFFFFFFu);
  EXPECT_EQ(F(OString::fromHex(10, false)), "a");
  EXPECT_EQ(F(OString::fromInt(-3)), "-3");
  EXPECT_EQ(F(OString::fromUInt64(UINT64_MAX)), "18446744073709551615");
}

}  // namespace

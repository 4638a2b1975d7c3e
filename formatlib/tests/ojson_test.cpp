/*
 * Tests OJSon with gtest. The areas covered are parsing text and streams, with and without limits
 * on bytes and on parse cost, and the single log line a failed parse leaves. Also covered are the
 * typed getters' conversions, the cursor that selectKey, selectIndex and selectParent move and
 * path() reports, setters and deep copies, the exact styled text the writer produces, the
 * read-only OJSonNode view, and parseSplit, which hands one array's elements to a visitor and must
 * agree with a whole parse. The small helpers below turn std::string text into a document and a
 * document back into text, so each table-driven case reads as plain strings under its own
 * SCOPED_TRACE name.
 */
#include "formatlib/ojson.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corelib/ostringoutputstream.h"
#include "formatlib/tests/testsupport.h"
#include "platformlib/ofileinputstream.h"

namespace {

// Parses through an OString built from the text's bytes, so embedded zero bytes reach OJSon::parse
// as they stand; a null result means the text was refused.
std::unique_ptr<OJSon> parseText(const std::string& text) {
  OString s{std::string_view(text)};
  return OJSon::parse(&s);
}

// Returns the whole document as styled text, whatever node the cursor is on; nodeText below writes
// only the node under the cursor.
std::string written(const OJSon& json) {
  OStringOutputStream out;
  json.write(&out);
  return out.text->narrow();
}

std::string nodeText(OJSon& json) {
  OStringOutputStream out;
  json.writeNode(&out);
  return out.text->narrow();
}

// Turns a null result into the marker "<null>", so a test can tell a missing string apart from an
// empty one when it compares plain text.
std::string str(const std::unique_ptr<OString>& s) { return s ? s->narrow() : std::string("<null>"); }

// ---- parsing ----

struct ParseCase {
  // Names the case in the SCOPED_TRACE output, so a failing row can be found in the table.
  const char* name;
  std::string text;
  // Whether parse must return a document; a refusal must also log exactly one parse-error line.
  bool parses;
};

// Builds depth empty arrays nested inside each other: nested(2) is "[[]]". It is used to probe the
// parser's depth limit, where 200 levels pass and 5000 fail.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(OJSonParse, TableOfInputs) {
  const ParseCase cases[] = {
      {"object", R"({"a":1,"b":[true,null,"x"]})", true},
      {"array root", "[1,2]", true},
      {"number root", "42", true},
      {"string root", "\"text\"", true},
      {"line comment", "// note\n{\"a\":1}", true},
      {"block comment", "{/* note */\"a\":1}", true},
      {"trailing text ignored", "{\"a\":1} rest of it", true},
      {"huge integer becomes real", "123456789012345678901234567890", true},
      {"above int64", "18446744073709551615", true},
      {"moderately deep", nested(200), true},
      {"empty", "", false},
      {"blanks only", "   \n", false},
      {"ends inside string", "{\"a\":\"abc", false},
      {"trailing comma in array", "[1,2,]", false},
      {"trailing comma in object", "{\"a\":1,}", false},
      {"single quotes", "{'a':1}", false},
      {"missing colon", "{\"a\" 1}", false},
      {"bare word", "nul", false},
      {"unclosed object", "{\"a\":{", false},
      {"numeric key", "{1:2}", false},
      {"too deep", nested(5000), false},
      {"bad escape", "\"\\x41\"", false},
  };
  // Each case gets its own LogCapture, so the count of error lines belongs to that case alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    auto json = parseText(c.text);
    EXPECT_EQ(json != nullptr, c.parses);
    // A parse that succeeds logs nothing, and one that fails logs exactly one line, never one per
    // reader message.
    EXPECT_EQ(log.count("", "JSon Error Parsing: "), c.parses ? 0u : 1u);
  }
}

// A null pointer is not treated as empty text: it gives null and, unlike the "empty" case, logs
// nothing at all.
TEST(OJSonParse, NullTextGivesNullWithoutLog) {
  LogCapture log;
  EXPECT_EQ(OJSon::parse(nullptr), nullptr);
  EXPECT_EQ(log.count("", "JSon"), 0u);
}

TEST(OJSonParse, ErrorLineCarriesReaderMessages) {
  LogCapture log;
  EXPECT_EQ(parseText(""), nullptr);
  auto lines = log.find("", "OJSon::parse");
  ASSERT_EQ(lines.size(), 1u);
  // The reader's messages are joined into the one log line with their newlines written as a
  // backslash and an n, so the message cannot split into several log lines.
  EXPECT_NE(lines[0].find("JSon Error Parsing: * Line 1, Column 1\\n  Syntax error: value, object or array expected."),
            std::string::npos)
      << lines[0];
}

TEST(OJSonParse, TextEndsAtFirstZeroUnit) {
  // The 15 bytes hold a zero at index 7, right after the 7-byte object. The parse must stop there
  // and never see the garbage, which would otherwise be a syntax error.
  OString text{std::string_view("{\"a\":1}\0garbage", 15)};
  auto json = OJSon::parse(&text);
  ASSERT_NE(json, nullptr);
  OString a("a");
  EXPECT_EQ(json->getInt(&a), 1);
}

// Reals beyond the double range are refused or read as infinite, depending on
// jsoncpp's version; either way nothing throws and no getter gives garbage.
TEST(OJSonParse, OutOfRangeRealIsRefusedOrReadsAsZero) {
  // The out-of-range reals are either refused, which logs one error line, or accepted. When
  // accepted, the integer getters must give 0 and getBool true, since the value is nonzero.
  LogCapture log;
  auto json = parseText(R"({"big":1e400,"neg":-1e400})");
  if (json == nullptr) {
    EXPECT_EQ(log.count("", "JSon Error Parsing: "), 1u);
    return;
  }
  OString big("big"), neg("neg");
  EXPECT_EQ(json->getInt(&big), 0);
  EXPECT_EQ(json->getInt64(&big), 0);
  EXPECT_EQ(json->getInt64(&neg), 0);
  EXPECT_TRUE(json->getBool(&big));
  EXPECT_FALSE(written(*json).empty());
}

class OJSonStream : public TempRootTest {};

// Unlike parse on text, parseStream reads past zero bytes and drops them. The 17-byte file holds
// two zeros, and [1,\0 2] still reads as an array of 2.
TEST_F(OJSonStream, ParseStreamReadsWholeFileAndDropsZeroBytes) {
  writeFile(path("doc.json"), std::string("{\"a\":\n\0 [1,\0 2]}\n", 17));
  OString file = opath("doc.json");
  auto in = OFileInputStream::open(&file);
  ASSERT_NE(in, nullptr);
  auto json = OJSon::parseStream(in.get());
  ASSERT_NE(json, nullptr);
  OString a("a");
  ASSERT_TRUE(json->selectKey(&a));
  EXPECT_EQ(json->size(), 2u);
}

TEST_F(OJSonStream, EmptyStreamFailsLikeEmptyText) {
  writeFile(path("empty.json"), "");
  OString file = opath("empty.json");
  auto in = OFileInputStream::open(&file);
  ASSERT_NE(in, nullptr);
  LogCapture log;
  // An empty file is refused with the same single error line that empty text gives.
  EXPECT_EQ(OJSon::parseStream(in.get()), nullptr);
  EXPECT_EQ(log.count("", "JSon Error Parsing: "), 1u);
}

// Documents from outside: a limit on the bytes, checked while reading, and on
// what the parsed tree would take against the text's size.
TEST_F(OJSonStream, BoundedParseRefusesLargeOrCostlyText) {
  // Builds a realistic list of entries of roughly 90 bytes each until it reaches 3 MiB (3145728
  // bytes). That is well under the 16 MiB limit (16 << 20 = 16777216) and has few values per byte,
  // so it must parse.
  std::string entries;
  for (int i = 0; entries.size() < 3 * 1024 * 1024; ++i) {
    entries += std::string(i > 0 ? "," : "") + "{\"path\":\"data/f" + std::to_string(i) +
               ".bin\",\"actions\":[\"copy\"],\"crc\":\"0x1234abcd\",\"size\":" + std::to_string(1000 + i) + "}";
  }
  // About 3 MiB of "0," pairs, one value for every two bytes, or about 1.5 million numbers. It is
  // under the byte limit but refused for the parse cost it would take against its size.
  std::string zeros = "[0";
  while (zeros.size() < 3 * 1024 * 1024) zeros += ",0";
  struct Case {
    const char* name;
    std::string text;
    // The byte limit given to parseStream for this case.
    uint64_t maxBytes;
    const char* refusal;  // null: parsed
  } cases[] = {
      {"a game's file list", "{\"install\":{\"paths\":[" + entries + "]}}", 16 << 20, nullptr},
      {"over the limit", "{\"a\":\"" + std::string(5000, 'x') + "\"}", 4096, "more than the 4096 bytes allowed"},
      {"zero bytes left out count", std::string(4000, '\0') + "{}", 4096, nullptr},
      {"dense numbers", zeros + "]", 16 << 20, "whose parse would take about"},
      {"small dense text", "[0,0,0,0,0,0,0,0]", 16 << 20, nullptr},
  };
  for (const Case& c : cases) {
    writeFile(path("bounded.json"), c.text);
    OString file = opath("bounded.json");
    auto in = OFileInputStream::open(&file);
    ASSERT_NE(in, nullptr);
    std::unique_ptr<OString> refusal;
    // The refusal text is set only when a limit refuses the text; a parse that passes the limits
    // leaves it null.
    auto json = OJSon::parseStream(in.get(), c.maxBytes, &refusal);
    // The "over the limit" case is 5008 bytes against 4096 and must name the limit in its refusal;
    // the dense numbers must name the estimated cost.
    if (c.refusal == nullptr) {
      EXPECT_NE(json, nullptr) << c.name;
      EXPECT_EQ(refusal, nullptr) << c.name;
    } else {
      EXPECT_EQ(json, nullptr) << c.name;
      ASSERT_NE(refusal, nullptr) << c.name;
      EXPECT_NE(refusal->narrow().find(c.refusal), std::string::npos) << c.name << ": " << refusal->narrow();
    }
  }
}

// ---- getters ----

struct GetterCase {
  const char* key;
  // Reals print with more digits than are worth pinning, so only their integer conversions are
  // compared.
  std::optional<std::string> text;  // nullopt: digits of a real, not compared
  // Expected getInt result: 0 whenever the value does not fit int32, reals truncated toward zero.
  int32_t asInt;
  int64_t asInt64;
  // Expected getBool: true for true and for any nonzero number, false for strings, null,
  // containers and missing keys.
  bool asBool;
};

TEST(OJSonGetters, ConversionTable) {
  auto json = parseText(R"({
    "null": null, "zero": 0, "neg": -5, "int32max": 2147483647, "over32": 2147483648,
    "under32": -2147483649, "u64max": 18446744073709551615, "int64min": -9223372036854775808,
    "real": 2.9, "negreal": -2.9, "hugereal": 1e300, "two63": 9223372036854775808.0,
    "almost32": 2147483647.5, "str": "12", "empty": "", "t": true, "f": false, "arr": [1], "obj": {"x": 1}
  })");
  ASSERT_NE(json, nullptr);
  // In every row getString gives text, never null. Numbers give their digits; null, containers and
  // missing keys give "". Strings are never converted to numbers ("12" gives 0). 2147483648 fits
  // only getInt64, 18446744073709551615 fits neither, and 2.9 and -2.9 truncate to 2 and -2.
  const GetterCase cases[] = {
      {"missing", "", 0, 0, false},
      {"null", "", 0, 0, false},
      {"zero", "0", 0, 0, false},
      {"neg", "-5", -5, -5, true},
      {"int32max", "2147483647", 2147483647, 2147483647, true},
      {"over32", "2147483648", 0, 2147483648LL, true},
      {"under32", "-2147483649", 0, -2147483649LL, true},
      {"u64max", "18446744073709551615", 0, 0, true},
      {"int64min", "-9223372036854775808", 0, INT64_MIN, true},
      {"real", std::nullopt, 2, 2, true},
      {"negreal", std::nullopt, -2, -2, true},
      {"hugereal", std::nullopt, 0, 0, true},
      {"two63", std::nullopt, 0, 0, true},
      {"almost32", std::nullopt, 2147483647, 2147483647, true},
      {"str", "12", 0, 0, false},
      {"empty", "", 0, 0, false},
      {"t", "true", 1, 1, true},
      {"f", "false", 0, 0, false},
      {"arr", "", 0, 0, false},
      {"obj", "", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    OString key(c.key);
    auto text = json->getString(&key);
    // getString yields an empty string rather than null even for missing keys, so the pointer is
    // asserted before it is dereferenced.
    ASSERT_NE(text, nullptr);
    if (c.text) {
      EXPECT_EQ(text->narrow(), *c.text);
    }
    EXPECT_EQ(json->getInt(&key), c.asInt);
    EXPECT_EQ(json->getInt64(&key), c.asInt64);
    EXPECT_EQ(json->getBool(&key), c.asBool);
  }
}

TEST(OJSonGetters, WrongKindOfCurrentNodeGivesDefaults) {
  auto json = parseText(R"({"list":["a",{"k":"v"},7],"s":"text"})");
  ASSERT_NE(json, nullptr);
  OString list("list"), s("s"), k("k");
  EXPECT_EQ(json->getStringAt(0), nullptr);  // the root is no array
  ASSERT_TRUE(json->selectKey(&list));
  // On an array node, a keyed read gives the empty answers (an empty string, 0, false) rather than
  // failing.
  EXPECT_EQ(str(json->getString(&k)), "");
  EXPECT_EQ(json->getInt(&k), 0);
  EXPECT_FALSE(json->hasKey(&k));
  // getMemberName only answers on an object node.
  EXPECT_EQ(json->getMemberName(0), nullptr);
  EXPECT_EQ(str(json->getStringAt(0)), "a");
  // getStringAt gives text only for a string element. Index 1 (an object), index 2 (a number) and
  // index 3 (past the end) all give null.
  EXPECT_EQ(json->getStringAt(1), nullptr);
  EXPECT_EQ(json->getStringAt(2), nullptr);
  EXPECT_EQ(json->getStringAt(3), nullptr);
  EXPECT_FALSE(json->selectKey(&k));  // member of an array
  ASSERT_TRUE(json->selectParent());
  ASSERT_TRUE(json->selectKey(&s));
  // A string node has size 0, and selectIndex on it fails.
  EXPECT_EQ(json->size(), 0u);
  EXPECT_EQ(str(json->getString(&k)), "");
  EXPECT_FALSE(json->selectIndex(0));
}

TEST(OJSonGetters, MembersInAscendingByteOrder) {
  // The keys' first bytes are 0x62, 0xC3, 0x61 and 0x42. Members must come back sorted by raw byte
  // value: "B" (0x42), "a" (0x61), "b" (0x62), then the key led by 0xC3.
  auto json = parseText("{\"b\":1,\"\xc3\xa9\":2,\"a\":3,\"B\":4}");
  ASSERT_NE(json, nullptr);
  EXPECT_EQ(json->size(), 4u);
  const char* expected[] = {"B", "a", "b", "\xc3\xa9"};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(str(json->getMemberName(i)), expected[i]) << i;
  EXPECT_EQ(json->getMemberName(4), nullptr);
  // The writer emits members in the same byte order as getMemberName.
  std::string text = written(*json);
  size_t posB = text.find("\"B\""), posa = text.find("\"a\""), posb = text.find("\"b\"");
  EXPECT_LT(posB, posa);
  EXPECT_LT(posa, posb);
}

TEST(OJSonGetters, StringBytesPassThroughUnchanged) {
  auto json = OJSon::createObject();
  OString key("name");
  OString value{std::string_view("caf\xc3\xa9")};
  json->setString(&key, &value);
  auto back = json->getString(&key);
  // length() counts bytes, so the two-byte UTF-8 sequence makes the five-character text five
  // bytes, and charAt returns each byte's value.
  ASSERT_EQ(back->length(), 5u);
  EXPECT_EQ(back->charAt(3), 0xC3);
  EXPECT_EQ(back->charAt(4), 0xA9);
  // The writer may escape non-ASCII; the value read back is the same bytes.
  auto reparsed = parseText(written(*json));
  ASSERT_NE(reparsed, nullptr);
  EXPECT_EQ(reparsed->getString(&key)->narrow(), "caf\xc3\xa9");
  auto escaped = parseText(R"({"name":"caf\u00e9"})");
  EXPECT_EQ(escaped->getString(&key)->narrow(), "caf\xc3\xa9");
}

// ---- cursor ----

class OJSonCursor : public ::testing::Test {
 protected:
  void SetUp() override {
    json = parseText(R"({"install":{"paths":[10,"x",null],"none":null},"top":"t"})");
    ASSERT_NE(json, nullptr);
  }
  std::unique_ptr<OJSon> json;
  // The dotted key names two steps for selectKey, but the getters read it as one literal member
  // name. The empty key is a step that stays in place.
  OString install{"install"}, paths{"paths"}, none{"none"}, dotted{"install.paths"}, top{"top"}, empty{""};
};

TEST_F(OJSonCursor, SelectsAndClimbsBack) {
  ASSERT_TRUE(json->selectKey(&install));
  ASSERT_TRUE(json->selectKey(&paths));
  // path() spells the cursor as a dot before each member name and [i] for each element; at the
  // root it is empty.
  EXPECT_EQ(json->path().narrow(), ".install.paths");
  EXPECT_EQ(json->size(), 3u);
  EXPECT_FALSE(json->selectIndex(2));  // a null element
  EXPECT_FALSE(json->selectIndex(3));
  // A failed selectIndex, whether past the end or negative, leaves the cursor and its path as they
  // were.
  EXPECT_FALSE(json->selectIndex(-1));
  EXPECT_EQ(json->path().narrow(), ".install.paths");
  EXPECT_EQ(str(json->getStringAt(1)), "x");
  // Element 0 is the number 10, and getStringAt gives null for it. A keyed getString would have
  // given the digits.
  EXPECT_EQ(json->getStringAt(0), nullptr);
  ASSERT_TRUE(json->selectIndex(1));
  EXPECT_EQ(json->path().narrow(), ".install.paths[1]");
  // Three climbs return from the element to the list, to install, to the root. A fourth climb
  // fails because the root has no parent.
  EXPECT_TRUE(json->selectParent());
  EXPECT_TRUE(json->selectParent());
  EXPECT_TRUE(json->selectParent());
  EXPECT_EQ(json->path().narrow(), "");
  EXPECT_FALSE(json->selectParent());
}

TEST_F(OJSonCursor, NullMemberExistsButCannotBeSelected) {
  ASSERT_TRUE(json->selectKey(&install));
  EXPECT_TRUE(json->hasKey(&none));
  // hasKey and selectKey differ on a null member: the member exists but is no node the cursor can
  // stand on, so the path stays at ".install".
  EXPECT_FALSE(json->selectKey(&none));
  EXPECT_EQ(json->path().narrow(), ".install");
}

TEST_F(OJSonCursor, DottedKeySelectsStepsButReadsLiterally) {
  // The getters find no member literally named "install.paths" in the root.
  EXPECT_EQ(str(json->getString(&dotted)), "");
  EXPECT_FALSE(json->hasKey(&dotted));
  // selectKey takes the same key as two steps and reaches the three-element list.
  ASSERT_TRUE(json->selectKey(&dotted));
  EXPECT_EQ(json->size(), 3u);
  EXPECT_EQ(str(json->getStringAt(1)), "x");
}

// Keys the path syntax would misread: selecting one must neither hang nor land
// on another node, and the cursor stays.
TEST(OJSonCursorKeys, KeysThePathCannotSpellAreRefused) {
  auto json = parseText(R"({"x":{"in":"x"},"a]":{"in":"a]"},"o":{"p[1]":1,"p":[0,{"in":"p1"}]},)"
                        R"("]x":{"in":"]x"},"%x":{"in":"%x"},"x\u0000y":{"in":"zero"},"o.]x":{"in":"o.]x"}})");
  ASSERT_NE(json, nullptr);
  struct Case {
    std::string key;
    const char* lands;  // the member "in" of the node selected; null: refused
  };
  // "o.p[1]" must reach element 1 of the array p, not the member literally named "p[1]".
  // 4294967297 is 2^32 + 1, which would reach index 1 if cut to 32 bits, so it must be refused
  // instead.
  const Case cases[] = {
      {"x", "x"},         {"a]", "a]"},  {"o.p[1]", "p1"}, {"]x", nullptr},      {"%x", nullptr},
      {std::string("x\0y", 3), nullptr}, {"o.]x", nullptr}, {"o.p[]", nullptr}, {"o.p[a]", nullptr},
      {"o.p[1", nullptr}, {"o.p[4294967297]", nullptr},
  };
  OString in("in");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    OString key{std::string_view(c.key)};
    // selectKey succeeds exactly for the keys whose target holds an "in" member naming it.
    ASSERT_EQ(json->selectKey(&key), c.lands != nullptr);
    if (c.lands == nullptr) {
      // A refused key must leave the cursor at the root, not partway along the steps it managed.
      EXPECT_EQ(json->path().narrow(), "");
      continue;
    }
    EXPECT_EQ(str(json->getString(&in)), c.lands);
    // Climbs back to the root after each success, so every case starts from the same place.
    while (json->selectParent()) {
    }
  }
}

TEST_F(OJSonCursor, EmptyKeyStaysAndPairsWithParent) {
  ASSERT_TRUE(json->selectKey(&install));
  // Selecting the empty key succeeds and stays on the install node.
  ASSERT_TRUE(json->selectKey(&empty));
  EXPECT_TRUE(json->hasKey(&paths));
  // One selectParent undoes the empty step, so the cursor ends on ".install" rather than the root.
  ASSERT_TRUE(json->selectParent());
  EXPECT_EQ(json->path().narrow(), ".install");
}

TEST_F(OJSonCursor, ReadsAndWritesDoNotMoveCursor) {
  ASSERT_TRUE(json->selectKey(&install));
  OString k("k"), v("v");
  json->setString(&k, &v);
  json->getString(&k);
  written(*json);
  EXPECT_EQ(json->path().narrow(), ".install");
  EXPECT_EQ(str(json->getString(&k)), "v");
  // Writing only the cursor node leaves out the root's "top" member, even after a write of the
  // whole document.
  EXPECT_EQ(nodeText(*json).find("\"top\""), std::string::npos);
}

// ---- setters and copies ----

TEST(OJSonSetters, TypedValuesRoundTrip) {
  auto json = OJSon::createObject();
  OString u("u"), i("i"), d("d"), b("b"), s("s");
  json->setUInt64(&u, 3000000000ULL);
  json->setInt64(&i, -7000000000LL);
  json->setDouble(&d, -2.5);
  json->setBool(&b, true);
  OString value("v");
  json->setString(&s, &value);
  // 3000000000 is past int32's 2147483647, so getInt gives 0 while getInt64 gives the value back.
  EXPECT_EQ(json->getInt(&u), 0);
  EXPECT_EQ(json->getInt64(&u), 3000000000LL);
  EXPECT_EQ(json->getInt64(&i), -7000000000LL);
  // The real -2.5 truncates toward zero, to -2.
  EXPECT_EQ(json->getInt(&d), -2);
  EXPECT_TRUE(json->getBool(&b));
  // The 64-bit values must survive a round trip through the written text, not only stay in memory.
  auto reparsed = parseText(written(*json));
  ASSERT_NE(reparsed, nullptr);
  EXPECT_EQ(reparsed->getInt64(&u), 3000000000LL);
  EXPECT_EQ(reparsed->getInt64(&i), -7000000000LL);
  EXPECT_EQ(str(reparsed->getString(&s)), "v");
}

TEST(OJSonSetters, SettingReplacesAndAppendingBuildsArrays) {
  auto json = OJSon::createObject();
  OString list("list"), one("one"), two("two"), s("s");
  // The first append makes "list" an array; the second adds to it.
  json->appendString(&list, &one);
  json->appendString(&list, &two);
  ASSERT_TRUE(json->selectKey(&list));
  ASSERT_EQ(json->size(), 2u);
  EXPECT_EQ(str(json->getStringAt(0)), "one");
  EXPECT_EQ(str(json->getStringAt(1)), "two");
  ASSERT_TRUE(json->selectParent());
  json->setString(&s, &one);
  json->setString(&s, &two);
  EXPECT_EQ(str(json->getString(&s)), "two");
  // Setting the same key twice replaces the value, so the object still has two members: list and
  // s.
  EXPECT_EQ(json->size(), 2u);
  // Appending to a string member leaves it as it is.
  json->appendString(&s, &one);
  EXPECT_EQ(str(json->getString(&s)), "two");
  // createArray needs a key. Given the string member s, it replaces the string with an empty
  // array.
  EXPECT_FALSE(json->createArray(nullptr));
  EXPECT_TRUE(json->createArray(&s));
  ASSERT_TRUE(json->selectKey(&s));
  EXPECT_EQ(json->size(), 0u);
}

TEST(OJSonSetters, SettersOnArrayOrScalarNodeChangeNothing) {
  auto json = parseText(R"({"list":[1,2],"n":5})");
  ASSERT_NE(json, nullptr);
  // Setters act only on an object node. With the cursor on an array, none of the calls below may
  // alter the written text.
  std::string before = written(*json);
  OString list("list"), k("k"), v("v");
  ASSERT_TRUE(json->selectKey(&list));
  json->setString(&k, &v);
  json->setInt64(&k, 1);
  json->appendString(&k, &v);
  EXPECT_FALSE(json->createArray(&k));
  auto other = parseText("{}");
  json->putDocument(&k, other.get());
  EXPECT_EQ(written(*json), before);
}

TEST(OJSonSetters, PutNodeAppendsToArraysAndReplacesOtherwise) {
  auto source = parseText(R"({"item":{"id":1},"other":{"id":2}})");
  ASSERT_NE(source, nullptr);
  OString item("item"), other("other"), items("items"), single("single"), id("id");
  auto target = OJSon::createObject();
  target->createArray(&items);
  ASSERT_TRUE(source->selectKey(&item));
  // "items" is an array, so putNode appends the source's cursor node. "single" does not exist yet,
  // so it is set to that node.
  target->putNode(&items, source.get());
  target->putNode(&single, source.get());
  ASSERT_TRUE(source->selectParent());
  ASSERT_TRUE(source->selectKey(&other));
  target->putNode(&items, source.get());
  // After both rounds, items holds two copies and single holds only the second node, {"id":2}, one
  // member.
  target->putNode(&single, source.get());
  ASSERT_TRUE(target->selectKey(&items));
  EXPECT_EQ(target->size(), 2u);
  ASSERT_TRUE(target->selectParent());
  ASSERT_TRUE(target->selectKey(&single));
  EXPECT_EQ(target->getInt(&id), 2);
  EXPECT_EQ(target->size(), 1u);
}

TEST(OJSonSetters, PutDocumentCopiesDeeply) {
  auto source = parseText(R"({"a":{"b":"original"}})");
  ASSERT_NE(source, nullptr);
  OString a("a"), b("b"), copy("copy"), changed("changed");
  auto target = OJSon::createObject();
  // The copy is made when putDocument runs, so changing the source afterwards must not show in the
  // target.
  target->putDocument(&copy, source.get());
  ASSERT_TRUE(source->selectKey(&a));
  source->setString(&b, &changed);
  ASSERT_TRUE(target->selectKey(&copy));
  ASSERT_TRUE(target->selectKey(&a));
  EXPECT_EQ(str(target->getString(&b)), "original");
  // A document put into itself copies its state before the change.
  ASSERT_TRUE(source->selectParent());
  source->putDocument(&copy, source.get());
  ASSERT_TRUE(source->selectKey(&copy));
  ASSERT_TRUE(source->selectKey(&a));
  // The self-copy holds the value the source had when it was put, which already included the
  // change made above.
  EXPECT_EQ(str(source->getString(&b)), "changed");
}

// ---- writing ----

TEST(OJSonWrite, StyledTextExactly) {
  struct Case {
    const char* name;
    std::string input;  // empty: a new document
    std::string expected;
  };
  // The writer indents by three spaces, puts " : " between name and value, keeps short arrays on
  // one line, drops comments and ends with a newline. A new document is null until its first set.
  const Case cases[] = {
      {"new document", "", "null\n"},
      {"short array on one line", R"({"a":[1,2,3]})", "{\n   \"a\" : [ 1, 2, 3 ]\n}\n"},
      {"nested object", R"({"o":{"k":true}})", "{\n   \"o\" : {\n      \"k\" : true\n   }\n}\n"},
      {"empty containers", R"({"a":[],"o":{}})", "{\n   \"a\" : [],\n   \"o\" : {}\n}\n"},
      {"comments are dropped", "{/* c */ \"a\" : 1 // d\n}", "{\n   \"a\" : 1\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty input stands for a new document from createObject rather than for parsing "".
    auto json = c.input.empty() ? OJSon::createObject() : parseText(c.input);
    ASSERT_NE(json, nullptr);
    EXPECT_EQ(written(*json), c.expected);
  }
}

// A byte that starts no well-formed UTF-8 sequence is written as the character
// of the same number, one escape per byte; what follows it is kept.
TEST(OJSonWrite, InvalidUtf8BytesAreEscapedOneByOneAndNothingIsLost) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string escaped;  // the string literal's inside as written
    std::string reread;   // the bytes the written text parses back to
  };
  const Case cases[] = {
      {"truncated at the end", "a\xC3", R"(a\u00c3)", "a\xC3\x83"},
      {"truncated before a quote", "\xC3\"", R"(\u00c3\")", "\xC3\x83\""},
      {"truncated three-byte before ASCII", "\xE2\x82x", R"(\u00e2\u0082x)", "\xC3\xA2\xC2\x82x"},
      {"truncated four-byte before a backslash", "\xF0\x9F\x98\\", R"(\u00f0\u009f\u0098\\)",
       "\xC3\xB0\xC2\x9F\xC2\x98\\"},
      {"lone continuation bytes", "\x80z\xBF", R"(\u0080z\u00bf)", "\xC2\x80z\xC2\xBF"},
      {"overlong two-byte", "\xC0\xAF", R"(\u00c0\u00af)", "\xC3\x80\xC2\xAF"},
      {"overlong three-byte", "\xE0\x80\xAF", R"(\u00e0\u0080\u00af)", "\xC3\xA0\xC2\x80\xC2\xAF"},
      {"surrogate in UTF-8", "\xED\xA0\x80", R"(\u00ed\u00a0\u0080)", "\xC3\xAD\xC2\xA0\xC2\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", R"(\u00f4\u0090\u0080\u0080)",
       "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
      {"never a lead byte", "\xFF", R"(\u00ff)", "\xC3\xBF"},
      {"valid two-byte right after", "\xFF\xC3\xA9", R"(\u00ff\u00e9)", "\xC3\xBF\xC3\xA9"},
      {"valid three-byte right after a lead", "\xC3\xE2\x82\xAC", R"(\u00c3\u20ac)", "\xC3\x83\xE2\x82\xAC"},
      {"valid four-byte stays one pair", "\xF0\x9F\x98\x80", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OString bytes{std::string_view(c.bytes)};
    auto json = OJSon::createObject();
    OString key("k");
    json->setString(&key, &bytes);  // as a value
    json->setString(&bytes, &key);  // as a member name
    std::string text = written(*json);
    // The same byte string is checked as a member name and as a value, so both paths through the
    // writer escape it alike.
    EXPECT_NE(text.find("\"" + c.escaped + "\" : \"k\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"k\" : \"" + c.escaped + "\""), std::string::npos) << text;
    EXPECT_EQ(str(json->getString(&key)), c.bytes);  // the document keeps its bytes
    auto reparsed = parseText(text);
    ASSERT_NE(reparsed, nullptr) << text;
    // The text parses back to the UTF-8 of the escaped numbers, not to the original bytes.
    EXPECT_EQ(str(reparsed->getString(&key)), c.reread);
    OString rereadKey{std::string_view(c.reread)};
    EXPECT_EQ(str(reparsed->getString(&rereadKey)), "k");
    // The reread bytes are well-formed, and writing them must produce exactly the same text again.
    EXPECT_EQ(written(*reparsed), text);
  }
}

TEST(OJSonWrite, MemberNameEndsAtItsZeroByteAndValuesKeepTheirs) {
  // Both member names hold a zero byte; the second also has a byte after it.
  auto json = parseText(R"({"a\u0000b":"x\u0000y","c\u0000\u00ff":1})");
  ASSERT_NE(json, nullptr);
  std::string text = written(*json);
  EXPECT_EQ(text, "{\n   \"a\" : \"x\\u0000y\",\n   \"c\" : 1\n}\n");
  auto reparsed = parseText(text);
  ASSERT_NE(reparsed, nullptr);
  OString a("a");
  EXPECT_EQ(str(reparsed->getString(&a)), std::string("x\0y", 3));
}

TEST(OJSonWrite, SetterTurnsNullRootIntoObject) {
  auto json = OJSon::createObject();
  OString status("status"), success("success");
  json->setString(&status, &success);
  // createObject gives a null root, written as "null\n" above; the first setter turns it into an
  // object.
  EXPECT_EQ(written(*json), "{\n   \"status\" : \"success\"\n}\n");
}

TEST(OJSonWrite, WriteNodeWritesCursorNodeAndNullStreamIsIgnored) {
  auto json = parseText(R"({"o":{"k":1},"z":2})");
  ASSERT_NE(json, nullptr);
  OString o("o");
  ASSERT_TRUE(json->selectKey(&o));
  // writeNode writes the cursor node as a document of its own, indented from the left margin.
  EXPECT_EQ(nodeText(*json), "{\n   \"k\" : 1\n}\n");
  EXPECT_NE(written(*json).find("\"z\""), std::string::npos);
  // Null streams must be ignored by both write calls; the test passes if nothing crashes.
  json->write(nullptr);
  json->writeNode(nullptr);
}

// ---- one-pass view ----

// The view reads a member as the cursor's getters read it: every key of the
// getters' table, present or missing, reads the same both ways.
TEST(OJSonNodeView, ScalarsReadAsTheGettersReadThem) {
  auto json = parseText(R"({
    "null": null, "zero": 0, "neg": -5, "over32": 2147483648, "u64max": 18446744073709551615,
    "int64min": -9223372036854775808, "real": 2.9, "negreal": -2.9, "two63": 9223372036854775808.0,
    "str": "12", "empty": "", "t": true, "f": false, "arr": [1], "obj": {"x": 1}
  })");
  ASSERT_NE(json, nullptr);
  // root() gives a view of the whole tree independent of the cursor; member() and at() on it never
  // move the cursor.
  OJSonNode root = json->root();
  for (const char* key : {"missing", "null", "zero", "neg", "over32", "u64max", "int64min", "real", "negreal",
                          "two63", "str", "empty", "t", "f", "arr", "obj"}) {
    SCOPED_TRACE(key);
    OString name(key);
    OJSonNode node = root.member(key);
    // scalarText must match getString and int64 must match getInt64 for every key, missing and
    // container keys included.
    EXPECT_EQ(node.scalarText(), str(json->getString(&name)));
    EXPECT_EQ(node.int64(), json->getInt64(&name));
  }
}

// What each kind of node answers to every read: a missing node reads as null,
// and a read of the wrong kind gives the read's empty answer.
TEST(OJSonNodeView, EveryReadOnEveryKindOfNode) {
  auto json = parseText(R"({"a":[10,"x",null,{"k":"v"}],"o":{"b":true,"c":{}},"s":"text",
                            "n":null,"i":-7,"u":18446744073709551615,"r":1.5,"z":"a\u0000b"})");
  ASSERT_NE(json, nullptr);
  OJSonNode root = json->root();
  // An empty compact string marks a case whose compactText is not compared, which here is only the
  // root.
  struct Case {
    const char* name;
    OJSonNode node;
    bool isNull, isObject, isArray, isString, isInteger;
    uint32_t size;
    std::string bytes;
    std::string compact;
  };
  // The root has eight members: a, o, s, n, i, u, r and z. Reals and booleans are not integers.
  // bytes() is non-empty only for strings, and the wrong kind of read always gives a null node
  // rather than failing.
  const Case cases[] = {
      {"root", root, false, true, false, false, false, 8, "", ""},
      {"default-made", OJSonNode(), true, false, false, false, false, 0, "", "null"},
      {"missing member", root.member("nothing"), true, false, false, false, false, 0, "", "null"},
      {"explicit null", root.member("n"), true, false, false, false, false, 0, "", "null"},
      {"array", root.member("a"), false, false, true, false, false, 4, "", R"([10,"x",null,{"k":"v"}])"},
      {"object", root.member("o"), false, true, false, false, false, 2, "", R"({"b":true,"c":{}})"},
      {"empty object", root.member("o").member("c"), false, true, false, false, false, 0, "", "{}"},
      {"string", root.member("s"), false, false, false, true, false, 0, "text", R"("text")"},
      {"string holding a zero byte", root.member("z"), false, false, false, true, false, 0,
       std::string("a\0b", 3), R"("a\u0000b")"},
      {"negative integer", root.member("i"), false, false, false, false, true, 0, "", "-7"},
      {"unsigned integer", root.member("u"), false, false, false, false, true, 0, "", "18446744073709551615"},
      {"real", root.member("r"), false, false, false, false, false, 0, "", "1.5"},
      {"boolean", root.member("o").member("b"), false, false, false, false, false, 0, "", "true"},
      {"element", root.member("a").at(1), false, false, false, true, false, 0, "x", R"("x")"},
      {"null element", root.member("a").at(2), true, false, false, false, false, 0, "", "null"},
      {"nested member", root.member("a").at(3).member("k"), false, false, false, true, false, 0, "v", R"("v")"},
      {"index past the end", root.member("a").at(4), true, false, false, false, false, 0, "", "null"},
      {"index of an object", root.member("o").at(0), true, false, false, false, false, 0, "", "null"},
      {"index of a string", root.member("s").at(0), true, false, false, false, false, 0, "", "null"},
      {"member of an array", root.member("a").member("0"), true, false, false, false, false, 0, "", "null"},
      {"member of a string", root.member("s").member("text"), true, false, false, false, false, 0, "", "null"},
      {"member of a missing node", root.member("nothing").member("k"), true, false, false, false, false, 0, "",
       "null"},
      {"element of a missing node", root.member("nothing").at(0), true, false, false, false, false, 0, "", "null"},
      {"name with a dot is one name", root.member("a.0"), true, false, false, false, false, 0, "", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.node.isNull(), c.isNull);
    EXPECT_EQ(c.node.isObject(), c.isObject);
    EXPECT_EQ(c.node.isArray(), c.isArray);
    EXPECT_EQ(c.node.isString(), c.isString);
    EXPECT_EQ(c.node.isInteger(), c.isInteger);
    EXPECT_EQ(c.node.size(), c.size);
    EXPECT_EQ(c.node.bytes(), c.bytes);
    if (!c.compact.empty()) {
      EXPECT_EQ(c.node.compactText(), c.compact);
    }
  }
}

TEST(OJSonNodeView, MembersAreWalkedInNameOrderUntilTheVisitSaysStop) {
  auto json = parseText(R"({"b":1,"a":{"x":[1,2]},"c":"three","\u00e9":null})");
  ASSERT_NE(json, nullptr);
  std::vector<std::string> seen;
  // The visit gets each name and its node in ascending byte order, the same order getMemberName
  // uses.
  json->root().forEachMember([&](std::string_view name, OJSonNode value) {
    seen.push_back(std::string(name) + "=" + value.compactText());
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a={"x":[1,2]})", "b=1", R"(c="three")", "\xc3\xa9=null"}));
  seen.clear();
  json->root().forEachMember([&](std::string_view name, OJSonNode) {
    seen.emplace_back(name);
    // Returning false stops the walk: after "a", the visit of "b" answers false and nothing more
    // is visited.
    return name != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  // Nothing to walk in anything but an object.
  for (OJSonNode node : {json->root().member("a").member("x"), json->root().member("c"), json->root().member("no")}) {
    // Any call here would fail the test, since an array, a string and a missing node have no
    // members to walk.
    node.forEachMember([&](std::string_view, OJSonNode) {
      ADD_FAILURE() << "visited a member of a node that is no object";
      return true;
    });
  }
}

// The view reads the tree as it is now: a value the cursor writes is seen,
// and a member name holding a zero byte is found by its whole name.
TEST(OJSonNodeView, SeesWritesAndWholeNames) {
  auto json = parseText(R"({"list":[{"name":"old"}],"a\u0000b":"whole"})");
  ASSERT_NE(json, nullptr);
  OString list("list"), name("name"), fresh("new");
  ASSERT_TRUE(json->selectKey(&list));
  ASSERT_TRUE(json->selectIndex(0));
  json->setString(&name, &fresh);
  // The view reads the live tree, so the name set through the cursor is seen at once.
  EXPECT_EQ(json->root().member("list").at(0).member("name").bytes(), "new");
  // member() with a string_view matches the whole name, zero byte included, while "a" alone finds
  // nothing.
  EXPECT_EQ(json->root().member(std::string_view("a\0b", 3)).bytes(), "whole");
  EXPECT_TRUE(json->root().member("a").isNull());
}

// ---- reading a large array an element at a time ----

// The split read of a text against the whole parse: the same verdict, the
// kept array's elements visited in order after their count, and the same rest.
void expectSplitAgrees(const std::string& name, const std::string& text) {
  SCOPED_TRACE(name);
  std::unique_ptr<OString> wholeWhy, splitWhy;
  // The whole parse is the reference: parseSplit must give the same refusal text, the same null or
  // not, and the same elements.
  auto whole = OJSon::parseBounded(text, 1 << 20, &wholeWhy);
  // parseSplit is given a working copy because it takes the text through a mutable pointer; the
  // original stays intact for the whole parse above.
  std::string work = text;
  std::vector<std::string> seen;
  std::optional<uint64_t> told;
  // The count callback must run at most once, and before any element; the element callback must
  // bring indices 0, 1, 2 and so on in order.
  OJSonArrayVisitor visitor{[&](uint64_t count) {
                                EXPECT_FALSE(told) << "counted twice";
                                told = count;
                              },
                              [&](uint32_t index, const OJSonNode& element) {
                                EXPECT_TRUE(told);
                                EXPECT_EQ(index, seen.size());
                                seen.push_back(element.compactText());
                              }};
  // Splits out install.paths: each of its elements is visited, and the rest of the text becomes
  // the returned document.
  auto split = OJSon::parseSplit(&work, 1 << 20, &splitWhy, "install", "paths", visitor);
  EXPECT_EQ(str(wholeWhy), str(splitWhy));
  ASSERT_EQ(whole != nullptr, split != nullptr);
  if (!whole) return;
  OJSonNode paths = whole->root().member("install").member("paths");
  std::vector<std::string> elements;
  for (uint32_t i = 0; i < paths.size() && paths.isArray(); ++i) elements.push_back(paths.at(i).compactText());
  EXPECT_EQ(seen, elements);
  // The count is told only when the whole parse found an array there; otherwise no callback may
  // run.
  EXPECT_EQ(told, paths.isArray() ? std::optional<uint64_t>(paths.size()) : std::nullopt);
  if (paths.isArray()) {
    OString install("install"), list("paths");
    ASSERT_TRUE(whole->selectKey(&install));
    // The split document holds install.paths as an empty array, so the reference is given one too
    // before their texts are compared.
    whole->createArray(&list);
  }
  EXPECT_EQ(written(*split), written(*whole));
}

// Builds depth arrays around a single 1: deep(2) is "[[1]]".
std::string deep(int depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// Where the array's boundaries are found in the text and the parts read alone,
// every text is taken, refused or read exactly as the whole parse takes it.
TEST(OJSonSplit, AgreesWithTheWholeParse) {
  // The cases cover look-alike text inside strings and comments, escaped names, later members that
  // replace earlier ones, malformed lists, zero bytes and a byte order mark. With the root,
  // install and paths containers around them, deep(996) is the deepest element the whole parse
  // takes and deep(997) is one too deep.
  const std::pair<const char*, std::string> cases[] = {
      {"a manifest", R"({"install":{"paths":[{"path":"a","size":1},{"path":"b"}],"execute":{}},"attributes":{}})"},
      {"elements of every kind", R"({"install":{"paths":[1,"s",null,true,-2.5e3,[],{},[[1,[2]],{"a":[{"b":[]}]}]]}})"},
      {"the list's text inside a string", R"({"note":"\"install\":{\"paths\":[9,9]}","install":{"paths":[1]}})"},
      {"escaped quotes and backslashes before it", R"({"a":"x\"","b":"\\","c":"\\\"]","install":{"paths":[1,2]}})"},
      {"brackets and commas inside strings", R"({"install":{"paths":["],[","{\"}",",,"]}})"},
      {"escaped member names", R"({"inst\u0061ll":{"p\u0061ths":[1,2]}})"},
      {"a name with a zero escape", R"({"install":{"pa\u0000ths":[1],"paths":[2]}})"},
      {"a later list replaces the first", R"({"install":{"paths":[1,2],"paths":[3]}})"},
      {"a later install replaces the first", R"({"install":{"paths":[1]},"install":{"paths":[4,5]}})"},
      {"a later install without a list", R"({"install":{"paths":[1]},"install":{"x":1}})"},
      {"a later list that is no array", R"({"install":{"paths":[1],"paths":{"a":[2]}}})"},
      {"a later install that is no object", R"({"install":{"paths":[1]},"install":[{"paths":[2]}]})"},
      {"a bad element in a replaced list", R"({"install":{"paths":[1,x],"paths":[3]}})"},
      {"the list deeper down", R"({"a":{"install":{"paths":[1]}},"install":{"b":{"paths":[2]}}})"},
      {"the root an array", R"([{"install":{"paths":[1]}}])"},
      {"blanks only", "{\"install\":{\"paths\":[ \n\t\r ]}}"},
      {"a comment alone", R"({"install":{"paths":[/* c */]}})"},
      {"comments around elements", "{\"install\":{\"paths\":[ /*a,]*/ 1 // b,]\n, /* \"c */ 2 /**/]}}"},
      {"a line comment ended by CR", "{\"install\":{\"paths\":[1 // c\r,2]}}"},
      {"a comment between name and list", "{\"install\" /*x*/ : {\"paths\"//y\n:[1]}}"},
      {"a comment that never ends in the list", R"({"install":{"paths":[1 /* x/]}})"},
      {"a comment that never ends after the list", R"({"install":{"paths":[1]} /* x/)"},
      {"a slash alone", R"({"install":{"paths":[1 / 2]}})"},
      {"a trailing comma", R"({"install":{"paths":[1,]}})"},
      {"a leading comma", R"({"install":{"paths":[,1]}})"},
      {"two commas", R"({"install":{"paths":[1,,2]}})"},
      {"two values without a comma", R"({"install":{"paths":[1 2]}})"},
      {"mismatched brackets", R"({"install":{"paths":[{"a":[1}]]}})"},
      {"mismatched brackets balanced", R"({"install":{"paths":[{]}]}})"},
      {"an element left open", R"({"install":{"paths":[{"a":1]}})"},
      {"the list never ends", R"({"install":{"paths":[1,2)"},
      {"a string never ends in the list", R"({"install":{"paths":[1,"2]}})"},
      {"the root never ends", R"({"install":{"paths":[1,2]})"},
      {"garbage after the root", R"({"install":{"paths":[1]}} ]]]["x)"},
      {"garbage before the list", R"({"install":{x"paths":[1]}})"},
      {"no colon before the list", R"({"install":{"paths" [1]}})"},
      {"a member after the list without a comma", R"({"install":{"paths":[1] "a":2}})"},
      {"a trailing comma after the list", R"({"install":{"paths":[1],}})"},
      {"single quotes", R"({"install":{'paths':[1]}})"},
      {"a byte order mark first", "\xEF\xBB\xBF{\"install\":{\"paths\":[1]}}"},
      {"a byte order mark in an element", "{\"install\":{\"paths\":[\xEF\xBB\xBF 1]}}"},
      {"zero bytes", std::string("{\"install\":{\"pa\0ths\":[1,\0 2]}}", 29)},
      {"a bad escape in a name", R"({"install":{"pa\qths":[1]}})"},
      {"a bad escape in an element", R"({"install":{"paths":["\q"]}})"},
      {"an element as deep as allowed", "{\"install\":{\"paths\":[" + deep(996) + "]}}"},
      {"an element one too deep", "{\"install\":{\"paths\":[" + deep(997) + "]}}"},
      {"an element far too deep", "{\"install\":{\"paths\":[" + deep(1200) + "]}}"},
      {"empty", ""},
  };
  // Every case only has to agree with the whole parse, whether that parse accepts or refuses it.
  for (const auto& [name, text] : cases) expectSplitAgrees(name, text);
}

// The bounds are the whole parse's: counted on the whole text.
TEST(OJSonSplit, BoundsAreThoseOfTheWholeText) {
  std::string zeros = "{\"install\":{\"paths\":[0";
  while (zeros.size() < 3 * 1024 * 1024) zeros += ",0";
  // The dense list is refused for its cost in the whole text, even though the list alone is what
  // parseSplit separates out.
  expectSplitAgrees("dense numbers", zeros + "]}}");
  std::string work = "{\"install\":{\"paths\":[\"" + std::string(5000, 'x') + "\"]}}";
  std::unique_ptr<OString> refusal;
  bool visited = false;
  OJSonArrayVisitor visitor{[&](uint64_t) { visited = true; }, [&](uint32_t, const OJSonNode&) { visited = true; }};
  // At 5027 bytes against 4096, the text is refused before any part of it is read as JSON.
  EXPECT_EQ(OJSon::parseSplit(&work, 4096, &refusal, "install", "paths", visitor), nullptr);
  EXPECT_EQ(str(refusal), "more than the 4096 bytes allowed");
  // A refused text must reach neither callback, so the visitor never sees part of an input that
  // was rejected.
  EXPECT_FALSE(visited);
}

}  // namespace

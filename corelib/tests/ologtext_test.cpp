#include "corelib/ologtext.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string narrow(const OString& text) { return text.narrow(); }

// A URL's secrets: its user info, its query and its fragment.
TEST(OLogTextTest, UrlsLoseUserInfoQueryAndFragment) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://host/m.json", "https://host/m.json"},
      {"https://host/m.json?token=abc&x=1", "https://host/m.json?[redacted]"},
      {"https://host/m.json#token=abc", "https://host/m.json#[redacted]"},
      {"https://host/m.json?a=1#token=abc", "https://host/m.json?[redacted]"},
      {"https://user:secret@host/m.json", "https://[redacted]@host/m.json"},
      {"https://user:secret@host:8080?t=1", "https://[redacted]@host:8080?[redacted]"},
      {"ftp://a@b@host/", "ftp://[redacted]@host/"},
      {"https://host/path@with-at", "https://host/path@with-at"},
      {"/play?token=abc", "/play?[redacted]"},
      {"/play#frag", "/play#[redacted]"},
      // What went through once stays as it is.
      {"https://[redacted]@host/m.json?[redacted]", "https://[redacted]@host/m.json?[redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(narrow(OLogText::url(std::string_view(c.url))), c.shown) << c.url;
}

// URLs inside free text (a JSON body, a reply, a message) lose the same
// parts, up to where the URL ends; the text around them stays.
TEST(OLogTextTest, UrlsInsideTextAreRedactedWhereverTheyStand) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {R"({"game_code":"g","url":"https://h/m.json?token=S3cret"})", R"({"game_code":"g","url":"https://h/m.json?[redacted]"})"},
      {R"({"url":"https:\/\/u:pw@h\/m.json?token=S3cret","x":1})", R"({"url":"https:\/\/[redacted]@h\/m.json?[redacted]","x":1})"},
      {R"({"url":"https://h/m.json?a=\"S3cret\""})", R"({"url":"https://h/m.json?[redacted]"})"},
      {"fetching http://h/a?x=1 and https://h/b#y from [http://u@h/c]", "fetching http://h/a?[redacted] and https://h/b#[redacted] from [http://[redacted]@h/c]"},
      {"Downloading [https://h/m?[redacted]] failed", "Downloading [https://h/m?[redacted]] failed"},
      {"Downloading [https://h/m?[redacted]token=S3cret] failed", "Downloading [https://h/m?[redacted] failed"},
      {"no url here: a?b#c", "no url here: a?b#c"},
      // Without a scheme: a word that starts with '/' (or JSON's "\/"), and "//host".
      {"://h/x?y", "://h/x?[redacted]"},
      {"Read Line: Location: /path?token=S3cret", "Read Line: Location: /path?[redacted]"},
      {R"({"url":"\/play\/g?token=S3cret","x":"/a#S3cret"})", R"({"url":"\/play\/g?[redacted]","x":"/a#[redacted]"})"},
      {"Referer: //u:pw@h/x?t=S3cret", "Referer: //[redacted]@h/x?[redacted]"},
      {"What? see [/a/b] and 3/4?", "What? see [/a/b] and 3/4?"},
      {"copied /tmp/a?b c to x/y?z", "copied /tmp/a?[redacted] c to x/y?z"},
      {"http://h/x?tab\tafter", "http://h/x?[redacted]\tafter"},
  };
  for (const Case& c : cases) EXPECT_EQ(narrow(OLogText::redactUrls(OString(c.text))), c.shown) << c.text;
}

// Header values that hold a URL show it as a URL is shown, relative or not;
// secret ones show nothing.
TEST(OLogTextTest, HeaderLinesShowUrlsWithoutTheirSecrets) {
  struct Case {
    const char* line;
    const char* shown;
  } cases[] = {
      {"Location: page?token=S3cret", "Location: page?[redacted]"},
      {"location:   /p#S3cret", "location: /p#[redacted]"},
      {"Content-Location: https://u:pw@h/a?S3cret", "Content-Location: https://[redacted]@h/a?[redacted]"},
      {"Referer: https://h/x", "Referer: https://h/x"},
      {"X-Other: a?b", "X-Other: a?b"},
      {"X-Api-Key: S3cret", "X-Api-Key: [redacted]"},
      {"Cookie: a=S3cret", "Cookie: [redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(narrow(OLogText::headerLine(OString(c.line))), c.shown) << c.line;
}

TEST(OLogTextTest, ClipKeepsItsBoundAndNamesTheWholeLength) {
  EXPECT_EQ(narrow(OLogText::clip(OString(std::string_view(std::string(1024, 'a'))))), std::string(1024, 'a'));
  EXPECT_EQ(narrow(OLogText::clip(OString(std::string_view(std::string(1025, 'a'))))),
            std::string(1024, 'a') + "... [1025 bytes]");
  EXPECT_EQ(narrow(OLogText::clip(OString("abcdef"), 3)), "abc... [6 bytes]");
}

TEST(OLogTextTest, ControlCharactersAreEscaped) {
  struct Case {
    std::u16string text;
    const char* shown;
  } cases[] = {
      {u"plain text", "plain text"},
      {u"a\nb", "a\\nb"},
      {u"a\r\nb", "a\\r\\nb"},
      {u"a\tb", "a\\tb"},
      {u"bell\a esc\x1b del\x7f nul", "bell\\x07 esc\\x1B del\\x7F nul"},
      {std::u16string(u"nul") + char16_t(0) + u"end", "nul\\x00end"},
      {u"\u010A wide", "\\u010A wide"},  // its low byte, the one written, is a line feed
      {u"caf\u00e9 \u263A", "caf\xe9 :"},  // 8-bit text and units past 8 bits whose low byte is printable stay
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrow(OLogText::escapeControls(OString(c.text.data(), c.text.size()))), c.shown) << c.shown;
  }
}

}  // namespace

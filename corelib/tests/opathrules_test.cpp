#include "corelib/opathrules.h"

#include <gtest/gtest.h>

namespace {

TEST(OPathRulesTest, Components) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {{"game-1_2.3", true}, {"", false},    {".", false},     {"..", false}, {"...", true},
               {"a/b", false},       {"a\\b", false}, {"a b", false},   {"\xC3\xA9", false}, {"C:", false}};
  for (const Case& c : cases) {
    OString name(c.name);
    EXPECT_EQ(OPathRules::isSafeComponent(&name), c.safe) << c.name;
  }
  EXPECT_FALSE(OPathRules::isSafeComponent(nullptr));
}

TEST(OPathRulesTest, RelativePaths) {
  struct Case {
    const char* path;
    const char* normalised;  // null: refused
  } cases[] = {
      {"bin\\game.exe", "bin/game.exe"}, {"a/b/c", "a/b/c"},  {"/etc/passwd", nullptr}, {"\\abs", nullptr},
      {"a/../b", nullptr},               {"..\\x", nullptr},  {"a//b", nullptr},        {"a/", nullptr},
      {"./a", nullptr},                  {"C:\\x", nullptr},  {"", nullptr},            {"a\nb", nullptr},
  };
  for (const Case& c : cases) {
    OString path(c.path);
    auto out = OPathRules::normaliseRelativePath(&path);
    if (c.normalised == nullptr) {
      EXPECT_FALSE(out) << c.path;
    } else {
      ASSERT_TRUE(out) << c.path;
      EXPECT_EQ(out->narrow(), c.normalised);
    }
  }
}

}  // namespace

#include "corelib/ocommandline.h"

#include <gtest/gtest.h>

#include <vector>

#include "corelib/optrarray.h"

namespace {

std::string pairs(const OCommandLine& c) {
  std::string out;
  for (size_t i = 0; i < c.count(); ++i) out += c.get(i)->key.narrow() + "=" + c.get(i)->value.narrow() + ";";
  return out;
}

TEST(OCommandLineTest, ParseTable) {
  struct Case {
    const char* line;
    const char* pairs;
  } cases[] = {
      {"-service.run=true", "service.run=true;"},
      {"-service.install", ""},
      {"-service.install=", ""},
      {"service.install=true", ""},
      {"--a=b", "-a=b;"},
      {"-url=a=b", "url=a=b;"},
      {"-name=\"x y\"", "name=x y;"},
      {"-n='x'", "n=x;"},
      {"-n=\"x'", "n=\"x';"},
      {"-n=\"\"", ""},
      {"-n=\"", ""},
      {"-=x", ""},
      {"-a=1  -a=2", "a=1;a=2;"},
      {"C:/prog.exe /Service.Run=1", "Service.Run=1;"},
      {"", ""},
  };
  for (const Case& c : cases) {
    OCommandLine cl;
    OString line(c.line);
    EXPECT_TRUE(cl.parse(&line));
    EXPECT_EQ(pairs(cl), c.pairs) << c.line;
  }
  OCommandLine cl;
  EXPECT_FALSE(cl.parse(static_cast<const OString*>(nullptr)));
}

TEST(OCommandLineTest, FindIgnoresCaseAndReturnsFirst) {
  OCommandLine cl;
  OString line("/Service.Run=1 -a=1 -a=2");
  cl.parse(&line);
  OString key("service.run"), a("A"), missing("b"), empty;
  ASSERT_NE(cl.find(&key), nullptr);
  EXPECT_EQ(cl.find(&a)->value.narrow(), "1");
  EXPECT_EQ(cl.find(&missing), nullptr);
  EXPECT_EQ(cl.find(&empty), nullptr);
  cl.clear();
  EXPECT_EQ(cl.find(&key), nullptr);
}

TEST(OCommandLineTest, ArgvElementsAreWholeTokens) {
  const char* argv[] = {"Tovhost.exe", "-channel.register=my channel", "plain", "-x=\"q\""};
  OCommandLine cl;
  cl.parse(4, argv);
  EXPECT_EQ(pairs(cl), "channel.register=my channel;x=q;");
}

TEST(OCommandLineTest, FirstElementThatIsNoKnownSwitch) {
  static constexpr OString kRun{u"service.run"}, kRegister{u"channel.register"};
  struct Case {
    std::vector<const char*> arguments;
    const char* unknown;
  } cases[] = {
      {{}, nullptr},
      {{"-service.run=true", "/Channel.Register=a b"}, nullptr},
      {{"--help"}, "--help"},
      {{"-service.run=true", "-service.run"}, "-service.run"},  // no '=': no switch
      {{"-service.run="}, "-service.run="},                     // no value
      {{"-service.runx=1", "-service.run=1"}, "-service.runx=1"},
      {{"-service.run=1", "plain"}, "plain"},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"Tovhost.exe"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const char* found = OCommandLine::firstUnknown(static_cast<int>(argv.size()), argv.data(), {&kRun, &kRegister});
    EXPECT_STREQ(found, c.unknown) << (c.arguments.empty() ? "(none)" : c.arguments[0]);
  }
}

TEST(OPtrArrayTest, SlotsAndReuse) {
  int a, b, c, d;
  OPtrArray arr;
  EXPECT_EQ(arr.add(&a, false), 0u);
  EXPECT_EQ(arr.add(&b, false), 1u);
  EXPECT_EQ(arr.add(&c, false), 2u);
  arr.clearItem(&b);
  EXPECT_EQ(arr.count(), 3u);
  EXPECT_EQ(arr.get(1), nullptr);
  EXPECT_EQ(arr.add(&d, true), 1u);
  EXPECT_EQ(arr.count(), 3u);
  EXPECT_EQ(arr.add(&b, false), 3u);
  EXPECT_EQ(arr.add(&b, true), 4u);  // no null slot: appended
  EXPECT_EQ(arr.get(5), nullptr);
  arr.clearItem(&b);  // only the lower slot
  EXPECT_EQ(arr.get(3), nullptr);
  EXPECT_EQ(arr.get(4), &b);
}

TEST(OPtrArrayTest, MoveToFront) {
  int a, b, c;
  OPtrArray arr;
  arr.add(&a, false);
  arr.add(&b, false);
  arr.add(&c, false);
  arr.moveToFront(&c);
  EXPECT_EQ(arr.get(0), &c);
  EXPECT_EQ(arr.get(1), &a);
  EXPECT_EQ(arr.get(2), &b);
  OPtrArray holes;
  holes.add(nullptr, false);
  holes.add(&b, false);
  holes.add(&c, false);
  holes.moveToFront(&c);
  EXPECT_EQ(holes.get(0), &c);
  EXPECT_EQ(holes.get(1), &b);
  EXPECT_EQ(holes.get(2), nullptr);
}

}  // namespace

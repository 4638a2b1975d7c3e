#include "platformlib/owindow.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platformlib/oprocess.h"
#include "platformtest.h"
#include "tovtestroot.h"

// Last: Xlib's macros (None, Bool, ...) would clash with the headers above.
#include <X11/Xlib.h>

namespace {

using platformtest::ScopedEnv;
using platformtest::waitUntil;

// Runs only where an X display is reachable (for example under Xvfb).
class OWindowTest : public ::testing::Test {
 protected:
  TovTestRoot root;
  ScopedEnv user{"TOV_INTERACTIVE_USER", ""};
  // Held for the whole suite: a server that saw its last client go resets and
  // refuses connections for a moment.
  static Display* display;

  static void SetUpTestSuite() { display = XOpenDisplay(nullptr); }
  static void TearDownTestSuite() {
    if (display) XCloseDisplay(display);
    display = nullptr;
  }
  void SetUp() override {
    if (display == nullptr) GTEST_SKIP() << "no X display";
  }

  // Starts the child with a window; returns it and the window id it reports.
  std::unique_ptr<OProcess> showWindow(const std::string& mode, unsigned long* id) {
    std::string ready = root.file("ready-" + mode);
    OString exe(TOV_TEST_CHILD);
    OStringArray args;
    for (const std::string& a : {std::string("window"), ready, mode}) args.push_back(std::make_unique<OString>(a));
    auto process = OProcess::executeWithCreateProcess(&exe, &args, nullptr);
    EXPECT_TRUE(waitUntil([&] { return platformtest::exists(ready); }));
    *id = std::stoul(platformtest::readFile(ready));
    return process;
  }
};

Display* OWindowTest::display = nullptr;

TEST_F(OWindowTest, FindsTheProcessWindowAndBringsItToTheFront) {
  unsigned long id = 0;
  auto process = showWindow("mapped", &id);
  auto window = process->findWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->id(), id);
  EXPECT_FALSE(window->isIconic());
  EXPECT_TRUE(window->setForeground());
  EXPECT_TRUE(waitUntil([&] {
    Window focus;
    int revert;
    XGetInputFocus(display, &focus, &revert);
    return focus == id;
  }));
  process->terminate();
}

TEST_F(OWindowTest, RestoresAMinimisedWindow) {
  unsigned long id = 0;
  auto process = showWindow("unmapped", &id);
  auto window = process->findWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isIconic());
  EXPECT_TRUE(window->restore());
  EXPECT_TRUE(waitUntil([&] { return !window->isIconic(); }));
  process->terminate();
}

TEST_F(OWindowTest, AProcessWithoutWindowsHasNone) {
  OString exe(TOV_TEST_CHILD);
  OStringArray args;
  args.push_back(std::make_unique<OString>("sleep"));
  auto process = OProcess::executeWithCreateProcess(&exe, &args, nullptr);
  EXPECT_EQ(process->findWindow(), nullptr);
  process->terminate();
}

}  // namespace

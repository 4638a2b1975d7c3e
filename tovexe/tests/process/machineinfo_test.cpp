// The user id that keys the user's games: the interactive user's, the
// service's own account's only when nobody is logged on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platformlib/ouseraccount.h"
#include "platformlib/tests/platformtest.h"
#include "platformlib/tests/tovtestroot.h"
#include "tovexe/src/process/machineinfo.h"

namespace {

// A look-up of the user that finds no descriptor free waits for one and then
// gives the user's id, never the service's own; one that finds none within
// its wait gives nothing, with the cause.
TEST(UserIdTest, ALookUpWithoutADescriptorIsWaitedOutNeverTheServiceAccount) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers need descriptors this test takes away";
#endif
  auto nobody = OUserAccount::fromName("nobody");
  if (geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root (the service's account here) and the account nobody";
  TovTestRoot root;
  platformtest::ScopedEnv user("TOV_INTERACTIVE_USER", "nobody");
  const std::string own = OUserAccount::userIdFor(nobody->uid)->narrow();
  std::unique_ptr<OString> id;
  OStatus failure;
  {
    platformtest::DescriptorsTaken taken;
    ASSERT_TRUE(taken.full());
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      taken.giveBack(8);
    });
    id = Tovhost::getUserId(&failure);
    closer.join();
  }
  ASSERT_NE(id, nullptr) << failure.message();
  EXPECT_EQ(id->narrow(), own);
  EXPECT_TRUE(failure.ok());

  // Nobody logged on: the service's own account, and no failure.
  platformtest::ScopedEnv nobodyAtAll("TOV_INTERACTIVE_USER", "");
  id = Tovhost::getUserId(&failure);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->narrow(), "S-1-5-18");
  EXPECT_TRUE(failure.ok());
}

}  // namespace

/*
 * Tests that deriving a context leaves its parent unchanged, that Done reports a stop or a passed
 * deadline, and that SleepOrStop tells a stop from a time-out.
 */
#include "vask/ctx/context.h"

#include <thread>

#include <gtest/gtest.h>

#include "vask/ctx/sleep.h"

namespace vask::ctx {
namespace {

TEST(ContextTest, ValuesShadowAndParentsStayUnchanged) {
  Context root = Background().WithValue("a", 1);
  Context child = root.WithValue("a", std::string("two")).WithValue("b", true);

  ASSERT_NE(root.Get<int>("a"), nullptr);
  EXPECT_EQ(*root.Get<int>("a"), 1);
  EXPECT_EQ(root.Value("b"), nullptr);
  // Get looks no further than the nearest node for the key, so a type mismatch there gives null,
  // not the parent's 1.
  EXPECT_EQ(child.Get<int>("a"), nullptr);  // shadowed by a text
  ASSERT_NE(child.Get<std::string>("a"), nullptr);
  EXPECT_EQ(*child.Get<std::string>("a"), "two");
  EXPECT_TRUE(*child.Get<bool>("b"));
}

TEST(ContextTest, DoneFollowsStopTokenAndDeadline) {
  std::stop_source source;
  Context c = Background().WithStopToken(source.get_token());
  EXPECT_FALSE(c.Done());
  source.request_stop();
  EXPECT_TRUE(c.Done());

  Context late = Background().WithTimeout(std::chrono::hours(1));
  // A second ago is earlier than the inherited hour ahead, so it wins.
  Context early = late.WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(late.Done());
  EXPECT_TRUE(early.Done());
  // A later deadline never extends an earlier one.
  EXPECT_TRUE(early.WithTimeout(std::chrono::hours(2)).Done());
}

TEST(SleepOrStopTest, AStopCutsTheSleepShortAndSaysSo) {
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_TRUE(SleepOrStop(stopped.get_token(), std::chrono::hours(1)));

  std::stop_source later;
  // The stop may land before or during the wait; the thread is joined before `later` is destroyed.
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_TRUE(SleepOrStop(later.get_token(), std::chrono::hours(1)));

  EXPECT_FALSE(SleepOrStop(std::stop_source().get_token(), std::chrono::milliseconds(1)));
  // A default token has no stop state, so only the time-out can end this wait.
  EXPECT_FALSE(SleepOrStop(std::stop_token(), std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace vask::ctx

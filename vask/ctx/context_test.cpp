#include "vask/ctx/context.h"

#include <gtest/gtest.h>

namespace vask::ctx {
namespace {

TEST(ContextTest, ValuesShadowAndParentsStayUnchanged) {
  Context root = Background().WithValue("a", 1);
  Context child = root.WithValue("a", std::string("two")).WithValue("b", true);

  ASSERT_NE(root.Get<int>("a"), nullptr);
  EXPECT_EQ(*root.Get<int>("a"), 1);
  EXPECT_EQ(root.Value("b"), nullptr);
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
  Context early = late.WithDeadline(Context::Clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(late.Done());
  EXPECT_TRUE(early.Done());
  // A later deadline never extends an earlier one.
  EXPECT_TRUE(early.WithTimeout(std::chrono::hours(2)).Done());
}

}  // namespace
}  // namespace vask::ctx

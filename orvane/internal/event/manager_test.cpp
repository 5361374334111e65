/*
 * Follows subjects from their first subscription through updates to the loss of their subscriber,
 * for a known event name and for an unlisted one.
 */
#include "orvane/internal/event/manager.h"

#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace orvane::event {
namespace {

using nlohmann::json;
namespace subscriber = vask::observer::subscriber;

TEST(EventManagerTest, SubjectsAreMadeBySubscribeAndKept) {
  Manager m;
  EXPECT_EQ(m.Subject("userChanged"), nullptr);  // an event of this name would be dropped
  std::vector<json> seen;
  // The cast throws for any other type, so the test also shows that bodies arrive as plain JSON.
  auto s = subscriber::New([&](const std::any& v) { seen.push_back(std::any_cast<json>(v)); });
  m.Subscribe("userChanged", s);
  auto subject = m.Subject("userChanged");
  ASSERT_NE(subject, nullptr);
  auto start = subject->GetAs<UserChangedEventBody>();
  EXPECT_EQ(start.action, "");
  EXPECT_TRUE(start.user.IsNull());

  json body = {{"action", "add"}, {"user", {{"id", "u1"}}}};
  subject->Update(body);
  subject->Update(body);  // the same body again changes nothing
  subject->Update(json{{"action", "delete"}});
  // Three updates reach the subscriber twice, because the repeated body is skipped.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], body);

  m.Unsubscribe("userChanged", s);
  m.Unsubscribe("nobody", s);
  subject->Update(json{{"action", "update"}});
  EXPECT_EQ(seen.size(), 2u);
  // The same pointer as before: losing its last subscriber did not replace the subject.
  EXPECT_EQ(m.Subject("userChanged"), subject);
}

TEST(EventManagerTest, OtherNamesStartEmptyAndShareOneSubject) {
  Manager m;
  int a = 0, b = 0;
  m.Subscribe("appEvent", subscriber::New([&](const std::any&) { ++a; }));
  m.Subscribe("appEvent", subscriber::New([&](const std::any&) { ++b; }));
  auto subject = m.Subject("appEvent");
  ASSERT_NE(subject, nullptr);
  // A name without a listed type starts with no value at all.
  EXPECT_FALSE(subject->Get().has_value());
  subject->Update(json{{"x", 1}});
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

}  // namespace
}  // namespace orvane::event

/*
 * Checks that a plain subscriber hands the value to its callback, keeps one version 4 id, and
 * accepts a null callback.
 */
#include "vask/observer/subscriber/subscriber.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vask::observer::subscriber {
namespace {

TEST(ObserverSubscriberTest, InvokePassesTheValueAndIdsAreRandomV4) {
  std::string got;
  auto s = New([&](const std::any& v) { got = std::any_cast<std::string>(v); });
  s->Invoke(std::string("pool.added"));
  EXPECT_EQ(got, "pool.added");
  EXPECT_EQ(s->ID().version(), boost::uuids::uuid::version_random_number_based);
  EXPECT_EQ(s->ID(), s->ID());

  // A set drops duplicates, so a size of 100 means that no two ids were equal.
  std::set<boost::uuids::uuid> ids;
  for (int i = 0; i < 100; ++i) ids.insert(New(nullptr)->ID());
  EXPECT_EQ(ids.size(), 100u);
}

TEST(ObserverSubscriberTest, EmptyCallbackIsHarmless) {
  New(nullptr)->Invoke(1);
}

}  // namespace
}  // namespace vask::observer::subscriber

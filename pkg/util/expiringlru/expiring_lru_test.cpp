#include "pkg/util/expiringlru/expiring_lru.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sundrel::expiringlru {
namespace {

using namespace std::chrono_literals;

TEST(ExpiringLRU, RemoveAndClearHandBackOrDropValues) {
  auto now = std::chrono::steady_clock::time_point{};
  ExpiringLRU<std::string, std::shared_ptr<int>> cache(2, 10s, [&] { return now; });
  auto one = std::make_shared<int>(1);
  std::weak_ptr<int> watch = one;
  cache.Add("one", one);
  one.reset();
  // An entry's value lives on with whoever holds a copy past its removal.
  std::shared_ptr<int> held = *cache.Get("one");
  EXPECT_EQ(*cache.Remove("one").value(), 1);
  EXPECT_FALSE(cache.Remove("one"));
  EXPECT_FALSE(cache.Get("one"));
  EXPECT_FALSE(watch.expired());
  held.reset();
  EXPECT_TRUE(watch.expired());

  cache.Add("a", std::make_shared<int>(2));
  cache.Add("b", std::make_shared<int>(3));
  now += 5s;
  cache.Add("c", std::make_shared<int>(4));  // evicts a
  now += 6s;
  EXPECT_EQ(cache.RemoveExpired(), 1u);  // b went, c is fresh
  EXPECT_EQ(cache.Size(), 1u);
  now += 5s;
  EXPECT_TRUE(cache.Remove("c"));  // expired values are still handed back
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_FALSE(cache.Get("b"));
}

TEST(ExpiringLRU, AddTellsOfEvictionAndRemoveIfMatchesKeysAndValues) {
  auto now = std::chrono::steady_clock::time_point{};
  ExpiringLRU<std::string, int> cache(2, 10s, [&] { return now; });
  EXPECT_FALSE(cache.Add("a", 1));
  EXPECT_FALSE(cache.Add("b", 2));
  EXPECT_FALSE(cache.Add("a", 3));  // a replacement evicts nothing
  EXPECT_TRUE(cache.Add("c", 4));   // b, the least recently used, goes
  EXPECT_FALSE(cache.Get("b"));
  now += 11s;  // expired entries are matched too
  EXPECT_EQ(cache.RemoveIf([](const std::string& key, int value) { return key == "a" || value == 4; }), 2u);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(ExpiringLRU, TakeHandsOutAFreshValueOnceAndDropsAnExpiredOne) {
  auto now = std::chrono::steady_clock::time_point{};
  ExpiringLRU<std::string, int> cache(4, 10s, [&] { return now; });
  cache.Add("a", 1);
  cache.Add("b", 2);
  EXPECT_EQ(cache.Take("a"), 1);
  EXPECT_FALSE(cache.Take("a"));  // taken once
  now += 10s;                     // b's life ends at exactly ten seconds
  EXPECT_FALSE(cache.Take("b"));
  EXPECT_EQ(cache.Size(), 0u);    // taken out all the same
}

}  // namespace
}  // namespace sundrel::expiringlru

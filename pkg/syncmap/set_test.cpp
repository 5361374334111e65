/*
 * Checks the shared set first from one thread, for its plain set behaviour, and then from several
 * threads at once, where the final contents show whether an update was lost.
 */
#include "pkg/syncmap/set.h"

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sundrel::syncmap {
namespace {

TEST(SyncSetTest, AddRemoveContainsAndItems) {
  auto s = NewSet<std::string>();
  EXPECT_EQ(s.Len(), 0u);
  s.Add("pool-1");
  s.Add("pool-2");
  s.Add("pool-1");
  EXPECT_EQ(s.Len(), 2u);
  EXPECT_TRUE(s.Contains("pool-1"));
  EXPECT_FALSE(s.Contains("pool-3"));
  auto items = s.Items();
  // Items() promises no order, so the copy is sorted before the comparison.
  std::sort(items.begin(), items.end());
  EXPECT_EQ(items, (std::vector<std::string>{"pool-1", "pool-2"}));

  s.Remove("pool-1");
  s.Remove("absent");
  EXPECT_FALSE(s.Contains("pool-1"));
  EXPECT_EQ(s.Len(), 1u);
  s.Clear();
  EXPECT_EQ(s.Len(), 0u);
  EXPECT_TRUE(s.Items().empty());
  s.Add("again");
  EXPECT_TRUE(s.Contains("again"));
}

TEST(SyncSetTest, ConcurrentWritersAndReadersLoseNothing) {
  Set<std::string> s;
  {
    // The jthreads join when this block ends, so the checks below see the finished set.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 500; ++i) {
          s.Add(std::to_string(t) + "-" + std::to_string(i));
          (void)s.Contains("0-0");
          (void)s.Len();
        }
        // Removes the even numbers of this thread's own keys. Each writer keeps 250 of its 500,
        // which makes 1000 in all; "3-499" stays and "3-498" goes.
        for (int i = 0; i < 500; i += 2) s.Remove(std::to_string(t) + "-" + std::to_string(i));
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)s.Items();
    });
  }
  EXPECT_EQ(s.Len(), 4u * 250u);
  EXPECT_TRUE(s.Contains("3-499"));
  EXPECT_FALSE(s.Contains("3-498"));
}

}  // namespace
}  // namespace sundrel::syncmap

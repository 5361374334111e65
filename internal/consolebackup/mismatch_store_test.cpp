/*
 * Checks replacement, pool order and counting in one pass over a single store, each step building
 * on the entries left by the one before.
 */
#include "internal/consolebackup/mismatch_store.h"

#include <set>

#include <gtest/gtest.h>

namespace sundrel::consolebackup {
namespace {

TEST(MismatchStoreTest, SetReplacesPerPoolAndDismissCounts) {
  MismatchStore<std::string> store;
  store.Set("p2", "retention_limit_exceeded", {"a", "b"});
  store.Set("p1", "retention_limit_exceeded", {"c"});
  store.Set("p2", "retention_limit_exceeded", {"d", "e", "f"});
  // The second Set for p2 dropped "a" and "b", so 1 + 3 entries remain; p1 comes first although it
  // was set later.
  auto all = store.GetAll();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].pool_id, "p1");
  EXPECT_EQ(all[0].details, "c");
  EXPECT_EQ(all[1].details, "d");
  EXPECT_EQ(all[3].reason, "retention_limit_exceeded");
  std::set<std::string> ids;
  for (const auto& e : all) ids.insert(e.id);
  EXPECT_EQ(ids.size(), 4u);

  store.Set("p2", "retention_limit_exceeded", {});
  EXPECT_EQ(store.GetAll().size(), 1u);
  EXPECT_EQ(store.Dismiss(), 1u);
  EXPECT_TRUE(store.GetAll().empty());
  EXPECT_EQ(store.Dismiss(), 0u);
}

}  // namespace
}  // namespace sundrel::consolebackup

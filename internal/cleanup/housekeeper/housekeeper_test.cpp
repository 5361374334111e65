/*
 * Tests the generic keeper and its pruner against in-memory lists, with a remove function that
 * records names and throws for "bad". The cases cover the sums of Usage, where Clean stops, what
 * happens without a stored listing, and how a pruner goes on after a failure.
 */
#include "internal/cleanup/housekeeper/housekeeper.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace sundrel::cleanup::housekeeper {
namespace {

// Two pools of items; removing "bad" fails. Every removal is recorded.
struct Fixture {
  std::vector<std::string> removed;
  std::map<std::string, ItemMap> items = {
      {"P1",
       {{kKept, {{"k", 1}}},
        {kRemove, {{"r1", 10}, {"bad", 20}, {"r2", 30}}},
        {kOptional, {{"o1", 100}, {"bad", 200}, {"o2", 300}}}}},
      {"P2", {{kRemove, {{"r3", 5}}}}},
  };
  bool fail_list = false;
  std::unique_ptr<HouseKeeper> Keeper() {
    return NewHouseKeeper(
        "test", {"P1", "P2"},
        [this](const std::vector<std::string>&) {
          // Read at each listing through the captured fixture, so a test can switch it on after
          // making the keeper. The fixture must outlive the keeper.
          if (fail_list) throw std::runtime_error("cannot list");
          return items;
        },
        [this](const Item& item) {
          if (item.name == "bad") throw std::runtime_error("cannot remove");
          removed.push_back(item.name);
        });
  }
};

TEST(HouseKeeper, UsageCountsEveryStateOfEachPool) {
  Fixture f;
  auto k = f.Keeper();
  EXPECT_EQ(k->Name(), "test");
  // P1 is 1 kept + 60 to remove + 600 optional = 661.
  EXPECT_EQ(k->Usage(), (PoolBytes{{"P1", 661}, {"P2", 5}}));
}

TEST(HouseKeeper, CleanStopsAtTheFirstFailedRemovalWithWhatItFreed) {
  Fixture f;
  // P1 now has no failing item and is emptied first, 10 + 30 = 40. P2 frees 5, then fails, so "r4"
  // is not tried.
  f.items["P1"][kRemove] = {{"r1", 10}, {"r2", 30}};
  f.items["P2"][kRemove] = {{"r3", 5}, {"bad", 1}, {"r4", 7}};
  auto k = f.Keeper();
  k->Usage();
  Cleaned c = k->Clean();
  EXPECT_EQ(c.freed, (PoolBytes{{"P1", 40}, {"P2", 5}}));
  EXPECT_EQ(c.error, "cannot remove");
  EXPECT_EQ(f.removed, (std::vector<std::string>{"r1", "r2", "r3"}));
}

TEST(HouseKeeper, NothingIsRemovedWithoutASuccessfulUsage) {
  Fixture f;
  auto k = f.Keeper();
  EXPECT_TRUE(k->Clean().freed.empty());
  f.fail_list = true;
  EXPECT_THROW(k->Usage(), std::runtime_error);
  EXPECT_TRUE(k->Clean().freed.empty());
  EXPECT_EQ(k->Prune("P1"), nullptr);
  EXPECT_TRUE(f.removed.empty());
}

TEST(HouseKeeper, PrunerHandsOutOptionalItemsInOrder) {
  Fixture f;
  auto k = f.Keeper();
  k->Usage();
  EXPECT_EQ(k->Prune("P2"), nullptr) << "no optional items";
  EXPECT_EQ(k->Prune("P9"), nullptr);
  auto p = k->Prune("P1");
  ASSERT_NE(p, nullptr);
  Result r = p->Next();
  EXPECT_FALSE(r.Done());
  EXPECT_EQ(r.Val(), 100);
  EXPECT_TRUE(r.Err().empty());
  r = p->Next();
  EXPECT_EQ(r.Err(), "cannot remove");
  // The failed item is not offered again; this call reaches "o2".
  r = p->Next();
  EXPECT_EQ(r.Val(), 300);
  EXPECT_TRUE(p->Next().Done());
  EXPECT_EQ(f.removed, (std::vector<std::string>{"o1", "o2"}));
}

}  // namespace
}  // namespace sundrel::cleanup::housekeeper

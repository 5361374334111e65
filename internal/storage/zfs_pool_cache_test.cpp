/*
 * Checks pool numbering, the move from temporary to established, derived status words, events and
 * the conversion to records and rows. The cache tests drive ZfsPoolCache through its public
 * methods and read the results from the shared pool objects. The pool tests set fields directly,
 * without the pool's lock, which works because no other thread is using the pool at that point.
 * Events are collected by an EventLog, whose bus is passed to the status methods.
 */
#include "internal/storage/zfs_pool_cache.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_test_util.h"

namespace sundrel::storage {
namespace {

// The id doubles as the name, which later shows that promotion changes one and not the other.
// Number 0 stands for a pool not yet numbered.
std::shared_ptr<ZfsPool> MakePool(std::string id, int number = 0) {
  ZfsPoolFields f;
  f.id = id;
  f.name = id;
  f.number = number;
  return NewZfsPool(std::move(f));
}

// Returns a fixed text when nothing is thrown, so a missing error fails the comparison with the
// expected message instead of passing unnoticed.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(ZfsPoolCacheTest, TemporaryPoolsTakeTheLowestFreeNumber) {
  ZfsPoolCache cache;
  auto first = MakePool("t0");
  cache.AddTmpPool(first);
  EXPECT_EQ(first->number, 1);

  // Numbers 1, 2 and 4 leave a gap at 3, which the next temporary pool must take before 5 is
  // handed out. The Reset also drops t0, so its number 1 does not clash with pool a.
  std::map<std::string, std::shared_ptr<ZfsPool>> established{{"a", MakePool("a", 1)}, {"b", MakePool("b", 2)},
                                                              {"d", MakePool("d", 4)}};
  cache.Reset(established);
  auto t = MakePool("t1");
  cache.AddTmpPool(t);
  EXPECT_EQ(t->number, 3);
  auto next = MakePool("t2");
  cache.AddTmpPool(next);
  EXPECT_EQ(next->number, 5);

  // A refused pool keeps the number it was given.
  auto dup = MakePool("t1");
  EXPECT_EQ(ErrorOf([&] { cache.AddTmpPool(dup); }), "pool t1 already exists");
  // At this moment 1 to 5 are taken, so 6 is assigned before the duplicate id is noticed.
  EXPECT_EQ(dup->number, 6);
  EXPECT_EQ(cache.GetPool("t1"), t);

  // Frees number 2. The refused pool was not stored, so its 6 plays no part in later searches.
  cache.DeletePool("b");
  auto reuse = MakePool("t3");
  cache.AddTmpPool(reuse);
  EXPECT_EQ(reuse->number, 2);

  std::vector<int> numbers;
  for (const auto& p : cache.ToPools()) numbers.push_back(p.number);
  // The order mixes both maps: a, t3, t1, d, t2.
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(ZfsPoolCacheTest, EstablishedPoolsComeFirstAndPromotionMovesThePool) {
  ZfsPoolCache cache;
  auto established = MakePool("p", 1);
  cache.Reset({{"p", established}});
  auto shadow = MakePool("p");
  cache.AddTmpPool(shadow);  // only temporary pools are compared
  // Both maps now hold "p", and the lookup must prefer the established one.
  EXPECT_EQ(cache.GetPool("p"), established);
  EXPECT_EQ(cache.GetPool("unknown"), nullptr);

  auto tmp = MakePool("tmp-1");
  cache.AddTmpPool(tmp);
  EXPECT_EQ(ErrorOf([&] { cache.PromotePool("", "x"); }), "tmp pool id or pool id is empty");
  EXPECT_EQ(ErrorOf([&] { cache.PromotePool("tmp-1", ""); }), "tmp pool id or pool id is empty");
  // With both ids filled in, the empty check passes and the lookup is what fails.
  EXPECT_EQ(ErrorOf([&] { cache.PromotePool("nope", "x"); }), "tmp pool nope not found");
  cache.PromotePool("tmp-1", "final");
  EXPECT_EQ(tmp->id, "final");
  // Only the id is rewritten; the name still carries the temporary identifier.
  EXPECT_EQ(tmp->name, "tmp-1");
  EXPECT_EQ(cache.GetPool("final"), tmp);
  EXPECT_EQ(cache.GetPool("tmp-1"), nullptr);
  // The first promotion erased the temporary key, so repeating it fails even though "final"
  // exists.
  EXPECT_EQ(ErrorOf([&] { cache.PromotePool("tmp-1", "final"); }), "tmp pool tmp-1 not found");
  // Counts "p" and "final"; the shadow "p" is temporary and left out.
  EXPECT_EQ(cache.Pools().size(), 2u);

  cache.DeletePool("p");  // both maps
  // A null result needs both entries gone: had the shadow stayed, the lookup would fall back to
  // it.
  EXPECT_EQ(cache.GetPool("p"), nullptr);
  // Deleting an unknown id must not throw.
  cache.DeletePool("p");
}

// The pairs cover a listed operation beating the health word, an unlisted one ("erasing") giving
// way to it, and an unknown health word ("weird") ending up empty.
TEST(ZfsPoolTest, StatusFromOperationThenHealth) {
  const struct {
    const char* operation;
    const char* health;
    const char* want;
  } cases[] = {
      {"mounting", "failed", "mounting"},     {"erasing", "online", "fullyOperational"},
      {"", "notFound", "storageNotFound"},    {"", "", ""},
      {"", "weird", ""},                      {"cannotSetup", "online", "cannotSetup"},
      {"removalFailed", "", "removalFailed"}, {"", "dorvoStorageFound", "dorvoStorageFound"},
      {"", "scrubbingPaused", "scrubbingPaused"}, {"formatting", "syncing", "formatting"},
      {"", "mounting", "mounting"},           {"", "repairing", "repairing"},
  };
  for (const auto& c : cases) {
    ZfsPool p;
    p.operation_status = c.operation;
    p.health_status = c.health;
    // The operation and health words are added to the message because the loop would otherwise not
    // tell which pair failed.
    EXPECT_EQ(p.Status(), c.want) << c.operation << "/" << c.health;
  }
}

TEST(ZfsPoolTest, OperationStatusEvents) {
  testing::EventLog log;
  log.Record<PoolStatusChangedEvent>(kEventPoolStatusChanged);
  auto p = MakePool("p", 2);
  p->health_status = "online";
  p->operation_status = "expanding";

  // Writing the same word again returns it as the previous one and still publishes, unlike the
  // rollback below.
  EXPECT_EQ(p->UpdateOperationStatus("expanding", log.Bus()), "expanding");
  auto events = log.Of<PoolStatusChangedEvent>(kEventPoolStatusChanged);
  ASSERT_EQ(events.size(), 1u) << "published with the status unchanged";
  EXPECT_EQ(events[0], (PoolStatusChangedEvent{2, "p", "expanding", "expanding", "", {}}));

  log.Clear();
  // The status stays expanding, so the rollback has nothing to announce.
  p->RollbackOperationStatus("expanding", log.Bus());
  EXPECT_TRUE(log.Names().empty());
  // Clearing the operation lets the online health show through, so the derived status changes from
  // expanding to fullyOperational and one event goes out.
  p->RollbackOperationStatus("", log.Bus());
  events = log.Of<PoolStatusChangedEvent>(kEventPoolStatusChanged);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].old_status, "expanding");
  EXPECT_EQ(events[0].status, "fullyOperational");
}

// Validation reads the status before an operation sets its mark, so two
// requests on one pool could both pass; beginning an operation is one step.
TEST(ZfsPoolTest, OfConcurrentOperationsExactlyOneBegins) {
  testing::EventLog log;
  log.Record<PoolStatusChangedEvent>(kEventPoolStatusChanged);
  auto p = MakePool("p", 1);
  p->health_status = "online";
  // Atomic because the threads count their outcomes concurrently.
  std::atomic<int> begun{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&] {
      try {
        p->BeginOperation("removing", log.Bus());
        ++begun;
      } catch (const vask::errors::Error& e) {
        // An error of another kind is counted in neither total, so it would make the 49 below
        // fail.
        if (Is(e, ErrTaskIsProcessing())) ++refused;
      }
    });
  }
  // All threads must finish before the counters and the event log are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(begun.load(), 1);
  EXPECT_EQ(refused.load(), 49);
  // A refused begin throws before it reaches the publish step, so just the winner's event is
  // recorded.
  EXPECT_EQ(log.Of<PoolStatusChangedEvent>(kEventPoolStatusChanged).size(), 1u);

  // A finished, failed operation does not hold the next one back.
  p->RollbackOperationStatus("cannotSetup", log.Bus());
  // "cannotSetup" shows as a status but is not in progress, so the guard lets the new operation
  // through and hands the old word back.
  EXPECT_EQ(p->BeginOperation("removing", log.Bus()), "cannotSetup");
}

TEST(ZfsPoolTest, PublicRecordAndRows) {
  auto p = MakePool("p", 3);
  p->raid_level = "raidz1";
  p->health_status = "scrubbing";
  p->capacity = 10;
  p->usage = 4;
  ZfsGroup g2{.number = 2, .id = "g2"};
  ZfsGroup g1{.number = 1, .id = "g1", .remnant_reason = "creation"};
  g1.is_scrubbing_active = true;
  ZfsGroup m1{.number = 1, .id = "m1"};
  // Set on purpose, to show further down that the public record leaves it out for metadata groups.
  m1.is_scrubbing_active = true;
  p->raid_groups = {{"g2", g2}, {"g1", g1}};
  p->metadata_groups = {{"m1", m1}};

  Pool view = p->ToPool();
  EXPECT_EQ(view.status, "scrubbing");
  EXPECT_EQ(view.prefer_level, "raidz1");
  EXPECT_EQ(view.type, "zpool");
  ASSERT_EQ(view.raid_groups.size(), 2u);
  EXPECT_EQ(view.raid_groups[0].id, "g1");
  EXPECT_TRUE(view.raid_groups[0].is_scrubbing_active);
  EXPECT_EQ(view.raid_groups[0].remnant_reason, "creation");
  EXPECT_FALSE(view.metadata_groups[0].is_scrubbing_active);
  // Neither a cache type nor a cache operation is set yet, so the record carries no cache.
  EXPECT_FALSE(view.cache);

  // An operation alone makes the cache present, even with its type still empty.
  p->cache.operation_status = "formatting";
  view = p->ToPool();
  ASSERT_TRUE(view.cache);
  EXPECT_EQ(view.cache->status, "formatting");
  EXPECT_EQ(view.cache->mode, "readOnly");
  EXPECT_EQ(view.cache->configured_mode, "readOnly");

  // Three rows are expected: g1 and g2 as data, then m1 as metadata, each carrying the pool's id.
  auto [row, groups] = p->ToDBModels();
  EXPECT_EQ(row.id, "p");
  EXPECT_EQ(row.number, 3);
  EXPECT_EQ(row.prefer_raid_level, "raidz1");
  EXPECT_EQ(row.storage_type, "zfs");
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].group_type, "data");
  EXPECT_EQ(groups[1].group_type, "data");
  EXPECT_EQ(groups[2].group_type, "metadata");
  EXPECT_EQ(groups[2].id, "m1");
  EXPECT_EQ(groups[2].storage_pool_id, "p");

  EXPECT_EQ(p->GetVdevDBModel("m1")->group_type, "metadata");
  EXPECT_EQ(p->GetVdevDBModel("g1")->remnant_reason, "creation");
  // An id in neither map gives an empty optional, not an error.
  EXPECT_FALSE(p->GetVdevDBModel("zz"));

  // g2 and m1 had no reason before, so finding it on both shows that data and metadata groups are
  // reached.
  p->SetRemnantReason("creation");
  EXPECT_EQ(p->raid_groups.at("g2").remnant_reason, "creation");
  EXPECT_EQ(p->metadata_groups.at("m1").remnant_reason, "creation");
}

// The first two cases set an operation and a state together to show that the operation wins, even
// over a failed state. The others leave the operation empty so that the state decides.
TEST(ZfsCacheTest, StatusWords) {
  const struct {
    const char* operation;
    const char* state;
    const char* want;
  } cases[] = {{"repairing", "online", "repairing"}, {"formatting", "failed", "formatting"},
               {"", "atRisk", "atRisk"},             {"", "failed", "failed"},
               {"", "online", "fullyOperational"},   {"", "cannotOpen", "storageNotFound"},
               {"", "", ""}};
  for (const auto& c : cases) {
    ZfsCache cache;
    cache.operation_status = c.operation;
    cache.state_from_pool = c.state;
    EXPECT_EQ(cache.Status(), c.want) << c.operation << "/" << c.state;
  }
}

}  // namespace
}  // namespace sundrel::storage

/*
 * Checks the pool and disk caches from outside: each test fills a cache by hand or through its
 * update methods, then reads back lookups, numbers, states and error texts. Tests that care about
 * events attach a recorder to a new bus before the first change, since it holds only what is
 * published after it registers. Disk tests feed whole records through UpdateDisks and compare what
 * the cache shows with what the bus carried. Only the dangling-slot test depends on time; it waits
 * for an event that arrives after a delay.
 */
#include "internal/storage/lvm_cache.h"

#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/lvm_space_pool.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using namespace std::chrono_literals;

// Number 0 stands for a pool not yet numbered, which is what AddTmpPool expects to fill in. The ID
// is only stored in the record, so a test that writes into the map itself must use the same ID as
// key.
LvmPoolPtr MakePool(std::string id, int number = 0, PoolStatus status = "") {
  auto p = std::make_shared<LvmPool>();
  p->id = std::move(id);
  p->number = number;
  p->status = std::move(status);
  return p;
}

// Every record published under `name`, in order.
template <typename T>
struct Recorder {
  std::vector<T> got;
  std::mutex mu;
  // The subject is added before it is looked up for registration. The callback keeps `this`, so
  // the recorder has to outlive whatever publishes on the bus; tests therefore declare it before
  // the cache.
  Recorder(EventBus& bus, std::string_view name) {
    bus.AddSubject(name, T{});
    bus.Observable(name)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard l(mu);
      got.push_back(std::any_cast<T>(v));
    }));
  }
  // Returns a copy taken under the lock, because the delayed slot check can publish while the test
  // thread is reading.
  std::vector<T> Got() {
    std::lock_guard l(mu);
    return got;
  }
};

TEST(ParseDeviceFromMember, Table) {
  // `ok` is false only for the nvme name without a partition, which comes back unchanged. Other
  // names just lose their trailing digits, so "md127" gives "md" and a bare "sdb" still counts as
  // parsed.
  struct Case {
    std::string member, device;
    bool ok;
  } cases[] = {{"sda3", "sda", true}, {"sdb", "sdb", true}, {"nvme0n1p2", "nvme0n1", true},
               {"nvme0n1", "nvme0n1", false}, {"md127", "md", true}};
  for (const auto& c : cases) {
    auto [dev, ok] = ParseDeviceFromMember(c.member);
    EXPECT_EQ(dev, c.device) << c.member;
    EXPECT_EQ(ok, c.ok) << c.member;
  }
}

TEST(LvmPoolCache, TemporaryPoolsFillNumberGapsAndRefuseDuplicates) {
  LvmPoolCache cache;
  // Numbers 1 and 3 are taken, which leaves 2 as the lowest free one for T.
  cache.pools["A"] = MakePool("A", 1);
  cache.pools["C"] = MakePool("C", 3);
  auto t = MakePool("T");
  t->raid_groups["R1"] = LvmRaidGroup{.id = "R1"};
  cache.AddTmpPool(t);
  EXPECT_EQ(t->number, 2);
  EXPECT_EQ(cache.GetPoolByRaidGroupID("R1"), t);

  try {
    cache.AddTmpPool(MakePool("T"));
    FAIL() << "duplicate accepted";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "pool T already exists");
  }
  // Still usable.
  auto u = MakePool("U");
  // This add would hang if the refused duplicate had left a lock held. With 1, 2 and 3 in use the
  // next number is 4, so the duplicate used none up.
  cache.AddTmpPool(u);
  EXPECT_EQ(u->number, 4);
  // Counts temporary and reported pools together: A and C plus T and U.
  EXPECT_EQ(cache.ToPools().size(), 4u);
}

TEST(LvmPoolCache, UpdatePoolIDNeedsAPromotedPool) {
  LvmPoolCache cache;
  auto t = MakePool("T");
  t->device = "vg1";
  t->raid_groups["R1"] = LvmRaidGroup{.id = "R1"};
  cache.AddTmpPool(t);
  try {
    // T is still among the temporary pools, and the rename looks only at promoted ones.
    cache.UpdatePoolID("T", "N");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "pool with tmp id T not found");
  }
  EXPECT_THROW(cache.UpdatePoolID("T", ""), vask::errors::Error);
  cache.PromotePool("T");
  // The device entry is made under the old ID, so the lookup by "vg1" below succeeds only if the
  // rename also moves the map entries to "N".
  cache.AddDevicePoolMap("vg1", "T");
  cache.UpdatePoolID("T", "N");
  EXPECT_EQ(cache.GetPool("N"), t);
  EXPECT_EQ(cache.GetPoolByDevice("vg1"), t);
  EXPECT_EQ(cache.GetPoolByRaidGroupID("R1"), t);
  EXPECT_EQ(cache.GetPool("T"), nullptr);
}

TEST(LvmPoolCache, NameAndGroupDeviceLookupsSkipTemporaryPools) {
  LvmPoolCache cache;
  auto t = MakePool("T");
  t->name = "vol";
  t->raid_groups["R"] = LvmRaidGroup{.id = "R", .device = "md1"};
  cache.AddTmpPool(t);
  // The name and the group device both match, yet a temporary pool is reachable only by its ID
  // here.
  EXPECT_EQ(cache.GetPoolByName("vol"), nullptr);
  EXPECT_EQ(cache.GetPoolByRaidGroupDevice("md1"), nullptr);
  EXPECT_EQ(cache.GetPool("T"), t);
  cache.DeletePool("unknown");
  EXPECT_EQ(cache.GetPool("T"), t);
}

TEST(LvmPool, RaidGroupNumbersSkipNumbersInUse) {
  LvmPool p;
  p.AddRaidGroup(LvmRaidGroup{.id = "A"});
  p.AddRaidGroup(LvmRaidGroup{.id = "B"});
  // The two adds gave A and B the numbers 1 and 2; moving B to 3 opens a gap. C then takes 2 and D
  // takes 4, while the group with an empty ID is dropped.
  p.raid_groups["A"].number = 1;
  p.raid_groups["B"].number = 3;
  p.AddRaidGroup(LvmRaidGroup{.id = "C"});
  p.AddRaidGroup(LvmRaidGroup{.id = "D"});
  p.AddRaidGroup(LvmRaidGroup{.id = ""});
  EXPECT_EQ(p.raid_groups["C"].number, 2);
  EXPECT_EQ(p.raid_groups["D"].number, 4);
  EXPECT_EQ(p.raid_groups.size(), 4u);
}

TEST(LvmPool, UpdateStatusGuards) {
  struct Case {
    PoolStatus from;
    bool executing;
    PoolStatus to;
    std::string error;  // "" when accepted
  } cases[] = {
      {"fullyOperational", true, "failed", "pool operation is currently in progress"},
      {"storageNotFound", false, "updating", "invalid status transition from storageNotFound to updating"},
      {"creating", false, "removing", "invalid status transition from creating to removing"},
      {"cannotSetup", false, "storageNotFound", "skip status change from cannotSetup to storageNotFound"},
      {"fullyOperational", false, "updating", ""},
      {"fullyOperational", false, "storageNotFound", ""},
  };
  for (const auto& c : cases) {
    // A new bus for each row keeps the event count to that row's single change.
    auto bus = NewEventBus();
    Recorder<PoolStatusChangedEvent> rec(*bus, kEventPoolStatusChanged);
    LvmPool p;
    p.id = "P";
    p.status = c.from;
    p.is_executing = c.executing;
    if (c.error.empty()) {
      EXPECT_EQ(p.UpdateStatus(c.to, *bus), c.from);
      EXPECT_EQ(p.status, c.to);
      ASSERT_EQ(rec.Got().size(), 1u);
      EXPECT_EQ(rec.Got()[0].old_status, c.from);
      // Accepting "updating" also marks the pool as executing, and a pool so marked refuses
      // changes as in the first row.
      EXPECT_EQ(p.is_executing, c.to == "updating");
    } else {
      try {
        p.UpdateStatus(c.to, *bus);
        // Unlike FAIL, this records the failure and lets the remaining rows run.
        ADD_FAILURE() << c.from << " -> " << c.to;
      } catch (const vask::errors::Error& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      EXPECT_EQ(p.status, c.from);
      EXPECT_TRUE(rec.Got().empty());
    }
  }
}

// The device follows from the slot ("1" gives "sd1"), and a disk with a pool is always in group
// "R1". Tests that pass device or group maps rely on these names.
LvmDiskPtr Disk(const std::string& slot, DiskState state, const std::string& pool = "", bool spare = false) {
  auto d = std::make_shared<LvmDisk>();
  d->slot_id = slot;
  d->device = "sd" + slot;
  d->type = kDiskTypeHDD;
  d->stored_state = std::move(state);
  d->pool_id = pool;
  d->raid_group_id = pool.empty() ? "" : "R1";
  d->is_global_hot_spare = spare;
  d->size = 1000;
  return d;
}

TEST(LvmDiskCache, RepairWithoutPoolIsReportedWhenItEnds) {
  auto bus = NewEventBus();
  Recorder<DiskStateChangedEvent> states(*bus, kEventDiskStateChanged);
  Recorder<AnalyticsDiskStateChangedEvent> analytics(*bus, kEventAnalyticsDiskStateChanged);
  LvmDiskCache cache(false);
  cache.UpdateDisks({Disk("1", "optimal")}, *bus, {}, {}, {});  // new slot: no event
  EXPECT_TRUE(states.Got().empty());
  // A repair on a disk without a pool ID holds back the state event, but analytics still hears of
  // it.
  cache.UpdateDisks({Disk("1", "repairing")}, *bus, {}, {}, {});
  EXPECT_TRUE(states.Got().empty());
  EXPECT_EQ(analytics.Got().size(), 1u);
  // The held-back event comes out now, with the state from before the repair as its old state.
  // That is why it reads "optimal" on both sides rather than "repairing" to "optimal".
  cache.UpdateDisks({Disk("1", "optimal")}, *bus, {}, {}, {});
  ASSERT_EQ(states.Got().size(), 1u);
  EXPECT_EQ(states.Got()[0].old_state, "optimal");
  EXPECT_EQ(states.Got()[0].new_state, "optimal");
  EXPECT_EQ(analytics.Got().size(), 2u);
}

TEST(LvmDiskCache, NewGlobalSpareBelowRecommendedSizeIsSmaller) {
  auto bus = NewEventBus();
  Recorder<DiskStateChangedEvent> states(*bus, kEventDiskStateChanged);
  LvmDiskCache cache(false);
  auto member = Disk("1", "optimal", "P");
  member->size = 4000;
  cache.UpdateDisks({member, Disk("2", "optimal")}, *bus, {}, {}, {});
  auto m2 = Disk("1", "optimal", "P");
  m2->size = 4000;
  // Slot 2 turns into a global spare between the two messages, which is what makes it new. Its
  // 1000 is below the 4000 recommended for R1, hence "smaller".
  cache.UpdateDisks({m2, Disk("2", "optimal", "", true)}, *bus, {{"P", 1}}, {{"R1", 4000}}, {});
  ASSERT_EQ(states.Got().size(), 1u);
  // Keeps the copy alive, as a reference into the temporary returned by Got() would dangle after
  // the statement.
  const auto got = states.Got();
  const auto& ev = got[0];
  EXPECT_TRUE(ev.is_new_global_hot_spare);
  EXPECT_EQ(ev.recommended_disk_size, 4000u);
  EXPECT_EQ(ev.limited_global_hot_spare_type, "smaller");
}

TEST(LvmDiskCache, ExecutingDiskKeepsItsStateButTakesOtherFields) {
  auto bus = NewEventBus();
  LvmDiskCache cache(false);
  cache.UpdateDisks({Disk("1", "optimal")}, *bus, {}, {}, {});
  // While this flag is set the running operation owns the state, so the reported "failed" is not
  // taken over but the new model is.
  cache.GetDisk("1")->SetExecuting(true);
  auto r = Disk("1", "failed");
  r->model = "M2";
  cache.UpdateDisks({r}, *bus, {}, {}, {});
  EXPECT_EQ(cache.GetDisk("1")->ToDisk().state, "optimal");
  EXPECT_EQ(cache.GetDisk("1")->ToDisk().model, "M2");
}

TEST(LvmDiskCache, DisksAreOrderedBySlotAsText) {
  auto bus = NewEventBus();
  LvmDiskCache cache(false);
  // Slot IDs are string keys, so "10" sorts before "2".
  cache.UpdateDisks({Disk("2", "optimal"), Disk("10", "optimal"), Disk("1", "optimal")}, *bus, {}, {}, {});
  auto disks = cache.ToDisks();
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0].slot_id, "1");
  EXPECT_EQ(disks[1].slot_id, "10");
  EXPECT_EQ(disks[2].slot_id, "2");
}

TEST(LvmDiskCache, AssignedCacheSlotWithoutPoolGoesForeignAfterTheDelayAndBack) {
  auto bus = NewEventBus();
  Recorder<DiskStateChangedEvent> states(*bus, kEventCacheSlotStateChanged);
  // Shared ownership is needed for shared_from_this to work on the cache; the short delay replaces
  // the ten-minute default.
  auto cache = std::make_shared<LvmDiskCache>(true, SmartSupportCheck{}, 200ms);
  auto slot = Disk("1", "optimal");
  slot->assignment_state = kDiskAssignmentAssigned;
  cache->UpdateDisks({slot}, *bus, {}, {}, {});
  // Empty maps leave the assigned slot without a pool, which starts the check. The stored state
  // stays "optimal"; only the state shown changes.
  cache->UpdatePools({}, {}, bus);
  ASSERT_EQ(states.Got().size(), 1u);
  EXPECT_EQ(states.Got()[0].old_state, "optimal");
  EXPECT_EQ(states.Got()[0].new_state, "processing");
  // Polls for up to 100 × 20 ms = 2 s, ten times the delay, and stops as soon as the second event
  // is in.
  for (int i = 0; i < 100 && states.Got().size() < 2; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(states.Got().size(), 2u);
  EXPECT_EQ(states.Got()[1].new_state, "foreign");
  EXPECT_EQ(cache->ToDisks()[0].state, "foreign");
  // Once the device maps to a pool the slot is no longer dangling, and the stored "optimal" shows
  // through again.
  cache->UpdatePools({{"sd1", "P"}}, {{"sd1", "R"}}, bus);
  ASSERT_EQ(states.Got().size(), 3u);
  EXPECT_EQ(states.Got()[2].old_state, "foreign");
  EXPECT_EQ(states.Got()[2].new_state, "optimal");
}

}  // namespace
}  // namespace sundrel::storage

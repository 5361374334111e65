/*
 * Checks how vdev trees built by hand turn into ordered names and raid groups. Disk, Vdev and Scan
 * make small inputs, and Build passes them to CreateRaidGroupFromVdev with a fixed name, number
 * and clock, so that expected estimates are exact figures. The order tests cover sorting and the
 * comparator itself. The group tests then cover protection, members and spares, and finally
 * progress, activity flags and member states. No state is shared between tests except the constant
 * clock.
 */
#include "internal/storage/zfs_groups.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace sundrel::storage {
namespace {

// The class stays empty for an ordinary data disk; the spare test passes "spare" to mark the
// standby disk of a "spare" vdev.
ZstgcoreVdev Disk(std::string state, std::string cls = "") {
  ZstgcoreVdev v;
  v.vdev_type = "disk";
  v.state = std::move(state);
  v.vdev_class = std::move(cls);
  return v;
}

// The children's map keys stand in for device names: the tests set no name on a child, yet expect
// members called "a", "new" and "old".
ZstgcoreVdev Vdev(std::string type, std::string state, std::map<std::string, ZstgcoreVdev> children) {
  ZstgcoreVdev v;
  v.vdev_type = std::move(type);
  v.state = std::move(state);
  v.vdevs = std::move(children);
  return v;
}

// It lies 1000 s after the start times used in Scan and in the expansion stats, which gives the
// elapsed time behind the expected estimates.
const Time kNow = Time(std::chrono::seconds(1'700'001'000));

// The group is always called "raidz1-0", whatever type the vdev has. Expansion stats count for it
// only if they carry that same name.
std::optional<ZfsGroup> Build(const ZstgcoreVdev& v, std::optional<ScanStats> scan = {},
                              std::optional<RaidzExpandStats> exp = {}, std::string health = "online",
                              std::map<std::string, std::uint64_t> sizes = {}) {
  return CreateRaidGroupFromVdev("raidz1-0", 1, exp, scan, health, v, sizes, kNow);
}

TEST(VdevOrderTest, NumbersInNamesCompareAsNumbers) {
  std::vector<std::string> names;
  // The names go in from high to low, and the map then iterates them by bytes with "raidz1-10"
  // ahead of "raidz1-2", so a list left in map order fails the check.
  for (int i = 10; i >= 0; --i) names.push_back("raidz1-" + std::to_string(i));
  names.push_back("mirror-3");
  // The text after the dash is "part5", not a number, so this name is compared by bytes and sorts
  // first because "g" comes before "m" and "r".
  names.push_back("g-part5");
  std::map<std::string, ZstgcoreVdev> vdevs;
  for (const auto& n : names) vdevs[n].name = n;
  std::vector<std::string> got;
  for (const auto& v : SortVdevsByName(vdevs)) got.push_back(v.name);
  EXPECT_EQ(got, (std::vector<std::string>{"g-part5", "mirror-3", "raidz1-0", "raidz1-1", "raidz1-2", "raidz1-3",
                                           "raidz1-4", "raidz1-5", "raidz1-6", "raidz1-7", "raidz1-8", "raidz1-9",
                                           "raidz1-10"}));
}

TEST(VdevOrderTest, IsAStrictWeakOrderOverMixedNames) {
  // The list mixes plain numbers, leading zeros ("a-01" and "a-1"), an empty suffix, a suffix that
  // is only partly a number ("a-1b") and names without a dash, where a comparator with two ways of
  // comparing can contradict itself.
  const std::vector<std::string> names{"a-2", "a-10", "a-1b", "a", "a-", "a-01", "a-1", "b-0", "raidz2-9",
                                       "raidz2-009", "raidz1-11"};
  for (const auto& x : names) {
    EXPECT_FALSE(VdevNameLess(x, x)) << x;
    for (const auto& y : names) {
      if (x != y) {
        // This asks for more than a strict weak order: two different names must never tie, so even
        // "raidz2-9" and "raidz2-009" need a fixed order although their numbers are equal.
        EXPECT_NE(VdevNameLess(x, y), VdevNameLess(y, x)) << x << " " << y;
      }
      // Tries each triple for transitivity; a cycle between numeric and bytewise comparison would
      // show up here, and std::sort has undefined behaviour with such a comparator.
      for (const auto& z : names) {
        if (VdevNameLess(x, y) && VdevNameLess(y, z)) {
          EXPECT_TRUE(VdevNameLess(x, z)) << x << " " << y << " " << z;
        }
      }
    }
  }
}

TEST(RaidGroupTest, ASingleDiskVdevMakesNoGroup) { EXPECT_FALSE(Build(Disk("ONLINE"))); }

TEST(RaidGroupTest, ProtectionFollowsLevelStateAndPoolHealth) {
  // A mirror survives the loss of all but one disk, so three disks give an expected protection of
  // 2.
  auto mirror = Vdev("mirror", "ONLINE", {{"a", Disk("ONLINE")}, {"b", Disk("ONLINE")}, {"c", Disk("ONLINE")}});
  auto g = Build(mirror);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->expected_protection, 2u);
  EXPECT_EQ(g->current_protection, 2u);
  EXPECT_EQ(g->current_level, "mirror");
  EXPECT_EQ(g->config_level, "mirror");

  // Both changes are needed: failed disks are subtracted only when the vdev itself is not ONLINE.
  // One faulted disk then leaves 2 - 1 = 1.
  mirror.state = "DEGRADED";
  mirror.vdevs["c"].state = "FAULTED";
  EXPECT_EQ(Build(mirror)->current_protection, 1u);
  // A suspended or failed pool protects nothing, so its health overrides the 1 that the disk count
  // would give.
  EXPECT_EQ(Build(mirror, {}, {}, "suspended")->current_protection, 0u);
  EXPECT_EQ(Build(mirror, {}, {}, "failed")->current_protection, 0u);

  // Two disks are down against a protection of 1. The value is unsigned, so a plain 1 - 2 would
  // wrap to a huge number instead of stopping at 0.
  auto z1 = Vdev("raidz1", "DEGRADED", {{"a", Disk("UNAVAIL")}, {"b", Disk("FAULTED")}, {"c", Disk("ONLINE")}});
  EXPECT_EQ(Build(z1)->expected_protection, 1u);
  EXPECT_EQ(Build(z1)->current_protection, 0u) << "never below 0";
  // The raidz level comes from the type alone, as there are no children here, while a mirror's
  // protection depends on its disk count: one disk gives 0.
  EXPECT_EQ(Build(Vdev("raidz3", "ONLINE", {}))->expected_protection, 3u);
  EXPECT_EQ(Build(Vdev("mirror", "ONLINE", {{"a", Disk("ONLINE")}}))->expected_protection, 0u);
  // An unknown type still makes a group, with an empty level and no protection.
  auto odd = Build(Vdev("draid", "ONLINE", {}));
  EXPECT_EQ(odd->current_level, "");
  EXPECT_EQ(odd->expected_protection, 0u);
}

TEST(RaidGroupTest, MembersSparesAndRecommendedSize) {
  // Both disks of a replacement count as members while it runs, even the unavailable old one.
  auto replacing = Vdev("replacing", "DEGRADED", {{"old", Disk("UNAVAIL")}, {"new", Disk("ONLINE")}});
  // A "spare" vdev adds no members; it is reported as a pair of the failed disk and the one
  // standing in for it.
  auto spare = Vdev("spare", "DEGRADED", {{"failed", Disk("FAULTED")}, {"hot", Disk("ONLINE", "spare")}});
  auto v = Vdev("raidz1", "DEGRADED", {{"a", Disk("ONLINE")}, {"r", replacing}, {"s", spare}});
  v.vdevs["a"].path = "/dev/disk/by-id/a";
  v.vdevs["a"].aux = "EXTERNAL";
  v.guid = 987;
  v.alloc_space = 5;
  v.def_space = 9;
  // The recommended size is the smallest known size among the members: the lower of 4000 and 3000.
  // "zzz" is no member, so its size of 1 must not win, and "old" has no size and is passed over.
  auto g = Build(v, {}, {}, "atRisk", {{"a", 4000}, {"new", 3000}, {"zzz", 1}});
  ASSERT_TRUE(g);
  std::vector<std::string> names;
  for (const auto& m : g->members) names.push_back(m.name);
  // Sorting first keeps the test independent of the order in which members are extracted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "new", "old"}));
  auto a = std::find_if(g->members.begin(), g->members.end(), [](auto& m) { return m.name == "a"; });
  EXPECT_EQ(*a, (ZfsRaidGroupMember{"a", "/dev/disk/by-id/a", "online", "EXTERNAL"}));
  ASSERT_EQ(g->spares.size(), 1u);
  EXPECT_EQ(g->spares[0], (ZfsSpareReplacement{"failed", "hot"}));
  EXPECT_EQ(g->recommended_disk_size, 3000u);
  EXPECT_EQ(g->id, "987");
  EXPECT_EQ(g->name, "raidz1-0");
  EXPECT_EQ(g->state, "DEGRADED");
  EXPECT_EQ(g->alloc_space, 5u);
  EXPECT_EQ(g->capacity, 9u);
  EXPECT_EQ(g->number, 1);
  // With no members there is no size to recommend, so the result is 0 even though the size map has
  // an entry.
  EXPECT_EQ(Build(Vdev("raidz1", "ONLINE", {}), {}, {}, "online", {{"a", 1}})->recommended_disk_size, 0u);
}

// The work to do is 500 - 100 skipped = 400. By kNow the pass has run 1000 s, of which 200 s were
// paused, so the rate is 100 issued per 800 s.
ScanStats Scan(std::string function, std::uint64_t pause = 0) {
  ScanStats s;
  s.function = std::move(function);
  s.state = "SCANNING";
  s.issued = 100;
  s.to_examine = 500;
  s.skipped = 100;
  s.pass_start = 1'700'000'000;
  s.scrub_spent_paused = 200;
  s.scrub_pause = pause;
  return s;
}

TEST(RaidGroupTest, ProgressAndEstimateOfScansAndExpansions) {
  // The disk is FAULTED on purpose: the activity must replace its own state in the member's
  // reported state.
  auto v = Vdev("raidz1", "ONLINE", {{"a", Disk("FAULTED")}});
  // issued 100 of 400: 25 %; remaining 300 at 100 per 800 s: 2400 s.
  auto resilver = Build(v, Scan("RESILVER"));
  EXPECT_TRUE(resilver->is_resilver);
  EXPECT_EQ(resilver->progress, 25);
  EXPECT_EQ(resilver->estimate, 2400);
  EXPECT_EQ(resilver->members[0].state, "syncing");
  EXPECT_EQ(Build(v, Scan("RESILVER"), {}, "atRisk")->members[0].state, "repairing");

  auto scrub = Build(v, Scan("SCRUB"));
  EXPECT_TRUE(scrub->is_scrubbing_active);
  EXPECT_FALSE(scrub->is_scrubbing_paused);
  EXPECT_EQ(scrub->estimate, 2400);
  // A non-zero pause marks the scrub as paused. Progress stays at 25, but the estimate drops to 0
  // as no end can be foretold.
  auto paused = Build(v, Scan("SCRUB", 1));
  EXPECT_TRUE(paused->is_scrubbing_paused);
  EXPECT_EQ(paused->progress, 25);
  EXPECT_EQ(paused->estimate, 0);

  auto nothing_left = Scan("SCRUB");
  // Everything is skipped, so the total is 0 and the percentage must come out as 0 without
  // dividing by it.
  nothing_left.to_examine = nothing_left.skipped;
  EXPECT_EQ(Build(v, nothing_left)->progress, 0);
  auto finished = Scan("SCRUB");
  // The counters still hold 100 issued, so it is the state, not the numbers, that ends the
  // activity and resets progress.
  finished.state = "FINISHED";
  EXPECT_FALSE(Build(v, finished)->is_scrubbing_active);
  EXPECT_EQ(Build(v, finished)->progress, 0);

  RaidzExpandStats exp{.name = "raidz1-0", .state = "SCANNING", .reflowed = 250, .start_time = 1'700'000'000,
                       .to_reflow = 1000};
  auto expanding = Build(v, {}, exp);
  EXPECT_TRUE(expanding->is_expanding);
  EXPECT_EQ(expanding->progress, 25);
  EXPECT_EQ(expanding->estimate, 3000);  // 1000 s for 250, 750 to go
  EXPECT_EQ(expanding->members[0].state, "expanding");
  auto other = exp;
  // A pool has one set of expansion stats but may have several groups; only the group named in it
  // is expanding.
  other.name = "raidz1-1";
  EXPECT_FALSE(Build(v, {}, other)->is_expanding);

  // Both flags may be set at once, but a member has one state, and the resilver's "syncing" takes
  // precedence over "expanding".
  auto both = Build(v, Scan("RESILVER"), exp);
  EXPECT_TRUE(both->is_expanding && both->is_resilver);
  EXPECT_EQ(both->progress, 25) << "the resilver wins";
  EXPECT_EQ(both->members[0].state, "syncing");
}

}  // namespace
}  // namespace sundrel::storage

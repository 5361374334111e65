/*
 * Checks the pool record in two ways: the helpers for usage, health, cache, counters and mount
 * lookup are called directly with small hand-made inputs, and the conversion is run on JSON
 * fixtures or pools assembled in the test. Tests that touch files use PoolRecordTest, which gives
 * each its own directory and mount table so that the host's real mounts play no part. Converted
 * records are compared through Snapshot. Several inputs carry data that must be ignored, so an
 * expected empty value shows a rule at work and not merely missing input.
 */
#include "internal/storage/zfs_pool_record.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;

// ZFS_STATUS_TESTDATA must be supplied by the build as the directory of the JSON files. A fixture
// that cannot be opened gives an empty string here, so the trouble first shows in the parser.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(ZFS_STATUS_TESTDATA) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directory name joins the process id and the test name, which keeps tests running in parallel
// processes from sharing files. TearDown removes the directory with all that a test wrote in it.
class PoolRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("zfs-record-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    mounts_ = (dir_ / "mounts").string();
    // An empty table still opens, so the default mount state is "unmounted"; without the file it
    // would be the empty word used for an unreadable table.
    Write(mounts_, "");
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed before
  // the next call reads it. Opening this way also truncates, so a second Write replaces the
  // earlier content.
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  // Replaces the default /proc/mounts with the test's own table. Disk sizes are empty and the
  // logger null; tests that need either set it on the returned copy.
  ZfsPoolSources Sources() const { return ZfsPoolSources{{}, mounts_, nullptr}; }

  fs::path dir_;
  std::string mounts_;
};

// Only the number of members matters to the usage calculation, so they are left
// default-constructed.
ZfsGroup Group(std::string level, std::size_t members, std::uint32_t protection, std::uint64_t alloc) {
  ZfsGroup g;
  g.current_level = std::move(level);
  g.members.resize(members);
  g.expected_protection = protection;
  g.alloc_space = alloc;
  return g;
}

TEST(LogicalUsageTest, ScalesRaidzByItsDataShare) {
  // Each group has 3 data disks out of 4, so 400 becomes 300, and the two add up to 600.
  EXPECT_EQ(CalculateLogicalUsage({{"1", Group("raidz1", 4, 1, 400)}, {"2", Group("raidz1", 4, 1, 400)}}), 600u);
  EXPECT_EQ(CalculateLogicalUsage({{"1", Group("mirror", 2, 1, 400)}}), 400u);
  // Members equal to the protection leave no data share to compute, so the allocation counts in
  // full; the next case, without members, gives 0 instead.
  EXPECT_EQ(CalculateLogicalUsage({{"1", Group("raidz3", 3, 3, 400)}}), 400u);
  EXPECT_EQ(CalculateLogicalUsage({{"1", Group("raidz2", 0, 2, 400)}}), 0u);
  EXPECT_EQ(CalculateLogicalUsage({{"1", Group("", 1, 0, 7)}}), 7u);
}

TEST(PoolHealthTest, MapsTheToolsStateWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"ONLINE", "online"}, {"online", "online"},       {"FAULTED", "failed"}, {"UNAVAIL", "failed"},
      {"DEGRADED", "atRisk"}, {"SUSPENDED", "suspended"}, {"REMOVED", ""},      {"", ""}};
  for (const auto& [state, want] : cases) EXPECT_EQ(MapZFSStateToHealth(state), want) << state;
}

TEST(PoolHealthTest, ActivityOfTheGroupsDecidesTheHealth) {
  // Builds a pool from id and group pairs. The id is copied into the group as well as used as the
  // key, because the reported active group comes from the group's id field.
  auto with = [](std::initializer_list<std::pair<std::string, ZfsGroup>> raid,
                 std::initializer_list<std::pair<std::string, ZfsGroup>> meta = {}) {
    ZfsPoolFields p;
    for (auto [id, g] : raid) {
      g.id = id;
      p.raid_groups[id] = g;
    }
    for (auto [id, g] : meta) {
      g.id = id;
      p.metadata_groups[id] = g;
    }
    return p;
  };
  // Each sample group carries a single activity flag, so a row's outcome depends on which groups
  // it combines and on their ids, which set the visiting order.
  ZfsGroup resilver, expanding, scrubbing, paused, idle;
  resilver.is_resilver = true;
  expanding.is_expanding = true;
  scrubbing.is_scrubbing_active = true;
  paused.is_scrubbing_paused = true;
  // Rows pair the activity with the pool's state word. Those with two groups put the weaker
  // activity both before and after the stronger one for scrubs, to show that priority decides and
  // not position. The failed, suspended and unknown rows keep a resilver running to show that it
  // neither changes the health nor names a group.
  const struct {
    const char* name;
    ZfsPoolFields pool;
    const char* state;
    const char* health;
    const char* active;
  } cases[] = {
      {"degraded resilver", with({{"1", resilver}}), "DEGRADED", "repairing", "1"},
      {"degraded otherwise", with({{"1", expanding}}), "DEGRADED", "atRisk", ""},
      {"online resilver", with({{"1", idle}, {"2", resilver}}), "ONLINE", "syncing", "2"},
      {"online expansion", with({{"1", idle}, {"2", expanding}}), "ONLINE", "expanding", "2"},
      {"resilver over expansion", with({{"1", expanding}, {"2", resilver}}), "ONLINE", "syncing", "2"},
      {"scrub", with({{"1", scrubbing}}), "ONLINE", "scrubbing", ""},
      {"scrub over paused", with({{"1", paused}, {"2", scrubbing}}), "ONLINE", "scrubbing", ""},
      {"paused after scrub", with({{"1", scrubbing}, {"2", paused}}), "ONLINE", "scrubbing", ""},
      {"paused", with({{"1", paused}}), "ONLINE", "scrubbingPaused", ""},
      {"expansion over scrub", with({{"1", expanding}, {"2", scrubbing}}), "ONLINE", "expanding", "1"},
      {"metadata expansion", with({{"1", idle}}, {{"9", expanding}}), "ONLINE", "expanding", "9"},
      {"metadata ignored once active", with({{"1", scrubbing}}, {{"9", expanding}}), "ONLINE", "scrubbing", ""},
      {"failed", with({{"1", resilver}}), "FAULTED", "failed", ""},
      {"suspended", with({{"1", resilver}}), "SUSPENDED", "suspended", ""},
      {"unknown word", with({{"1", resilver}}), "WEIRD", "", ""},
      {"idle", with({{"1", idle}}), "online", "online", ""},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same two assertions.
    SCOPED_TRACE(c.name);
    const auto [active, health] = DeterminePoolStatusFromGroups(c.pool, c.state);
    EXPECT_EQ(health, c.health);
    EXPECT_EQ(active, c.active);
  }
}

// Makes a vdev with only a state and a size; the test without a root vdev uses it for a spare too.
ZstgcoreVdev Cache(std::string state, std::uint64_t size) {
  ZstgcoreVdev v;
  v.state = std::move(state);
  v.rep_dev_size = size;
  return v;
}

TEST(L2CacheTest, StateSizeAndHitRate) {
  // Real counters are passed without devices, and the record must still equal the default one.
  EXPECT_EQ(CreateZfsCacheFromL2Cache({}, {3, 1, 5}), ZfsCache{});
  // The counters are hits 3, misses 1 and size 5. The rate is therefore 3 / 4 * 100 = 75, the used
  // size is 5, and the device sizes 10 and 20 sum to 30.
  auto mixed = CreateZfsCacheFromL2Cache({{"a", Cache("ONLINE", 10)}, {"b", Cache("FAULTED", 20)}}, {3, 1, 5});
  EXPECT_EQ(mixed.type, "l2arc");
  EXPECT_EQ(mixed.state_from_pool, "atRisk");
  EXPECT_EQ(mixed.size, 30u);
  EXPECT_EQ(mixed.used_size, 5u);
  EXPECT_DOUBLE_EQ(mixed.read_hit_rate, 75);
  EXPECT_EQ(mixed.operation_status, "");
  // FAULTED and OFFLINE differ as words but both count as failed, so the devices agree and the
  // result is not at risk.
  EXPECT_EQ(CreateZfsCacheFromL2Cache({{"a", Cache("FAULTED", 1)}, {"b", Cache("OFFLINE", 1)}}, {}).state_from_pool,
            "failed");
  EXPECT_EQ(CreateZfsCacheFromL2Cache({{"a", Cache("CANT_OPEN", 1)}, {"b", Cache("cant_open", 1)}}, {}).state_from_pool,
            "cannotOpen");
  // With no hits and no misses the rate must be 0, not the NaN that dividing zero by zero would
  // give.
  auto online = CreateZfsCacheFromL2Cache({{"a", Cache("online", 1)}}, {0, 0, 0});
  EXPECT_EQ(online.state_from_pool, "online");
  EXPECT_DOUBLE_EQ(online.read_hit_rate, 0);
}

TEST_F(PoolRecordTest, ReadsTheKernelCountersFromTheConfiguredFile) {
  const std::string arcstats = (dir_ / "arcstats").string();
  // The first two lines have three or more fields but no wanted name, "hits" checks that names
  // match exactly and not by suffix, and "l2_broken" is too short to hold a value.
  Write(arcstats,
        "13 1 0x01 123 33456 1234 5678\n"
        "name                            type data\n"
        "hits                            4    999\n"
        "l2_hits                         4    3\n"
        "l2_misses                       4    1\n"
        "l2_size                         4    4096\n"
        "l2_broken\n");
  EXPECT_EQ(GetL2ARCStats(arcstats), (L2ARCStats{3, 1, 4096}));
  // Trailing text and a minus sign each make the number invalid, and the misses row is absent, so
  // all three counters end at 0.
  Write(arcstats, "l2_hits 4 12x\nl2_size 4 -5\n");
  EXPECT_EQ(GetL2ARCStats(arcstats), (L2ARCStats{}));

  vask::logger::testing::LogCapture log;
  ZstgcorePoolStatus with_cache;
  with_cache["p"].l2cache["c-part1"] = Cache("ONLINE", 1);
  // Without an l2_size row the size keeps its initial 0 while the other two are read.
  Write(arcstats, "l2_hits 4 3\nl2_misses 4 1\n");
  EXPECT_EQ(GetL2ARCStatsIfNeeded(with_cache, arcstats, log.Logger()), (L2ARCStats{3, 1, 0}));

  const std::string missing = (dir_ / "missing").string();
  // The failed open must not escape as an exception; it turns into zeros and one debug line.
  EXPECT_EQ(GetL2ARCStatsIfNeeded(with_cache, missing, log.Logger()), (L2ARCStats{}));
  EXPECT_EQ(log.Count("failed to get l2arc stats: failed to open arcstats: "), 1) << ::testing::PrintToString(log.Lines());

  ZstgcorePoolStatus without_cache;
  without_cache["p"].state = "ONLINE";
  // Empties the capture, so the check below sees only what the next call logs.
  log.Clear();
  // The path is the missing file on purpose: any attempt to read it would leave a log line, so an
  // empty log proves that the file was not tried.
  EXPECT_EQ(GetL2ARCStatsIfNeeded(without_cache, missing, log.Logger()), (L2ARCStats{}));
  EXPECT_TRUE(log.Lines().empty()) << "nothing read without cache devices";
}

TEST_F(PoolRecordTest, MountPointFromTheMountTable) {
  // The dataset "tank/data" comes first to rule out prefix matching, and the second "tank" line
  // checks that the first match wins.
  Write(mounts_,
        "proc /proc proc rw 0 0\n"
        "tank/data /volume/tank/data zfs rw 0 0\n"
        "tank /volume/tank zfs rw 0 0\n"
        "tank /second zfs rw 0 0\n");
  EXPECT_EQ(GetMountPointFromProcMounts("tank", mounts_), (std::pair<std::string, MountStatus>{"/volume/tank", "mounted"}));
  Write(mounts_, "tank/data /volume/tank/data zfs rw 0 0\n");
  EXPECT_EQ(GetMountPointFromProcMounts("tank", mounts_), (std::pair<std::string, MountStatus>{"", "unmounted"}));
  // A table that cannot be opened gives two empty words, which differs from "unmounted", the
  // answer for a readable table without the pool.
  EXPECT_EQ(GetMountPointFromProcMounts("tank", (dir_ / "none").string()), (std::pair<std::string, MountStatus>{}));
}

TEST_F(PoolRecordTest, ConvertsADegradedPoolUnderResilver) {
  Write(mounts_, "pool-a /volume/pool-a zfs rw 0 0\n");
  const auto status = ParseZstgcorePoolStatus(Fixture("two_pools.json"));
  auto sources = Sources();
  // Sizes are keyed by device name and cover only two of the group's four members; the recommended
  // disk size asserted below is the smaller of the two.
  sources.disk_sizes = {{"ata-A-part5", 8000}, {"ata-D-part5", 4000}};
  const auto p = ConvertZstgcoreToZFSPool("pool-a", status.at("pool-a"), {3, 1, 512}, sources)->Snapshot();
  EXPECT_EQ(p.id, "pool-a");
  EXPECT_EQ(p.name, "pool-a");
  // This is the largest unsigned 64-bit value, so it shows that the guid passes through parsing
  // and formatting without losing digits or turning negative.
  EXPECT_EQ(p.guid, "18446744073709551615");
  EXPECT_EQ(p.type, "zpool");
  // The conversion assigns numbers to groups but not to the pool, which keeps its default.
  EXPECT_EQ(p.number, 0);
  // The pool is degraded with a resilver running, so the word is "repairing"; the same resilver on
  // an online pool would read "syncing".
  EXPECT_EQ(p.health_status, "repairing");
  EXPECT_EQ(p.active_raid_group_id, "11");
  ASSERT_EQ(p.raid_groups.size(), 1u);
  const ZfsGroup& g = p.raid_groups.at("11");
  EXPECT_EQ(g.number, 1);
  EXPECT_EQ(g.members.size(), 4u);
  for (const auto& m : g.members) EXPECT_EQ(m.state, "repairing") << m.name;
  EXPECT_EQ(g.recommended_disk_size, 4000u);
  EXPECT_EQ(p.capacity, 3000u);
  EXPECT_EQ(p.usage, 300u);  // 400 over four members at raidz1
  ASSERT_EQ(p.metadata_groups.size(), 1u);
  // Metadata groups are counted separately, so this one is number 1 although a raid group has that
  // number too.
  EXPECT_EQ(p.metadata_groups.at("21").number, 1);
  EXPECT_EQ(p.spares.at("ata-G-part5"), (ZfsSpare{"ata-G-part5", "AVAIL"}));
  EXPECT_EQ(p.cache.state_from_pool, "online");
  EXPECT_EQ(p.cache.size, 1000u);
  EXPECT_EQ(p.cache.used_size, 512u);
  EXPECT_DOUBLE_EQ(p.cache.read_hit_rate, 75);
  EXPECT_EQ(p.mount_point, "/volume/pool-a");
  EXPECT_EQ(p.mount_status, "mounted");

  // The mount table lists only pool-a, so pool-b reads as unmounted, and without L2ARC devices its
  // cache is not present.
  const auto b = ConvertZstgcoreToZFSPool("pool-b", status.at("pool-b"), {}, Sources())->Snapshot();
  EXPECT_EQ(b.health_status, "online");
  EXPECT_EQ(b.mount_status, "unmounted");
  EXPECT_FALSE(b.cache.Present());
}

TEST_F(PoolRecordTest, AnExpansionAndASingleDiskVdev) {
  vask::logger::testing::LogCapture log;
  const auto status = ParseZstgcorePoolStatus(Fixture("expanding_with_spare.json"));
  auto sources = Sources();
  // The capture is declared before the sources and outlives the conversion, so the raw pointer
  // stays valid throughout.
  sources.logger = &log.Logger();
  const auto p = ConvertZstgcoreToZFSPool("tank", status.at("tank"), {}, sources)->Snapshot();
  EXPECT_EQ(p.health_status, "expanding");
  EXPECT_EQ(p.active_raid_group_id, "101");
  ASSERT_EQ(p.raid_groups.size(), 2u) << "the single disk makes no group";
  // The disk vdev sorts first and keeps its position.
  EXPECT_EQ(p.raid_groups.at("100").number, 2);
  // The skipped disk took position 1, so the two groups carry 2 and 3; counting only the created
  // groups would give 1 and 2.
  EXPECT_EQ(p.raid_groups.at("101").number, 3);
  EXPECT_EQ(p.raid_groups.at("100").spares, (std::vector<ZfsSpareReplacement>{{"c-part5", "s-part5"}}));
  EXPECT_EQ(p.raid_groups.at("100").members.size(), 2u) << "the spare vdev's disks are not members";
  EXPECT_EQ(p.raid_groups.at("101").progress, 25);
  EXPECT_EQ(p.capacity, 6000u);
  // The expected text must match the logged message letter for letter, its spelling included.
  EXPECT_EQ(log.Count("should not happend. vdev g-part5 is a single disk, skipping raid group creation"), 1);
}

TEST_F(PoolRecordTest, APoolWithoutRootVdevKeepsOnlyItsIdentity) {
  ZstgcorePool pool;
  pool.state = "ONLINE";
  pool.pool_guid = 5;
  pool.l2cache["c"] = Cache("ONLINE", 1);
  pool.spares["s"] = Cache("AVAIL", 0);
  // The only top-level vdev is filed under another name, so the lookup by pool name finds no root
  // even though a mirror exists below it.
  pool.vdevs["other"].vdevs["mirror-0"].vdev_type = "mirror";
  // A matching mount line, like the cache device and the spare above, is there to be ignored: if
  // any of them were used, the comparison of the whole record would fail.
  Write(mounts_, "lost /volume/lost zfs rw 0 0\n");
  const auto p = ConvertZstgcoreToZFSPool("lost", pool, {1, 1, 1}, Sources())->Snapshot();
  ZfsPoolFields want;
  want.id = "lost";
  want.name = "lost";
  want.guid = "5";
  EXPECT_EQ(p, want);
}

// Vdev names end in an index; from ten top-level vdevs on, byte order put
// "raidz1-10" third and gave it a number an existing group already had.
TEST_F(PoolRecordTest, GroupsAreNumberedInNaturalOrderOfTheirNames) {
  ZstgcorePool pool;
  pool.state = "ONLINE";
  // The root vdev is stored under the pool's name, which is where the conversion looks for it.
  auto& root = pool.vdevs["tank"];
  // Eleven vdevs are the fewest that bring in a two-digit index, where byte order and natural
  // order part.
  for (int i = 0; i <= 10; ++i) {
    auto& v = root.vdevs["raidz1-" + std::to_string(i)];
    v.name = "raidz1-" + std::to_string(i);
    v.vdev_type = "raidz1";
    v.state = "ONLINE";
    // The guid becomes the group's id, which lets the checks below find each group independently
    // of its number.
    v.guid = 1000 + i;
  }
  const auto p = ConvertZstgcoreToZFSPool("tank", pool, {}, Sources())->Snapshot();
  ASSERT_EQ(p.raid_groups.size(), 11u);
  // Number is index plus one, so "raidz1-10" must come last with 11.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(p.raid_groups.at(std::to_string(1000 + i)).number, i + 1) << i;

  ZstgcorePool two;
  two.state = "ONLINE";
  for (const char* n : {"mirror-1", "mirror-0"}) {
    auto& v = two.vdevs["t"].vdevs[n];
    v.name = n;
    v.vdev_type = "mirror";
    // The digit sits at position 7, right after "mirror-", so mirror-0 gets guid 70 and mirror-1
    // gets 71.
    v.guid = n[7] == '0' ? 70 : 71;
  }
  const auto t = ConvertZstgcoreToZFSPool("t", two, {}, Sources())->Snapshot();
  EXPECT_EQ(t.raid_groups.at("70").number, 1);
  EXPECT_EQ(t.raid_groups.at("71").number, 2);
}

}  // namespace
}  // namespace sundrel::storage

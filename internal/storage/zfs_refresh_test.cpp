/*
 * Checks how a fresh tool report is merged into cached pools and which events come out, in which
 * order. PoolMergeTest works on single records: it edits two copies of one healthy pool, merges
 * the second into the first and compares the event names and the merged snapshot. StatusMergeTest
 * works on whole JSON documents, parsed and merged over caches that live as long as the fixture,
 * so each merge in a test starts from the state the previous one left. Time is passed in as a
 * parameter, which lets the scrub hold expire without sleeping. The last test adds the serialiser
 * and real threads to compare the order of reading with the order of publishing.
 */
#include "internal/storage/zfs_refresh.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "internal/storage/zfs_refresh_serialiser.h"
#include "internal/storage/zfs_test_util.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// A fixed instant 438000 hours after Time{}, so it cannot be confused with Time{} itself, which
// the merge leaves in scrub_resuming_until when no hold is pending.
const Time kNow = Time{} + std::chrono::hours(24 * 365 * 50);

// Keeps order and duplicates, so a comparison with an expected list also fails on a swapped or
// repeated event.
std::vector<std::string> Names(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Name());
  return out;
}

// Returns the first event of that name. A missing one throws, which fails the test at once instead
// of letting it go on without a record.
template <typename T>
const T& Record(const std::vector<Event>& events, std::string_view name) {
  for (const auto& e : events) {
    if (e.Name() == name) return *e.RecordAs<T>();
  }
  throw std::runtime_error("no event " + std::string(name));
}

// The slot is built into the device name: slot "2" gives "ata-D2-part5". The failed disk case
// relies on the disk cache leading from that name back to slot "2".
ZfsRaidGroupMember Member(const std::string& slot, const std::string& state) {
  return {"ata-D" + slot + "-part5", "/dev/disk/by-id/ata-D" + slot + "-part5", state, ""};
}

std::shared_ptr<ZfsDisk> Disk(const std::string& slot) { return testing::MainBayDisk(slot); }

// The name counts from zero while number counts from one, so Group("g1", 1) is called "raidz1-0".
// Both members are online and the scrub, resilver and expansion flags keep their defaults.
ZfsGroup Group(const std::string& id, int number) {
  ZfsGroup g;
  g.id = id;
  g.number = number;
  g.name = "raidz1-" + std::to_string(number - 1);
  g.state = "ONLINE";
  g.current_level = g.config_level = "raidz1";
  g.members = {Member("1", "online"), Member("2", "online")};
  return g;
}

// A healthy, mounted pool with one raid group "g1".
ZfsPoolFields Healthy() {
  // The baseline for both sides of a merge. Cases state only their differences from it, so
  // changing a value here also changes what many of them expect; the usage case, for one, counts
  // on 1000 and 100 being different from its 900 and 300.
  ZfsPoolFields f;
  f.number = 1;
  f.id = f.name = "pool-a";
  f.guid = "42";
  f.health_status = std::string(kPoolHealthStatusOnline);
  f.capacity = 1000;
  f.usage = 100;
  f.mount_point = "/pool-a";
  f.mount_status = std::string(kMountStatusMounted);
  f.raid_groups["g1"] = Group("g1", 1);
  return f;
}

class PoolMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bus = NewEventBus();
    // The cache learns the device keys of disks it already holds.
    for (int i = 0; i < 2; ++i) {
      disks_.UpdateDisks({Disk("1"), Disk("2")}, *bus, {}, {},
                         [](const std::string&, bool, const std::string&) { return std::nullopt; });
    }
  }
  ZfsDiskCache disks_{[](const std::string&) { return false; }};
};

// One row of the merge table. Both edit functions are called unconditionally and must be set, with
// none for no change, while check may be null. The events list has to match in full and in order,
// so an empty list asserts silence.
struct MergeCase {
  const char* what;
  std::function<void(ZfsPoolFields&)> cached;  // changes to Healthy()
  std::function<void(ZfsPoolFields&)> fresh;   // changes to Healthy()
  std::vector<std::string> events;
  std::function<void(const ZfsPoolFields& merged, const std::vector<Event>&)> check;
};

TEST_F(PoolMergeTest, MergesTheFreshRecordAndReportsWhatChanged) {
  auto none = [](ZfsPoolFields&) {};
  // Usable for either side: on the cached side alone it describes a scrub that has since ended, on
  // both sides one that is still running.
  auto scrubbing = [](ZfsPoolFields& f) {
    f.raid_groups["g1"].is_scrubbing_active = true;
    f.raid_groups["g1"].progress = 40;
    f.raid_groups["g1"].estimate = 60;
    f.health_status = std::string(kPoolHealthStatusScrubbing);
  };
  const MergeCase cases[] = {
      {"nothing changed", none, none, {}, nullptr},
      {"atRisk to online carries no failed disks",
       [](ZfsPoolFields& f) { f.health_status = std::string(kPoolHealthStatusAtRisk); }, none,
       {std::string(kEventPoolStatusChanged)},
       [](const ZfsPoolFields&, const std::vector<Event>& ev) {
         const auto& e = Record<PoolStatusChangedEvent>(ev, kEventPoolStatusChanged);
         EXPECT_EQ(e.old_status, kPoolStatusAtRisk);
         EXPECT_EQ(e.status, kPoolStatusFullyOperational);
         EXPECT_EQ(e.mount_point, "/pool-a");
         // Both records hold only online members, so there is no disk to name.
         EXPECT_TRUE(e.failed_disks.empty());
       }},
      {"online to atRisk names the failed disks of the fresh record", none,
       [](ZfsPoolFields& f) {
         f.health_status = std::string(kPoolHealthStatusAtRisk);
         f.raid_groups["g1"].members = {Member("1", "online"), Member("2", "faulted")};
       },
       {std::string(kEventPoolStatusChanged)},
       [](const ZfsPoolFields&, const std::vector<Event>& ev) {
         const auto& e = Record<PoolStatusChangedEvent>(ev, kEventPoolStatusChanged);
         EXPECT_EQ(e.status, kPoolStatusAtRisk);
         ASSERT_EQ(e.failed_disks.size(), 1u);
         // The cached members are all online, so slot "2" can only have come from the fresh
         // record.
         EXPECT_EQ(e.failed_disks[0].slot_id, "2");
       }},
      {"an operation status outranks the health and is kept", [](ZfsPoolFields& f) {
         // The health does move to atRisk in the record, but the status shown to subscribers stays
         // expanding before and after, and so no status event is due.
         f.operation_status = std::string(kPoolOperationStatusExpanding);
       },
       [](ZfsPoolFields& f) { f.health_status = std::string(kPoolHealthStatusAtRisk); }, {},
       [](const ZfsPoolFields& m, const std::vector<Event>&) {
         EXPECT_EQ(m.operation_status, kPoolOperationStatusExpanding);
         EXPECT_EQ(m.health_status, kPoolHealthStatusAtRisk);
       }},
      {"mount and usage in that order after the status", none,
       [](ZfsPoolFields& f) {
         // Changes status, mount and usage in a single merge, which makes the order of the three
         // events visible.
         f.health_status = std::string(kPoolHealthStatusFailed);
         f.mount_point.clear();
         f.mount_status = std::string(kMountStatusUnmounted);
         f.usage = 300;
         f.capacity = 900;
       },
       {std::string(kEventPoolStatusChanged), std::string(kEventPoolMountStatusChanged),
        std::string(kEventPoolUsageChanged)},
       [](const ZfsPoolFields&, const std::vector<Event>& ev) {
         const auto& m = Record<PoolMountStatusChangedEvent>(ev, kEventPoolMountStatusChanged);
         EXPECT_EQ(m.old_status, kMountStatusMounted);
         EXPECT_EQ(m.status, kMountStatusUnmounted);
         const auto& u = Record<PoolUsageChangedEvent>(ev, kEventPoolUsageChanged);
         EXPECT_EQ(u.capacity, 900u);
         EXPECT_EQ(u.usage, 300u);
       }},
      {"a finished scrub names its group", scrubbing, none, {std::string(kEventPoolStatusChanged),
                                                             std::string(kEventPoolScrubCompleted)},
       [](const ZfsPoolFields& m, const std::vector<Event>& ev) {
         // The group was active in the cache and is idle in the fresh record; that transition is
         // what yields the completed event. The status event comes first because the health also
         // went from scrubbing to online.
         const auto& e = Record<ScrubCompletedEvent>(ev, kEventPoolScrubCompleted);
         EXPECT_EQ(e.raid_group_ids, (std::vector<std::string>{"g1"}));
         EXPECT_TRUE(e.devices.empty());
         EXPECT_EQ(e.timestamp, kNow);
         EXPECT_FALSE(m.raid_groups.at("g1").is_scrubbing_active);
       }},
      {"a running scrub reports its progress at every merge", scrubbing, scrubbing,
       {std::string(kEventPoolScrubProgress)},
       [](const ZfsPoolFields&, const std::vector<Event>& ev) {
         const auto& e = Record<ScrubProgressEvent>(ev, kEventPoolScrubProgress);
         // The status is the same on both sides, so progress is the only event, carrying the fresh
         // 40 and 60.
         EXPECT_EQ(e.raid_groups, (std::vector<ScrubRaidGroupProgress>{{"g1", "", 40, 60}}));
       }},
      {"a paused scrub neither finished nor in progress",
       scrubbing, [](ZfsPoolFields& f) {
         // The fresh group is not marked active, which by itself would look like the finished
         // scrub above; the paused flag is what keeps the completed event away.
         f.raid_groups["g1"].is_scrubbing_paused = true;
         f.health_status = std::string(kPoolHealthStatusScrubbingPaused);
       },
       {std::string(kEventPoolStatusChanged)}, nullptr},
      {"a group seen for the first time reports no scrub", none,
       [](ZfsPoolFields& f) {
         // Without a cached counterpart there is no earlier scrub state to compare with, so g2 is
         // added silently even though it is active.
         f.raid_groups["g2"] = Group("g2", 2);
         f.raid_groups["g2"].is_scrubbing_active = true;
       },
       {}, [](const ZfsPoolFields& m, const std::vector<Event>&) { EXPECT_EQ(m.raid_groups.size(), 2u); }},
      {"activity flags follow the tool", [](ZfsPoolFields& f) {
         // Here the cache claims activity that the fresh record no longer shows. The flags must
         // fall back to false and the progress from 30 to 0, for metadata groups as well as raid
         // groups.
         f.raid_groups["g1"].is_resilver = true;
         f.raid_groups["g1"].is_expanding = true;
         f.metadata_groups["m1"] = Group("m1", 1);
         f.metadata_groups["m1"].is_resilver = true;
         f.metadata_groups["m1"].progress = 30;
       },
       [](ZfsPoolFields& f) { f.metadata_groups["m1"] = Group("m1", 1); }, {},
       [](const ZfsPoolFields& m, const std::vector<Event>&) {
         EXPECT_FALSE(m.raid_groups.at("g1").is_resilver);
         EXPECT_FALSE(m.raid_groups.at("g1").is_expanding);
         EXPECT_FALSE(m.metadata_groups.at("m1").is_resilver);
         EXPECT_EQ(m.metadata_groups.at("m1").progress, 0);
       }},
      {"a cached group keeps its identity and counters, a vanished one stays",
       [](ZfsPoolFields& f) {
         // These values differ from what the fresh group brings (number 1, no reason, no errors,
         // no spares), so finding them after the merge proves that they were kept and not copied
         // over.
         auto& g = f.raid_groups["g1"];
         g.number = 7;
         g.remnant_reason = "removal";
         g.read_errors = 3;
         g.spares = {{"ata-D9-part5", "ata-D8-part5"}};
         f.raid_groups["gone"] = Group("gone", 2);
       },
       [](ZfsPoolFields& f) {
         // State and capacity, in contrast, are taken from the fresh group. The group "gone" is
         // absent from the fresh record and still has to survive.
         f.raid_groups["g1"].state = "DEGRADED";
         f.raid_groups["g1"].capacity = 555;
       },
       {},
       [](const ZfsPoolFields& m, const std::vector<Event>&) {
         const auto& g = m.raid_groups.at("g1");
         EXPECT_EQ(g.number, 7);
         EXPECT_EQ(g.remnant_reason, "removal");
         EXPECT_EQ(g.read_errors, 3u);
         EXPECT_EQ(g.spares.size(), 1u);
         EXPECT_EQ(g.state, "DEGRADED");
         EXPECT_EQ(g.capacity, 555u);
         EXPECT_EQ(m.raid_groups.count("gone"), 1u);
       }},
      {"spares follow the tool, a removed one disappears",
       [](ZfsPoolFields& f) { f.spares = {{"s1", {"s1", "AVAIL"}}, {"s2", {"s2", "AVAIL"}}}; },
       [](ZfsPoolFields& f) { f.spares = {{"s1", {"s1", "INUSE"}}, {"s3", {"s3", "AVAIL"}}}; }, {},
       [](const ZfsPoolFields& m, const std::vector<Event>&) {
         EXPECT_EQ(m.spares, (std::map<std::string, ZfsSpare>{{"s1", {"s1", "INUSE"}}, {"s3", {"s3", "AVAIL"}}}));
       }},
      {"a cache operation stays while the state follows the tool",
       [](ZfsPoolFields& f) {
         // The fresh cache record has an empty operation, which must not erase the repairing mark,
         // while its state and its three numbers 20, 2 and 50 replace 10, 1 and 5.
         f.cache = {"l2arc", "online", std::string(kCacheOperationStatusRepairing), 10, 1, 5};
       },
       [](ZfsPoolFields& f) { f.cache = {"l2arc", "atRisk", "", 20, 2, 50}; }, {},
       [](const ZfsPoolFields& m, const std::vector<Event>&) {
         EXPECT_EQ(m.cache, (ZfsCache{"l2arc", "atRisk", std::string(kCacheOperationStatusRepairing), 20, 2, 50}));
       }},
      {"no cache device clears the cache record, operation included",
       [](ZfsPoolFields& f) {
         // The opposite of the case above: with no cache in the fresh record at all, there is
         // nothing left for the repairing mark to belong to and it goes too.
         f.cache = {"l2arc", "online", std::string(kCacheOperationStatusRepairing), 10, 1, 5};
       },
       none, {}, [](const ZfsPoolFields& m, const std::vector<Event>&) { EXPECT_EQ(m.cache, ZfsCache{}); }},
      {"an empty GUID keeps the cached one; identity is never touched",
       [](ZfsPoolFields& f) { f.raid_level = "raidz1"; },
       [](ZfsPoolFields& f) {
         // An empty GUID means that none was reported, so "42" stays. Number, id and level differ
         // from the cached ones and must be ignored.
         f.guid.clear();
         f.number = 9;
         f.id = "other";
         f.raid_level = "mirror";
       },
       {},
       [](const ZfsPoolFields& m, const std::vector<Event>&) {
         EXPECT_EQ(m.guid, "42");
         EXPECT_EQ(m.number, 1);
         EXPECT_EQ(m.id, "pool-a");
         EXPECT_EQ(m.raid_level, "raidz1");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both records are built anew in each round, so the edits of one case do not leak into the
    // next.
    ZfsPoolFields cf = Healthy();
    c.cached(cf);
    ZfsPoolFields ff = Healthy();
    c.fresh(ff);
    auto cached = NewZfsPool(cf);
    auto fresh = NewZfsPool(ff);
    // The merge changes cached in place and returns the events, so the snapshot below is the
    // merged record.
    auto events = MergeZfsPool(*cached, *fresh, disks_, kNow);
    EXPECT_EQ(Names(events), c.events);
    if (c.check) c.check(cached->Snapshot(), events);
  }
}

TEST_F(PoolMergeTest, AResumedScrubShowsAsScrubbingUntilTheToolReportsIt) {
  auto cached = NewZfsPool(Healthy());
  // The cached pool is given a hold deadline while the fresh one keeps saying online, as if the
  // tool had not noticed the resumed scrub yet.
  cached->scrub_resuming_until = kNow + kZfsScrubResumingHold;
  auto online = NewZfsPool(Healthy());

  // Held: the plain "online" shows as scrubbing, announced once.
  auto events = MergeZfsPool(*cached, *online, disks_, kNow);
  ASSERT_EQ(Names(events), (std::vector<std::string>{std::string(kEventPoolStatusChanged)}));
  EXPECT_EQ(Record<PoolStatusChangedEvent>(events, kEventPoolStatusChanged).status, kPoolStatusScrubbing);
  EXPECT_EQ(cached->Status(), kPoolStatusScrubbing);

  // Still held: the status did not move, so there is nothing to announce.
  EXPECT_TRUE(MergeZfsPool(*cached, *online, disks_, kNow + seconds(5)).empty());
  EXPECT_EQ(cached->Status(), kPoolStatusScrubbing);

  // The hold has run out: back to fully operational, deadline dropped.
  events = MergeZfsPool(*cached, *online, disks_, kNow + seconds(11));
  ASSERT_EQ(Names(events), (std::vector<std::string>{std::string(kEventPoolStatusChanged)}));
  EXPECT_EQ(Record<PoolStatusChangedEvent>(events, kEventPoolStatusChanged).old_status, kPoolStatusScrubbing);
  EXPECT_EQ(cached->scrub_resuming_until, Time{});

  // The tool reports the scrub within the hold: the deadline goes at once.
  cached->scrub_resuming_until = kNow + kZfsScrubResumingHold;
  ZfsPoolFields f = Healthy();
  f.health_status = std::string(kPoolHealthStatusScrubbing);
  MergeZfsPool(*cached, *NewZfsPool(f), disks_, kNow);
  // The same now is used as when the deadline was set, so it was cleared by the reported scrub and
  // not by running out.
  EXPECT_EQ(cached->scrub_resuming_until, Time{});

  // Another status leaves the deadline set, without effect.
  cached->scrub_resuming_until = kNow + kZfsScrubResumingHold;
  f.health_status = std::string(kPoolHealthStatusAtRisk);
  MergeZfsPool(*cached, *NewZfsPool(f), disks_, kNow);
  EXPECT_EQ(cached->Status(), kPoolStatusAtRisk);
  // The hold replaces only a plain online status, so atRisk shows through at once.
  EXPECT_EQ(cached->scrub_resuming_until, kNow + kZfsScrubResumingHold);
}

// Whole documents through the parser, over a pool cache loaded as start-up
// loads it (established pools "mounting").
class StatusMergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name make the directory unique, so tests running in parallel do
    // not overwrite or remove each other's files.
    dir_ = fs::temp_directory_path() / ("zfs-refresh-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // pool-a is listed itself, but pool-b only through a child dataset, which must not make pool-b
    // count as mounted.
    std::ofstream(dir_ / "mounts") << "pool-a /pool-a zfs rw 0 0\npool-b/child /pool-b/child zfs rw 0 0\n";
    // With 3 hits and 1 miss the expected read hit rate is 3 / (3 + 1), or 75 percent.
    std::ofstream(dir_ / "arcstats") << "l2_hits 4 3\nl2_misses 4 1\nl2_size 4 0\n";
    std::map<std::string, std::shared_ptr<ZfsPool>> stored;
    for (auto [id, number] : {std::pair{"pool-a", 1}, std::pair{"pool-b", 2}}) {
      ZfsPoolFields f;
      f.id = f.name = id;
      f.number = number;
      f.health_status = std::string(kPoolHealthStatusMounting);
      stored[id] = NewZfsPool(f);
    }
    pools_.Reset(stored);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Feeds one document through the parser and the merge. The caches and flags belong to the
  // fixture, so a later call sees the pools as the earlier one left them and may find
  // import_complete_ already set.
  ZfsRefreshResult Merge(const std::string& json, Time now = kNow) {
    const ZfsRefreshInputs in{pools_, disks_, import_complete_, service_active_, (dir_ / "arcstats").string(),
                              (dir_ / "mounts").string(), log_.Logger()};
    return MergeZfsPoolStatus(in, ParseZstgcorePoolStatus(json), now);
  }
  PoolStatus StatusOf(const std::string& id) const {
    auto p = pools_.GetPool(id);
    // Status() is read from several fields, so the pool's mutex is held in shared mode meanwhile.
    // The id has to be that of a cached pool.
    std::shared_lock lock(p->mu);
    return p->Status();
  }

  // Builds one pool entry whose mirror has guid 31, usage 10 and capacity 500. The state applies
  // to the pool and the mirror, while the root stays ONLINE. Inside spare-1 the faulted ata-F sits
  // beside the online spare ata-S, which is what makes the merge propose a detach. The extra text
  // is pasted in after the GUID and has to bring its own leading comma.
  static std::string Pool(const std::string& name, const std::string& state, const std::string& extra = "") {
    return "\"" + name + "\": {\"name\": \"" + name + "\", \"state\": \"" + state + "\", \"pool_guid\": 7" + extra +
           ", \"vdevs\": {\"" + name + "\": {\"name\": \"" + name +
           "\", \"vdev_type\": \"root\", \"state\": \"ONLINE\", \"vdevs\": {\"mirror-0\": {\"name\": \"mirror-0\", "
           "\"vdev_type\": \"mirror\", \"state\": \"" +
           state + "\", \"guid\": 31, \"alloc_space\": 10, \"def_space\": 500, \"vdevs\": {" +
           "\"ata-I-part5\": {\"name\": \"ata-I-part5\", \"vdev_type\": \"disk\", \"state\": \"ONLINE\"}, " +
           "\"spare-1\": {\"name\": \"spare-1\", \"vdev_type\": \"spare\", \"state\": \"ONLINE\", \"vdevs\": {" +
           "\"ata-F-part5\": {\"name\": \"ata-F-part5\", \"vdev_type\": \"disk\", \"state\": \"FAULTED\"}, " +
           "\"ata-S-part5\": {\"name\": \"ata-S-part5\", \"vdev_type\": \"disk\", \"class\": \"spare\", " +
           "\"state\": \"ONLINE\"}}}}}}}}}";
  }
  // Starts with a comma because it is passed as the extra text of Pool.
  static std::string L2(const std::string& state) {
    return ", \"l2cache\": {\"nvme-H-part1\": {\"name\": \"nvme-H-part1\", \"state\": \"" + state +
           "\", \"rep_dev_size\": 1000}}";
  }
  static std::string Doc(const std::vector<std::string>& pools) {
    std::string out = "{";
    // The string holds just the opening brace before the first pool, so the separator is added
    // from the second one on.
    for (const auto& p : pools) out += (out.size() > 1 ? ", " : "") + p;
    return out + "}";
  }

  fs::path dir_;
  vask::logger::testing::LogCapture log_;
  ZfsPoolCache pools_;
  ZfsDiskCache disks_{[](const std::string&) { return false; }};
  std::atomic<bool> import_complete_{false};
  // Tests switch this on to let an unreported pool turn from mounting to not found.
  std::atomic<bool> service_active_{false};
};

TEST_F(StatusMergeTest, StoredPoolsMountUntilReportedAndAreNotFoundOnceTheImportServiceIsActive) {
  auto result = Merge(Doc({Pool("pool-a", "ONLINE")}));
  EXPECT_FALSE(import_complete_.load());
  EXPECT_EQ(StatusOf("pool-a"), kPoolStatusFullyOperational);
  EXPECT_EQ(StatusOf("pool-b"), kPoolStatusMounting);
  {
    auto a = pools_.GetPool("pool-a")->Snapshot();
    EXPECT_EQ(a.mount_point, "/pool-a");
    EXPECT_EQ(a.mount_status, kMountStatusMounted);
    EXPECT_EQ(a.capacity, 500u);
    EXPECT_EQ(a.raid_groups.count("31"), 1u);
  }
  // Status, mount and usage of pool-a; nothing for the unreported pool-b.
  EXPECT_EQ(Names(result.events),
            (std::vector<std::string>{std::string(kEventPoolStatusChanged), std::string(kEventPoolMountStatusChanged),
                                      std::string(kEventPoolUsageChanged)}));
  // ata-F has failed and the online ata-S has taken its place, so the merge asks for ata-F to be
  // detached from pool-a.
  EXPECT_EQ(result.detaches, (std::vector<ZfsDiskDetach>{{"pool-a", "ata-F-part5"}}));

  service_active_ = true;
  result = Merge(Doc({Pool("pool-a", "ONLINE")}));
  // pool-a repeats its last report, and the change of pool-b to not found is visible in its status
  // but not announced.
  EXPECT_TRUE(result.events.empty());
  EXPECT_EQ(StatusOf("pool-b"), kPoolStatusStorageNotFound);

  // Reported at last: the tool's word replaces "notFound", and the initial
  // import is complete.
  result = Merge(Doc({Pool("pool-a", "ONLINE"), Pool("pool-b", "ONLINE")}));
  EXPECT_TRUE(import_complete_.load());
  EXPECT_EQ(StatusOf("pool-b"), kPoolStatusFullyOperational);
  // pool-b's child dataset is mounted, pool-b itself is not.
  EXPECT_EQ(pools_.GetPool("pool-b")->Snapshot().mount_status, kMountStatusUnmounted);
}

TEST_F(StatusMergeTest, APoolFromOutsideEntersOnceAndIsNeverMerged) {
  auto result = Merge(Doc({Pool("outside", "ONLINE")}));
  ASSERT_EQ(Names(result.events), (std::vector<std::string>{std::string(kEventPoolStatusChanged)}));
  const auto& e = Record<PoolStatusChangedEvent>(result.events, kEventPoolStatusChanged);
  // The pool had no entry before this merge, so there is no earlier status to report.
  EXPECT_EQ(e.old_status, "");
  EXPECT_EQ(e.status, kPoolStatusDorvoStorageFound);
  EXPECT_EQ(e.pool_id, "outside");
  EXPECT_EQ(e.pool_number, 3);  // the lowest free number
  EXPECT_EQ(pools_.TmpPools().size(), 1u);
  // The document contains the same faulted disk and spare that give a detach for pool-a; for a
  // pool from outside none is proposed.
  EXPECT_TRUE(result.detaches.empty());
  EXPECT_TRUE(log_.Contains("added pool: outside (health: dorvoStorageFound)"));

  const auto before = pools_.GetPool("outside")->Snapshot();
  // The report differs in state and adds a cache device, so an accidental merge would show up in
  // the snapshot comparison.
  result = Merge(Doc({Pool("outside", "DEGRADED", L2("ONLINE"))}));
  EXPECT_TRUE(result.events.empty());
  EXPECT_TRUE(result.detaches.empty());
  EXPECT_EQ(pools_.GetPool("outside")->Snapshot(), before);
  EXPECT_EQ(pools_.TmpPools().size(), 1u);
}

TEST_F(StatusMergeTest, CacheStatusChangesWaitForTheInitialImportAndGoOutAsOneEvent) {
  // pool-b is not reported yet: the change of pool-a's cache stays quiet.
  auto result = Merge(Doc({Pool("pool-a", "ONLINE", L2("ONLINE"))}));
  const auto quiet = Names(result.events);
  EXPECT_EQ(std::count(quiet.begin(), quiet.end(), kEventCacheStatusChanged), 0);
  // The cache record itself is updated although its event is withheld; 75 comes from the 3 hits
  // and 1 miss in the arcstats file.
  EXPECT_EQ(pools_.GetPool("pool-a")->Snapshot().cache.read_hit_rate, 75);

  // Both pools are reported now, so the import completes. pool-a's cache goes from ONLINE to
  // FAULTED and pool-b gains one, yet the two changes have to share a single event.
  result = Merge(Doc({Pool("pool-a", "ONLINE", L2("FAULTED")), Pool("pool-b", "ONLINE", L2("ONLINE"))}));
  const auto names = Names(result.events);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), kEventCacheStatusChanged);
  EXPECT_EQ(std::count(names.begin(), names.end(), kEventCacheStatusChanged), 1);
  const auto& e = Record<CacheStatusChangedEvent>(result.events, kEventCacheStatusChanged);
  EXPECT_EQ(e.pool_ids, (std::vector<std::string>{"pool-a", "pool-b"}));
  EXPECT_EQ(e.pool_numbers, (std::vector<int>{1, 2}));
  // The shared event has room for one pair of statuses, and this pair matches the change of
  // pool-a. The affected pools are in the lists, so the single pool fields stay empty and zero.
  EXPECT_EQ(e.old_status, kCacheStatusFullyOperational);
  EXPECT_EQ(e.status, kCacheStatusFailed);
  EXPECT_EQ(e.pool_id, "");
  EXPECT_EQ(e.pool_number, 0);

  // A cache operation mark keeps the statuses apart at every merge.
  pools_.GetPool("pool-a")->cache.operation_status = std::string(kCacheOperationStatusRepairing);
  result = Merge(Doc({Pool("pool-a", "ONLINE", L2("FAULTED")), Pool("pool-b", "ONLINE", L2("ONLINE"))}));
  EXPECT_EQ(Record<CacheStatusChangedEvent>(result.events, kEventCacheStatusChanged).old_status,
            kCacheStatusRepairing);
}

TEST_F(StatusMergeTest, ConcurrentSerialisedRefreshesPublishInTheOrderTheyMerged) {
  testing::EventLog log;
  log.Record<PoolUsageChangedEvent>(kEventPoolUsageChanged);
  std::mutex reads_mu;
  std::vector<std::uint64_t> read_usages;
  std::uint64_t next_usage = 0;
  // Every read reports a larger usage, and the tool answers slowly.
  RefreshSerialiser serialiser(
      [&] {
        std::string doc;
        {
          std::lock_guard lock(reads_mu);
          // Usages run 10, 20, 30, so each merge changes the value and gives a usage event, and
          // each event can be traced to its read.
          read_usages.push_back(++next_usage * 10);
          doc = Doc({Pool("pool-a", "ONLINE")});
          const std::string from = "\"alloc_space\": 10";
          // Relies on the exact text that Pool writes. If that text changes, find returns npos and
          // replace throws std::out_of_range.
          doc.replace(doc.find(from), from.size(), "\"alloc_space\": " + std::to_string(read_usages.back()));
        }
        // Sleeping between the read and the merge leaves room for another refresh to overtake this
        // one if the serialiser let them overlap.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Merging and publishing both happen inside the serialised function; publishing after Run
        // returned would let a later refresh get ahead.
        for (const auto& e : Merge(doc).events) e.PublishOn(log.Bus());
      },
      log_.Logger());
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { serialiser.Run(); });
  for (auto& t : callers) t.join();

  std::vector<std::uint64_t> published;
  for (const auto& e : log.Of<PoolUsageChangedEvent>(kEventPoolUsageChanged)) published.push_back(e.usage);
  // Waiting callers share refreshes, so eight calls may lead to fewer than eight reads. The test
  // therefore compares with what was read and not with a fixed list.
  EXPECT_EQ(published, read_usages);
  // The cache must also end on the newest read, so no older report was merged last.
  EXPECT_EQ(pools_.GetPool("pool-a")->Snapshot().usage, read_usages.back());
}

}  // namespace
}  // namespace sundrel::storage

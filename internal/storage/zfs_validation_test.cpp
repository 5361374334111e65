/*
 * Runs the request checks and their rule helpers on in-memory caches and compares the exact error
 * text, with an empty text standing for a pass. MakeDisk and MakePool turn short descriptions into
 * records, the fixture loads them into the caches, and MessageOf or ErrorOf turns a throw into a
 * value that can be compared. Tables of cases share one fixture state, which works because a check
 * changes nothing. The blocks after a table change the pool's status step by step, so their order
 * matters: a status or active group set in one block stays until a later one replaces it.
 */
#include "internal/storage/zfs_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/storage/errors.h"

namespace sundrel::storage {
namespace {

// Decimal terabyte, so sizes read plainly in the expected texts: 4 * kTB is printed as
// 4000000000000.
constexpr std::uint64_t kTB = 1'000'000'000'000;

// The defaults describe a free, healthy 4 TB HDD on the main unit, so a test names just what
// differs. Designated initializers must follow the declaration order, so moving a field here
// breaks the calls that skip over it.
struct TestDisk {
  std::string slot;
  std::string type = "HDD";
  std::uint64_t size = 4 * kTB;
  std::string location = "main";
  std::string format = "512E";
  // Left empty, the disk's own record names no pool. A cached pool may still list the disk by its
  // device key, which also makes it count as in use.
  std::string pool, group, meta;
  // The offline rule for group expansion reads this state: slot 31 is marked "offline" here
  // although its pool lists it as online.
  std::string pool_state;
  // A non-empty operation such as "erasing" or "initializing" makes a disk count as in use even
  // when it belongs to no pool.
  std::string operation;
  std::string smart = "optimal";
  bool has_zfs_data = false;
  bool spare = false;
  // Leaves dev_id unset, so the offline request finds no partition to act on and answers "device
  // partition not found".
  bool no_key = false;
};

// The device key under which pools list a member, for slot 1 "ata-1-part5". It must stay in step
// with the ID that MakeDisk stores, or a pool's members no longer lead back to their disks and the
// key lookup at the end finds nothing.
std::string KeyOf(const std::string& slot) { return "ata-" + slot + "-part5"; }

std::shared_ptr<ZfsDisk> MakeDisk(const TestDisk& s) {
  ZfsDiskFields f;
  f.slot_id = s.slot;
  f.type = s.type;
  f.size = s.size;
  f.location = s.location;
  f.sector_format = s.format;
  f.pool_id = s.pool;
  f.raid_group_id = s.group;
  f.metadata_group_id = s.meta;
  f.state_from_pool = s.pool_state;
  f.operation_status = s.operation;
  f.state_from_smart = s.smart;
  f.has_zfs_data = s.has_zfs_data;
  f.is_global_hot_spare = s.spare;
  // Stores the ID without the partition suffix, while pools and key lookups use the suffixed form
  // from KeyOf.
  if (!s.no_key) f.dev_id.Store("ata-" + s.slot);
  return NewZfsDisk(std::move(f));
}

// A recommended size of 0 stands for a group that has none; the replacement check then fails
// instead of accepting a disk of any size.
struct TestGroup {
  std::string id;
  std::string level = "raidz1";
  std::vector<std::string> member_slots;
  std::uint64_t recommended = 4 * kTB;
};

// The defaults give an idle, online pool, so the status rules pass until a test sets an operation
// or health status.
struct TestPool {
  std::string id = "P1";
  std::string level = "raidz1";
  std::string operation;
  std::string health = "online";
  std::string active_group;
  std::vector<TestGroup> groups;
  std::vector<TestGroup> metadata;
  std::vector<std::string> spare_slots;
};

// Builds the pool's side of membership from slot names. The disk records carry their own pool and
// group IDs, and nothing here ties the two together, so a test must give matching values on both
// sides unless the mismatch is what it tests.
std::shared_ptr<ZfsPool> MakePool(const TestPool& s) {
  auto p = NewZfsPool();
  p->id = s.id;
  p->name = "pool-" + s.id;
  p->raid_level = s.level;
  p->operation_status = s.operation;
  p->health_status = s.health;
  p->active_raid_group_id = s.active_group;
  // Pairs each wanted list with the address of its target map, so one loop body fills raid and
  // metadata groups alike and the writes land in the pool itself.
  for (auto [wanted, groups] : {std::pair{&s.groups, &p->raid_groups}, std::pair{&s.metadata, &p->metadata_groups}}) {
    for (const auto& g : *wanted) {
      ZfsGroup group;
      group.id = g.id;
      group.current_level = g.level;
      group.recommended_disk_size = g.recommended;
      // Members are listed as online whatever the disk record says, so an offline member in these
      // tests comes from the disk's pool_state alone.
      for (const auto& slot : g.member_slots) group.members.push_back({KeyOf(slot), "", "online", ""});
      (*groups)[g.id] = group;
    }
  }
  for (const auto& slot : s.spare_slots) p->spares[KeyOf(slot)] = {KeyOf(slot), "AVAIL"};
  return p;
}

// The message of what `check` throws, or empty when it passes.
std::string MessageOf(const std::function<void()>& check) {
  // Other exception types are not caught here and fail the test, rather than passing for a refused
  // request.
  try {
    check();
  } catch (const vask::errors::Error& e) {
    return e.what();
  }
  return {};
}

// Returns the error itself, so a test can check with Is which package errors it matches as well as
// its text. An empty optional means the check passed, and callers must test for that before they
// dereference it.
std::optional<vask::errors::Error> ErrorOf(const std::function<void()>& check) {
  try {
    check();
  } catch (const vask::errors::Error& e) {
    return e;
  }
  return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so caches and bus start empty and nothing carries
// over from one test to the next.
class ZfsValidationTest : public ::testing::Test {
 protected:
  ZfsValidationTest()
      : disks_([](const std::string&) { return false; }),
        cache_slots_([](const std::string&) { return false; }),
        bus_(NewEventBus()) {}

  // May be called more than once: the disks add up, as in PoolCreation, which uses the free disks
  // together with slots 20 to 24 from a second call.
  void AddDisks(const std::vector<TestDisk>& wanted) {
    std::vector<std::shared_ptr<ZfsDisk>> fresh;
    for (const auto& s : wanted) fresh.push_back(MakeDisk(s));
    disks_.UpdateDisks(fresh, *bus_, {}, {}, {});
  }
  // Reset takes the whole set of pools, so pools_map_ keeps the earlier ones and hands them over
  // again; with the new pool alone, adding P2 would drop P1. A repeated ID replaces the earlier
  // pool. The returned record is what tests pass as the `pool` argument and later change.
  std::shared_ptr<ZfsPool> AddPool(const TestPool& s) {
    auto p = MakePool(s);
    auto all = pools_map_;
    all[s.id] = p;
    pools_map_ = all;
    pools_.Reset(all);
    return p;
  }
  // Eight free 4 TB HDDs on the main unit (slots 1-8), two free SSDs (slots
  // 11, 12), an HDD on expansion unit 1 ("exp-1-1").
  void AddFreeDisks() {
    std::vector<TestDisk> wanted;
    for (int i = 1; i <= 8; ++i) wanted.push_back({.slot = std::to_string(i)});
    wanted.push_back({.slot = "11", .type = "SSD"});
    wanted.push_back({.slot = "12", .type = "SSD"});
    wanted.push_back({.slot = "exp-1-1", .location = "exp-1"});
    AddDisks(wanted);
  }

  ZfsPoolCache pools_;
  std::map<std::string, std::shared_ptr<ZfsPool>> pools_map_;
  ZfsDiskCache disks_;
  ZfsCacheSlotCache cache_slots_;
  std::shared_ptr<EventBus> bus_;
};

// The helpers take plain Disk values and need no cache. Their texts appear here bare; the request
// routines put a prefix such as "raid group 1 validation failed: " before them.
TEST(ZfsValidationRuleTest, RuleHelpersAnswerWithTheirTexts) {
  auto disk = [](std::string slot, std::string type, std::string location = "main", std::uint64_t size = 4 * kTB,
                 std::string format = "512E") {
    Disk d;
    d.slot_id = std::move(slot);
    d.type = std::move(type);
    d.location = std::move(location);
    d.size = size;
    d.sector_format = std::move(format);
    return d;
  };
  const Disk hdd = disk("1", "HDD"), hdd2 = disk("2", "HDD"), ssd = disk("3", "SSD"), ssd2 = disk("4", "SSD");
  const struct {
    const char* name;
    std::function<void()> check;
    std::string want;  // empty: passes
  } cases[] = {
      {"mirror of 2", [] { ValidateRAIDConfiguration("mirror", 2); }, ""},
      {"mirror of 3", [] { ValidateRAIDConfiguration("mirror", 3); }, "mirror requires exactly 2 devices, got 3"},
      {"raidz1 of 2", [] { ValidateRAIDConfiguration("raidz1", 2); }, "raidz1 requires at least 3 devices, got 2"},
      {"raidz2 of 3", [] { ValidateRAIDConfiguration("raidz2", 3); }, "raidz2 requires at least 4 devices, got 3"},
      {"raidz2 of 4", [] { ValidateRAIDConfiguration("raidz2", 4); }, ""},
      {"raidz3 of 4", [] { ValidateRAIDConfiguration("raidz3", 4); }, "raidz3 requires at least 5 devices, got 4"},
      {"raid5", [] { ValidateRAIDConfiguration("raid5", 4); }, "unsupported RAID level: raid5"},
      {"9 disks", [] { ValidateDiskCount(9); }, ""},
      {"10 disks", [] { ValidateDiskCount(10); }, "raid group cannot have more than 9 disks, got 10"},
      {"no disks have one type", [] { ValidateDiskTypes({}); }, ""},
      {"mixed types",
       [&] {
         // The numbers in this text are positions counted from 0, not slots: the SSD sits in slot
         // 3 but is reported as disk 2, compared with the type of disk 0. Group numbers in the
         // request texts count from 1.
         ValidateDiskTypes({hdd, hdd2, ssd});
       },
       "cannot mix disk types in same group: disk 2 is SSD but disk 0 is HDD"},
      {"one SSD as metadata", [&] { ValidateMetadataGroup({ssd}); },
       "metadata group requires at least 2 SSDs, got 1 disks"},
      {"HDD as metadata",
       [&] {
         // Two disks satisfy the minimum count, so the type rule is reached and names position 1.
         ValidateMetadataGroup({ssd, hdd});
       },
       "metadata group disk 1 must be SSD, found HDD"},
      {"two SSDs as metadata",
       [&] {
         ValidateMetadataGroup({ssd, ssd2});
       },
       ""},
      {"one location",
       [&] {
         ValidateLocation({hdd, hdd2});
       },
       ""},
      {"two locations",
       [&] {
         // The first disk sets the expected location, and the first one that differs from it is
         // named by its slot.
         ValidateLocation({hdd, disk("exp-1-1", "HDD", "exp-1")});
       },
       "all disks must be from the same location. Disk (SlotID: exp-1-1) has Location exp-1, expected main"},
      {"new vdev of SSDs to HDDs", [&] { ValidateAddVdevDiskType({ssd}, {hdd}); },
       "new vdev disk 3 type (SSD) does not match pool disk type (HDD)"},
      {"new vdev to a pool without disks", [&] { ValidateAddVdevDiskType({ssd}, {}); }, ""},
      {"smaller expansion disk",
       [&] {
         // The new disk is measured against the smallest member, here 3 TB out of 4 and 3, so 2 TB
         // is refused. An equal size passes, as the next case shows.
         ValidateExpandDiskSize({hdd, disk("5", "HDD", "main", 3 * kTB)}, disk("6", "HDD", "main", 2 * kTB));
       },
       "new disk size (2000000000000) is smaller than minimum existing disk size (3000000000000)"},
      {"expansion disk of the smallest size", [&] { ValidateExpandDiskSize({hdd}, hdd2); }, ""},
      {"4KN for 512E", [&] { ValidateReplaceSectorFormat(disk("7", "HDD", "main", kTB, "4KN"), hdd); },
       "sector format 4KN is not compatible with 512E (4KN cannot mix with 512N/512E)"},
      {"512N for 512E", [&] { ValidateReplaceSectorFormat(disk("7", "HDD", "main", kTB, "512N"), hdd); }, ""},
      {"4KN for 4KN",
       [&] { ValidateReplaceSectorFormat(disk("7", "HDD", "main", kTB, "4KN"), disk("8", "HDD", "main", kTB, "4KN")); },
       ""},
  };
  for (const auto& c : cases) {
    const auto err = ErrorOf(c.check);
    // A pass is turned into an empty text, so a rule that wrongly lets a case through fails this
    // comparison as well.
    EXPECT_EQ(err ? std::string(err->what()) : "", c.want) << c.name;
    if (err) {
      EXPECT_TRUE(Is(*err, ErrValidationFailed())) << c.name;
    }
  }
}

// Many cases would break more than one rule, so the expected texts also fix the order in which the
// rules run. Reordering checks in ValidateCreatePool can fail a case although each rule still
// works.
TEST_F(ZfsValidationTest, PoolCreation) {
  AddFreeDisks();
  // Slots 20 to 23 are each unavailable for a different reason: its own record, a pool's member
  // list, the hot spare mark, a running operation. Slot 24 holds foreign data and must still pass.
  AddDisks({{.slot = "20", .pool = "P1", .group = "G1"},
            {.slot = "21"},  // listed by P1 but not yet marked by a merge
            {.slot = "22", .spare = true},
            {.slot = "23", .operation = "erasing"},
            {.slot = "24", .smart = "foreign", .has_zfs_data = true}});
  // The member key "ata-21-part5" is the one link between P1 and slot 21, so the case for that
  // slot proves that the pools are searched as well as the disk records.
  AddPool({.id = "P1", .groups = {{.id = "G1", .member_slots = {"20", "21"}}}});
  auto raid = [](RaidLevel level, std::vector<std::vector<std::string>> groups,
                 std::vector<std::vector<std::string>> metadata = {}) {
    PoolCreateOpts o;
    o.prefer_level = std::move(level);
    for (auto& g : groups) o.raid_groups.push_back({false, std::move(g)});
    for (auto& m : metadata) o.metadata_groups.push_back({std::move(m)});
    return o;
  };
  // Eight cached slots and two unknown ones. The expected answer is the count of 10, not a missing
  // disk, so group size is judged on the requested IDs before the unknown ones are looked at.
  const std::vector<std::string> ten = {"1", "2", "3", "4", "5", "6", "7", "8", "x1", "x2"};
  const struct {
    const char* name;
    PoolCreateOpts opts;
    std::string want;
  } cases[] = {
      {"raidz1 of three", raid("raidz1", {{"1", "2", "3"}}), ""},
      {"with a metadata group", raid("raidz1", {{"1", "2", "3"}}, {{"11", "12"}}), ""},
      {"ten slots", raid("raidz1", {ten}),
       "raid group 1 validation failed: raid group cannot have more than 9 disks, got 10"},
      {"raidz2 of three", raid("raidz2", {{"1", "2", "3"}}),
       "raid group 1 validation failed: raidz2 requires at least 4 devices, got 3"},
      {"mirror of three in the second group", raid("mirror", {{"1", "2"}, {"3", "4", "5"}}),
       "raid group 2 validation failed: mirror requires exactly 2 devices, got 3"},
      {"unknown slots count toward the level", raid("mirror", {{"1", "x1", "x2"}}),
       "raid group 1 validation failed: mirror requires exactly 2 devices, got 3"},
      {"mixed types", raid("raidz1", {{"1", "2", "11"}}),
       "raid group 1 validation failed: cannot mix disk types in same group: disk 2 is SSD but disk 0 is HDD"},
      {"two metadata groups", raid("raidz1", {{"1", "2", "3"}}, {{"11"}, {"12"}}),
       "metadata group count validation failed: a pool can have at most 1 metadata group, got 2"},
      {"an HDD as metadata", raid("raidz1", {{"1", "2", "3"}}, {{"11", "4"}}),
       "metadata group 1 validation failed: metadata group disk 1 must be SSD, found HDD"},
      {"two locations", raid("raidz1", {{"1", "2", "exp-1-1"}}),
       "validate location failed: all disks must be from the same location. Disk (SlotID: exp-1-1) has Location "
       "exp-1, expected main"},
      {"a member of another pool", raid("raidz1", {{"1", "2", "20"}}), "validation failed: disk 20 is in use"},
      {"a disk another pool lists", raid("raidz1", {{"1", "2", "21"}}), "validation failed: disk 21 is in use"},
      {"a hot spare", raid("raidz1", {{"1", "2", "22"}}), "validation failed: disk 22 is in use"},
      {"a disk being erased", raid("raidz1", {{"1", "2", "23"}}), "validation failed: disk 23 is in use"},
      {"a foreign disk", raid("raidz1", {{"1", "2", "24"}}), ""},
      {"an unknown slot", raid("raidz1", {{"1", "2", "x1"}}), "validation failed: disk not found: slot x1"},
  };
  // The cases run one after another on the same caches with no reset, so a check that altered a
  // record could change the outcome of a later case.
  for (const auto& c : cases) {
    const auto err = ErrorOf([&] { ValidateCreatePool(pools_, disks_, c.opts); });
    EXPECT_EQ(err ? std::string(err->what()) : "", c.want) << c.name;
    if (err) {
      EXPECT_TRUE(Is(*err, ErrValidationFailed())) << c.name;
    }
  }
  // An unknown slot matches several errors at once. The loop above has already matched it to
  // ErrValidationFailed; here it must also match ErrDiskNotFound and the broader ErrNotFound, so a
  // caller can tell a missing disk from one in use.
  const auto unknown = ErrorOf([&] { ValidateCreatePool(pools_, disks_, raid("raidz1", {{"1", "2", "x1"}})); });
  // Stops the test here if nothing was thrown, because the next lines dereference the optional.
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(Is(*unknown, ErrDiskNotFound()));
  EXPECT_TRUE(Is(*unknown, ErrNotFound()));
}

// The request itself is valid and its three disks are free, so the temporary pool's status is the
// sole reason to refuse it. This shows that pools still being created are searched too, not just
// the established ones.
TEST_F(ZfsValidationTest, NoPoolIsCreatedWhileAnyPoolIsBeingCreated) {
  AddFreeDisks();
  auto creating = NewZfsPool();
  creating->id = "T1";
  creating->name = "tmp-1";
  // This status sits in operation_status, while the scrubbing, syncing and suspended cases set
  // health_status. The status rules have to look at both fields.
  creating->operation_status = std::string(kPoolStatusCreating);
  pools_.AddTmpPool(creating);
  PoolCreateOpts o{"raidz1", {{false, {"1", "2", "3"}}}, {}, false};
  const auto err = ErrorOf([&] { ValidateCreatePool(pools_, disks_, o); });
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->what(), "check system pools validation failed: validation failed: tmp-1 is in creating state");
  EXPECT_TRUE(Is(*err, ErrValidationFailed()));
}

// P1 starts online, so the table exercises the group and disk rules; the pool's status is changed
// only after the loop.
TEST_F(ZfsValidationTest, PoolUpdate) {
  AddFreeDisks();
  // G1 has an offline member, G2 is a mirror and M1 is a metadata group of SSDs, so each group
  // meets a different expansion rule. Slot 40 belongs to another pool, and slot 41 is free but
  // smaller than the members of G1.
  AddDisks({{.slot = "30", .pool = "P1", .group = "G1"},
            {.slot = "31", .pool = "P1", .group = "G1", .pool_state = "offline"},
            {.slot = "32", .pool = "P1", .group = "G1"},
            {.slot = "33", .type = "SSD", .pool = "P1", .meta = "M1"},
            {.slot = "34", .type = "SSD", .pool = "P1", .meta = "M1"},
            {.slot = "35", .pool = "P1", .group = "G2"},
            {.slot = "36", .pool = "P1", .group = "G2"},
            {.slot = "40", .pool = "P2", .group = "H1"},
            {.slot = "41", .size = 2 * kTB}});
  auto p1 = AddPool({.id = "P1",
                     .groups = {{.id = "G1", .member_slots = {"30", "31", "32"}},
                                {.id = "G2", .level = "mirror", .member_slots = {"35", "36"}}},
                     .metadata = {{.id = "M1", .level = "mirror", .member_slots = {"33", "34"}}}});
  AddPool({.id = "P2", .groups = {{.id = "H1", .member_slots = {"40"}}}});
  auto update = [](std::function<void(PoolUpdateOpts&)> fill) {
    PoolUpdateOpts o;
    o.pool_id = "P1";
    fill(o);
    return o;
  };
  const struct {
    const char* name;
    PoolUpdateOpts opts;
    std::string want;
  } cases[] = {
      {"a new raidz1 group", update([](auto& o) {
         o.new_raid_groups = {{false, {"1", "2", "3"}}};
       }),
       ""},
      {"a new group of SSDs", update([](auto& o) {
         // Slot x is in no cache, yet the answer is the type mismatch of slot 11: lookups for the
         // type rule skip unknown slots, and a missing disk is reported later.
         o.new_raid_groups = {{false, {"11", "12", "x"}}};
       }),
       "new vdev 1 validate disk type failed: new vdev disk 11 type (SSD) does not match pool disk type (HDD)"},
      {"a new group of two at raidz1", update([](auto& o) {
         // The request names no level; the two disks are measured against raidz1, the level P1 was
         // built with.
         o.new_raid_groups = {{false, {"1", "2"}}};
       }),
       "new vdev 1 validate RAID configuration failed: raidz1 requires at least 3 devices, got 2"},
      {"a second metadata group", update([](auto& o) {
         // Existing groups count too: M1 and the new group make 2, over the limit of 1, although
         // the request adds just one.
         o.new_metadata_groups = {{{"11", "12"}}};
       }),
       "metadata group count validation failed: a pool can have at most 1 metadata group, got 2"},
      {"a new group from another unit", update([](auto& o) {
         o.new_raid_groups = {{false, {"1", "2", "exp-1-1"}}};
       }),
       "validate location failed: all disks must be from the same location. Disk (SlotID: exp-1-1) has Location "
       "exp-1, expected main"},
      {"expanding a mirror", update([](auto& o) {
         o.expand_raid_groups = {{"G2", {"1"}}};
       }),
       "vdev G2 is mirror, cannot expand"},
      {"expanding an unknown group", update([](auto& o) {
         o.expand_raid_groups = {{"G9", {"1"}}};
       }),
       "vdev G9 not found"},
      {"expanding by a smaller disk", update([](auto& o) {
         // G1 also has an offline member, but the size text comes out, so the size rule runs
         // before the offline rule.
         o.expand_raid_groups = {{"G1", {"41"}}};
       }),
       "vdev validate disk size failed: new disk size (2000000000000) is smaller than minimum existing disk size "
       "(4000000000000)"},
      {"expanding a group with an offline member", update([](auto& o) {
         // Slot 1 is as large as the smallest member and passes the size rule, which lets the
         // request reach the offline rule.
         o.expand_raid_groups = {{"G1", {"1"}}};
       }),
       "raid group G1 validation failed: validation failed: raid group has offline disks (slots: 31), please online "
       "or replace them before expanding"},
      {"expanding an unknown metadata group", update([](auto& o) {
         o.expand_metadata_groups = {{"M9", {"11"}}};
       }),
       "metadata group M9 not found"},
      {"expanding the metadata group", update([](auto& o) {
         // M1 is a mirror as well, yet it may grow: the refusal to expand a mirror, seen with G2,
         // does not apply to metadata groups.
         o.expand_metadata_groups = {{"M1", {"11"}}};
       }),
       ""},
      {"a new group with a disk of another pool", update([](auto& o) {
         o.new_raid_groups = {{false, {"1", "2", "40"}}};
       }),
       "validation failed: disk 40 is in use"},
      {"expanding the metadata group by one of its own", update([](auto& o) {
         // Membership in the very group being expanded counts as in use, so a disk cannot be added
         // twice.
         o.expand_metadata_groups = {{"M1", {"33"}}};
       }),
       "validation failed: disk 33 is in use"},
  };
  for (const auto& c : cases) {
    const auto err = ErrorOf([&] { ValidateUpdatePool(pools_, *p1, disks_, c.opts); });
    EXPECT_EQ(err ? std::string(err->what()) : "", c.want) << c.name;
    if (err) {
      EXPECT_TRUE(Is(*err, ErrValidationFailed())) << c.name;
    }
  }

  {
    // The lock guards the write and must be released before the check runs, because the check
    // locks records itself to read them.
    std::unique_lock lock(p1->mu);
    p1->health_status = std::string(kPoolStatusScrubbing);
  }
  // This is the request that passed as the first case of the table; just the pool's status has
  // changed.
  EXPECT_EQ(MessageOf([&] {
              ValidateUpdatePool(pools_, *p1, disks_, update([](auto& o) {
                                   o.new_raid_groups = {{false, {"1", "2", "3"}}};
                                 }));
            }),
            "pool-P1 validate status failed: validation failed: pool-P1 is in scrubbing state");
}

// The members of G1 are online here. In the test above the offline slot 31 would stop an expansion
// of G1 before the new disks were checked for use, so this rule needs a pool of its own.
TEST_F(ZfsValidationTest, ExpansionOfAnOnlineGroupByAnotherPoolsMemberIsRefused) {
  AddDisks({{.slot = "30", .pool = "P1", .group = "G1"},
            {.slot = "31", .pool = "P1", .group = "G1"},
            {.slot = "32", .pool = "P1", .group = "G1"},
            {.slot = "40", .pool = "P2", .group = "H1"},
            {.slot = "5", .operation = "initializing"},
            {.slot = "6"}});
  auto p1 = AddPool({.id = "P1", .groups = {{.id = "G1", .member_slots = {"30", "31", "32"}}}});
  AddPool({.id = "P2", .groups = {{.id = "H1", .member_slots = {"40"}}}});
  // Slot 6 is free and comes first in the request, so the refusal must come from the second disk;
  // a check that looked at the first new disk alone would let both cases pass.
  for (const char* slot : {"40", "5"}) {
    PoolUpdateOpts o;
    o.pool_id = "P1";
    o.expand_raid_groups = {{"G1", {"6", slot}}};
    const auto err = ErrorOf([&] { ValidateUpdatePool(pools_, *p1, disks_, o); });
    ASSERT_TRUE(err) << slot;
    EXPECT_EQ(std::string(err->what()), std::string("validation failed: disk ") + slot + " is in use");
    EXPECT_TRUE(Is(*err, ErrValidationFailed()));
  }
}

// Slots 11 to 15 each differ from slot 1 in a single property, while slot 10 matches it, so each
// refusal can be traced to one rule.
TEST_F(ZfsValidationTest, DiskReplacement) {
  AddDisks({{.slot = "1", .pool = "P1", .group = "G1"},
            {.slot = "2", .pool = "P1", .group = "G0"},
            {.slot = "3", .type = "SSD", .pool = "P1", .meta = "M1"},
            {.slot = "10"},
            {.slot = "11", .format = "4KN"},
            {.slot = "12", .format = "512N"},
            {.slot = "13", .size = 3 * kTB},
            {.slot = "14", .type = "SSD"},
            {.slot = "15", .location = "exp-1"}});
  // G1 keeps the default recommended size of 4 TB, which the 3 TB slot 13 misses. G0 has none, and
  // M1 asks for 1 TB, so the 4 TB slot 10 passes there on size and fails on type.
  auto p1 =
      AddPool({.id = "P1",
               .active_group = "G1",
               .groups = {{.id = "G1", .member_slots = {"1"}}, {.id = "G0", .member_slots = {"2"}, .recommended = 0}},
               .metadata = {{.id = "M1", .member_slots = {"3"}, .recommended = kTB}}});
  // Builds a request with one pair, old slot first. In the location case the message shows the new
  // disk's unit as the expected one and names the old disk, so the new disk is the reference
  // there.
  auto replace = [](std::string from, std::string to) { return DiskReplacesOpts{{{std::move(from), std::move(to)}}}; };
  const struct {
    const char* name;
    DiskReplacesOpts opts;
    std::string want;
  } cases[] = {
      {"by a free disk", replace("1", "10"), ""},
      {"by itself", replace("1", "1"), "validation failed: old disk and new disk are the same"},
      {"an unknown old disk", replace("9", "10"), "disk not found: slot 9"},
      {"by an unknown disk", replace("1", "9"), "disk not found: slot 9"},
      {"by another unit's disk", replace("1", "15"),
       "validate location failed: all disks must be from the same location. Disk (SlotID: 1) has Location main, "
       "expected exp-1"},
      {"4KN for 512E", replace("1", "11"),
       "validate replace sector format failed: sector format 4KN is not compatible with 512E (4KN cannot mix with "
       "512N/512E)"},
      {"512N for 512E", replace("1", "12"), ""},
      {"by a smaller disk", replace("1", "13"),
       "validate replace disk size failed: new disk size (3000000000000) is smaller than raid group recommended size "
       "(4000000000000)"},
      {"in a group without a recommended size", replace("2", "10"),
       "validate replace disk size failed: failed to get recommended size for raid group(G0) or metadata group()"},
      {"an HDD for an SSD", replace("3", "10"),
       "validate replace disk type failed: new disk type (HDD) does not match old disk type (SSD)"},
      {"by an SSD", replace("1", "14"),
       "validate replace disk type failed: new disk type (SSD) does not match old disk type (HDD)"},
  };
  // Compares texts only. An unknown slot is reported here without the "validation failed" prefix
  // that pool creation puts before it, and the line after the loop matches it to ErrNotFound.
  for (const auto& c : cases) {
    const auto err = ErrorOf([&] { ValidateReplaceDiskRequests(*p1, disks_, c.opts); });
    EXPECT_EQ(err ? std::string(err->what()) : "", c.want) << c.name;
  }
  EXPECT_TRUE(Is(*ErrorOf([&] { ValidateReplaceDiskRequests(*p1, disks_, replace("9", "10")); }), ErrNotFound()));

  // The active group while the pool resilvers; another group goes on.
  {
    std::unique_lock lock(p1->mu);
    p1->health_status = std::string(kPoolStatusSyncing);
  }
  EXPECT_EQ(MessageOf([&] { ValidateReplaceDiskRequests(*p1, disks_, replace("1", "10")); }),
            "validate raid group status failed: validation failed: raid group G1 is in syncing state");
  // The refusal for size is what shows that G0 got past the status rule: G1 is the active group,
  // so syncing blocks G1 alone, and the status rule runs before the size rule.
  EXPECT_EQ(MessageOf([&] { ValidateReplaceDiskRequests(*p1, disks_, replace("2", "10")); }),
            "validate replace disk size failed: failed to get recommended size for raid group(G0) or metadata group()");
  {
    std::unique_lock lock(p1->mu);
    // Suspended blocks the pool as a whole, so the text names the pool and no longer the active
    // group.
    p1->health_status = std::string(kPoolStatusSuspended);
  }
  EXPECT_EQ(MessageOf([&] { ValidateReplaceDiskRequests(*p1, disks_, replace("1", "10")); }),
            "validate pool status failed: validation failed: pool-P1 is in suspended state");
}

// Taking a disk offline and erasing it ask for different disk states: offline wants optimal or
// atRisk, erasing a member wants atRisk or failed. Slot 3 is atRisk and suits both, so the later
// steps use it where the pool's status alone should decide.
TEST_F(ZfsValidationTest, TakingADiskOfflineAndErasingAMember) {
  AddDisks({{.slot = "1", .pool = "P1", .group = "G1"},
            {.slot = "2", .pool = "P1", .group = "G1", .smart = "failed"},
            {.slot = "3", .pool = "P1", .group = "G1", .smart = "atRisk"},
            {.slot = "4", .pool = "P1", .group = "G1", .no_key = true},
            {.slot = "5"}});
  // Slot 4 is left out of the members because it has no device key a pool could list; its own
  // record still places it in G1.
  auto p1 = AddPool({.id = "P1", .groups = {{.id = "G1", .member_slots = {"1", "2", "3"}}}});
  const struct {
    const char* name;
    std::function<void()> check;
    std::string want;
  } idle[] = {
      {"offline an optimal member", [&] { ValidateOfflineDiskRequest(*p1, disks_, "1"); }, ""},
      {"offline a failed member", [&] { ValidateOfflineDiskRequest(*p1, disks_, "2"); },
       "validation failed: disk state must be Optimal or At Risk, current state: failed"},
      {"offline an unknown slot", [&] { ValidateOfflineDiskRequest(*p1, disks_, "9"); }, "disk not found: slot 9"},
      {"offline a disk without a partition", [&] { ValidateOfflineDiskRequest(*p1, disks_, "4"); },
       "validation failed: device partition not found"},
      {"erase a disk of no pool", [&] { ValidateEraseDiskRequest(*p1, disks_, "5"); }, ""},
      {"erase an optimal member", [&] { ValidateEraseDiskRequest(*p1, disks_, "1"); },
       "validation failed: cannot remove disk 1 (state: optimal) which is not atRisk or failed state"},
      {"erase a failed member", [&] { ValidateEraseDiskRequest(*p1, disks_, "2"); }, ""},
      {"erase an unknown slot", [&] { ValidateEraseDiskRequest(*p1, disks_, "9"); }, "disk not found: slot 9"},
      {"delete the pool", [&] { ValidateDeletePool(*p1); }, ""},
  };
  for (const auto& c : idle) EXPECT_EQ(MessageOf(c.check), c.want) << c.name;

  {
    std::unique_lock lock(p1->mu);
    p1->health_status = std::string(kPoolStatusSyncing);
    // P1 was built without an active group, so setting the status alone would not block G1.
    p1->active_raid_group_id = "G1";
  }
  EXPECT_EQ(MessageOf([&] { ValidateOfflineDiskRequest(*p1, disks_, "3"); }),
            "cannot offline disk: validation failed: raid group G1 is in syncing state");
  EXPECT_EQ(MessageOf([&] { ValidateEraseDiskRequest(*p1, disks_, "3"); }),
            "cannot remove disk: validation failed: raid group G1 is in syncing state");
  {
    // The two requests part here: a paused scrub still forbids taking a disk offline but allows
    // erasing a member that is atRisk.
    std::unique_lock lock(p1->mu);
    p1->health_status = std::string(kPoolStatusScrubbingPaused);
  }
  EXPECT_EQ(MessageOf([&] { ValidateOfflineDiskRequest(*p1, disks_, "1"); }),
            "cannot offline disk: validation failed: pool-P1 is in scrubbingPaused state");
  EXPECT_EQ(MessageOf([&] { ValidateEraseDiskRequest(*p1, disks_, "3"); }), "");
  {
    // Suspended is refused both for deleting the pool and for erasing a member, even one in an
    // acceptable state.
    std::unique_lock lock(p1->mu);
    p1->health_status = std::string(kPoolStatusSuspended);
  }
  EXPECT_EQ(MessageOf([&] { ValidateDeletePool(*p1); }),
            "cannot delete pool: validation failed: pool-P1 is in suspended state");
  EXPECT_EQ(MessageOf([&] { ValidateEraseDiskRequest(*p1, disks_, "3"); }),
            "cannot remove disk: validation failed: pool-P1 is in suspended state");
}

// Walks through the rules in the order they run, clearing one obstacle at a time: pool IDs given,
// a slot present, no slot assigned, one slot optimal, then the pools themselves.
TEST_F(ZfsValidationTest, CacheCreation) {
  AddPool({.id = "P1"});
  AddPool({.id = "P2", .health = "suspended"});
  auto tmp = NewZfsPool();
  tmp->id = "T1";
  pools_.AddTmpPool(tmp);
  auto create = [&](std::vector<std::string> ids) {
    return ErrorOf([&] { ValidateCreateCache(cache_slots_, pools_, {"", std::move(ids), "readOnly"}); });
  };
  auto slot = [](std::string id, std::string smart, std::vector<std::string> pools = {}) {
    ZfsCacheSlotFields f;
    f.slot_id = std::move(id);
    f.state_from_smart = std::move(smart);
    f.pool_ids = std::move(pools);
    return NewZfsCacheSlot(std::move(f));
  };

  // The slot cache is still empty at this point, so the missing pool IDs are reported before the
  // missing slots.
  EXPECT_STREQ(create({})->what(), "poolIDs is required for ZFS");
  auto none = create({"P1"});
  EXPECT_STREQ(none->what(), "no cache slots available: cache slot not found");
  EXPECT_TRUE(Is(*none, ErrCacheSlotNotFound()));
  EXPECT_TRUE(Is(*none, ErrNotFound()));

  // c1 has failed but c2 is assigned, and the assignment is what gets reported, before the slots'
  // health matters. The pool IDs are printed in the order the slot holds them, P9 before P8.
  cache_slots_.UpdateCacheSlots({slot("c1", "failed"), slot("c2", "optimal", {"P9", "P8"})}, *bus_, {});
  auto assigned = create({"P1"});
  EXPECT_STREQ(assigned->what(), "cache slot c2 is already assigned to pools [P9 P8]: cache already exist");
  EXPECT_TRUE(Is(*assigned, ErrCacheAlreadyExist()));

  // Starts again without c2, so that its assignment cannot answer before the rule for an optimal
  // slot is reached.
  cache_slots_.Reset();
  cache_slots_.UpdateCacheSlots({slot("c1", "failed")}, *bus_, {});
  auto no_optimal = create({"P1"});
  EXPECT_STREQ(no_optimal->what(), "no cache slots in optimal state: cache slot not found");
  EXPECT_TRUE(Is(*no_optimal, ErrCacheSlotNotFound()));

  // An optimal slot without pools satisfies the slot rules, so the remaining calls reach the rules
  // for the pools.
  cache_slots_.UpdateCacheSlots({slot("c2", "optimal")}, *bus_, {});
  EXPECT_FALSE(create({"P1"}));
  // T1 exists only as a temporary pool and counts as not found for a cache. P1 comes first and
  // passes, which shows that later IDs are checked too.
  auto in_creation = create({"P1", "T1"});
  EXPECT_STREQ(in_creation->what(), "pool T1: pool not found");
  EXPECT_TRUE(Is(*in_creation, ErrPoolNotFound()));
  EXPECT_STREQ(create({"P1", "P2"})->what(), "validation failed: pool-P2 is in suspended state");
}

TEST_F(ZfsValidationTest, LookupsSkipUnknownSlotsAndKeys) {
  AddDisks({{.slot = "1"}, {.slot = "2"}});
  // The request is out of slot order with an unknown ID in the middle: the result must follow the
  // request, 2 before 1, and close the gap. A caller therefore cannot match results to requested
  // IDs by position.
  auto found = GetDisksBySlotIDs(disks_, {"2", "x", "1"});
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].slot_id, "2");
  EXPECT_EQ(found[1].slot_id, "1");
  EXPECT_EQ(ConvertPreferredDeviceKeysToSlotIDs(disks_, {KeyOf("1"), "nope", KeyOf("2")}),
            (std::vector<std::string>{"1", "2"}));
}

}  // namespace
}  // namespace sundrel::storage

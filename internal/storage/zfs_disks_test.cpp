/*
 * Tests the disk refresh, the reasons for not fitting a group, the pool lookups and the expansion
 * units, with real caches and hand-built firmware messages. Helpers build slots, groups and pools
 * whose device keys match each other, and the fixture feeds them through UpdateZfsDisks or
 * UpdateExpansions. The caches, the event log and the list of checked disks live in the fixture,
 * so successive updates within a test build on one another. Several tests depend on that, because
 * reasons appear one update late and a detached unit must stay gone through later refreshes.
 */
#include "internal/storage/zfs_disks.h"

#include <gtest/gtest.h>

#include "internal/storage/events.h"
#include "internal/storage/zfs_expansions.h"
#include "internal/storage/zfs_test_util.h"
#include "proto/norvi/firmware/accessory/v1/peripheral.pb.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage {
namespace {

namespace fw = norvi::firmware::storage::v2;
namespace acc = norvi::firmware::accessory::v1;
using testing::EventLog;

constexpr std::uint64_t kTB = 1'000'000'000'000;
// Spelled out as text because the records store the protobuf names of the reasons, not the enum
// values.
const std::string kLowerRpm = "DISK_INCOMPATIBLE_REASON_LOWER_RPM";
const std::string kHigherRpm = "DISK_INCOMPATIBLE_REASON_HIGHER_RPM";
const std::string kLarger = "DISK_INCOMPATIBLE_REASON_LARGER_SIZE";
const std::string kSmaller = "DISK_INCOMPATIBLE_REASON_SMALLER_SIZE";
const std::string kType = "DISK_INCOMPATIBLE_REASON_DIFFERENT_TYPE";

// The defaults describe a healthy 4 TB, 7200 rpm HDD, which agrees with the default recommended
// size in Group. A case names just the fields in which its disk differs.
struct TestSlot {
  std::uint32_t index = 1;
  fw::DiskType type = fw::DISK_TYPE_HDD;
  std::uint64_t size = 4 * kTB;
  std::uint32_t rpm = 7200;
  fw::DeviceHealthStatus health = fw::DEVICE_HEALTH_STATUS_HEALTHY;
  std::string by_id;  // "ata-<index>" when empty
};

fw::SlotDisk FirmwareSlot(const TestSlot& s) {
  fw::SlotDisk slot;
  slot.set_index(s.index);
  slot.set_state(fw::SLOT_STATE_PRESENT);
  auto* disk = slot.mutable_disk();
  disk->set_device("sd" + std::to_string(s.index));
  disk->set_status(s.health);
  // The by-id follows the index, so slot 4 becomes "ata-4" and its pool member is KeyOf("ata-4").
  disk->mutable_identifier()->set_by_id(s.by_id.empty() ? "ata-" + std::to_string(s.index) : s.by_id);
  auto* smart = disk->mutable_info()->mutable_smart_info();
  smart->set_type(s.type);
  smart->set_model("M");
  smart->set_serial("S" + std::to_string(s.index));
  smart->set_size_bytes(s.size);
  // The same for all slots, so the sector format never adds a reason in these tests.
  smart->set_sector_format(fw::DISK_SECTOR_FORMAT_512E);
  // An SSD gets no HDD block, and the converter then records 0 rpm for it.
  if (s.type == fw::DISK_TYPE_HDD) smart->mutable_hdd()->set_rpm(s.rpm);
  return slot;
}

SlotDisk MainSlot(const TestSlot& s) {
  return SlotDisk{std::string(kEnclosureTypeMain), 0, std::make_shared<const fw::SlotDisk>(FirmwareSlot(s))};
}

// The form in which pools name these disks: "ata-1" becomes "ata-1-part5". A member or spare named
// otherwise would not meet its disk in the membership maps.
std::string KeyOf(const std::string& by_id) { return by_id + "-part5"; }

// `states` may be shorter than `keys`; the members left over are "online".
ZfsGroup Group(std::string id, std::vector<std::string> keys, std::uint64_t recommended = 4 * kTB,
               std::vector<std::string> states = {}) {
  ZfsGroup g;
  g.id = std::move(id);
  g.current_level = "raidz1";
  g.recommended_disk_size = recommended;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The path contains the member's name, so BuildZfsPoolMaps adds no alias for it.
    g.members.push_back({keys[i], "/dev/disk/by-id/" + keys[i], i < states.size() ? states[i] : "online", ""});
  }
  return g;
}

class ZfsDisksTest : public ::testing::Test {
 protected:
  ZfsDisksTest() : disks_([](const std::string&) { return false; }) {
    log_.Record<DiskStateChangedEvent>(kEventDiskStateChanged);
    log_.Record<AnalyticsDiskStateChangedEvent>(kEventAnalyticsDiskStateChanged);
    log_.Record<DiskStatUpdatedEvent>(kEventDiskStatUpdated);
    log_.Record<PoolActionCompletedEvent>(kEventPoolActionCompleted);
    log_.Record<ExpansionConnectedEvent>(kEventExpansionConnected);
    log_.Record<ExpansionDisconnectedEvent>(kEventExpansionDisconnected);
    log_.Record<ExpansionStatusChangedEvent>(kEventExpansionStatusChanged);
  }
  // Each call makes a new bundle of references to the same fixture caches. The SMART lookup is
  // left empty, and the new-disk check appends one list of slot IDs per call, so checked_ shows
  // both how often it ran and for which disks.
  ZfsDiskRefresh Refresh() {
    return ZfsDiskRefresh{pools_,
                          disks_,
                          raw_,
                          log_.Bus(),
                          capture_.Logger(),
                          {},
                          [this](const std::vector<std::shared_ptr<ZfsDisk>>& d) {
                            std::vector<std::string> ids;
                            for (const auto& x : d) ids.push_back(x->slot_id);
                            checked_.push_back(ids);
                          }};
  }
  // Keeps the pools added so far in all_ and resets the cache with the whole set, so a second pool
  // doesn't push out the first. Adding an ID again replaces that pool, which the table test relies
  // on between cases.
  std::shared_ptr<ZfsPool> AddPool(std::string id, std::vector<ZfsGroup> groups, std::vector<ZfsGroup> metadata = {},
                                   std::vector<std::string> spares = {}, std::string health = "online") {
    auto p = NewZfsPool();
    p->id = id;
    p->name = "pool-" + id;
    // Counts from 1 in the order of adding: P1 gets 1, P2 gets 2.
    p->number = static_cast<int>(all_.size()) + 1;
    p->health_status = std::move(health);
    for (auto& g : groups) p->raid_groups[g.id] = g;
    for (auto& g : metadata) p->metadata_groups[g.id] = g;
    for (auto& s : spares) p->spares[s] = {s, "AVAIL"};
    all_[id] = p;
    pools_.Reset(all_);
    return p;
  }
  // The slot must have a record, as the result of GetDisk is dereferenced unchecked.
  std::vector<std::string> ReasonsOf(const std::string& slot) {
    return disks_.GetDisk(slot)->ToDisk().incompatible_reasons;
  }

  vask::logger::testing::LogCapture capture_;
  EventLog log_;
  ZfsPoolCache pools_;
  std::map<std::string, std::shared_ptr<ZfsPool>> all_;
  ZfsDiskCache disks_;
  SlotCache raw_;
  std::vector<std::vector<std::string>> checked_;
};

TEST_F(ZfsDisksTest, AFasterSmallerMajorityMarksTheSlowerLargerDiskOneUpdateLater) {
  AddPool("P1", {Group("G1", {KeyOf("ata-1"), KeyOf("ata-2"), KeyOf("ata-3"), KeyOf("ata-4")})});
  const std::vector<SlotDisk> slots = {MainSlot({.index = 1}), MainSlot({.index = 2}), MainSlot({.index = 3}),
                                       MainSlot({.index = 4, .size = 8 * kTB, .rpm = 5400})};
  // The disk cache is still empty when the reasons are worked out, so there is nothing to compare.
  // Pool and group IDs come from the pool maps and are already right after this first update.
  UpdateZfsDisks(Refresh(), slots);
  // Reasons are judged on the records as they stood before this update.
  EXPECT_TRUE(ReasonsOf("4").empty());
  const Disk four = disks_.GetDisk("4")->ToDisk();
  EXPECT_EQ(four.pool_id, "P1");
  EXPECT_EQ(four.raid_group_id, "G1");
  // All four slots were unknown before the merge, and they arrive in a single call.
  ASSERT_EQ(checked_.size(), 1u);
  EXPECT_EQ(checked_[0], (std::vector<std::string>{"1", "2", "3", "4"}));

  UpdateZfsDisks(Refresh(), slots);
  // Three disks at 7200 rpm outvote one at 5400, and 8 TB exceeds the recommended 4 TB. The speed
  // reason comes before the size reason because that is the order in which they are checked.
  EXPECT_EQ(ReasonsOf("4"), (std::vector<std::string>{kLowerRpm, kLarger}));
  for (const char* s : {"1", "2", "3"}) EXPECT_TRUE(ReasonsOf(s).empty()) << s;
  EXPECT_EQ(checked_.size(), 1u) << "no disk was new the second time";
}

TEST_F(ZfsDisksTest, IncompatibilityReasons) {
  // In the second case the online members run at 5400, 7200 and 7200 rpm, so 7200 is the majority
  // although four of the six disks run at 5400. Slot 3 is faulted and still gets both its reasons,
  // the lower speed and 2 TB against 4 TB. In the last case the missing size silences the speed
  // difference too.
  const struct {
    const char* name;
    std::vector<TestSlot> slots;
    std::vector<std::string> states;  // pool states of the members, in order
    std::uint64_t recommended;
    std::map<std::string, std::vector<std::string>> want;  // by slot; others none
  } cases[] = {
      {"an SSD among HDDs",
       {{.index = 1}, {.index = 2}, {.index = 3, .type = fw::DISK_TYPE_SSD}},
       {},
       4 * kTB,
       {{"3", {kType}}}},
      {"faulted members count for nothing but are judged",
       {{.index = 1, .rpm = 5400},
        {.index = 2},
        {.index = 3, .size = 2 * kTB, .rpm = 5400},
        {.index = 4},
        {.index = 5, .rpm = 5400},
        {.index = 6, .rpm = 5400}},
       {"online", "online", "faulted", "online", "faulted", "faulted"},
       4 * kTB,
       {{"1", {kLowerRpm}}, {"3", {kLowerRpm, kSmaller}}, {"5", {kLowerRpm}}, {"6", {kLowerRpm}}}},
      {"a faster disk", {{.index = 1}, {.index = 2}, {.index = 3, .rpm = 10000}}, {}, 4 * kTB, {{"3", {kHigherRpm}}}},
      {"no recommended size", {{.index = 1}, {.index = 2, .size = 8 * kTB, .rpm = 5400}}, {}, 0, {}},
  };
  for (const auto& c : cases) {
    // Drops the disks of the previous case, whose pool state and group would otherwise take part
    // in the first comparison.
    disks_.Reset();
    std::vector<std::string> keys;
    std::vector<SlotDisk> slots;
    for (const auto& s : c.slots) {
      keys.push_back(KeyOf("ata-" + std::to_string(s.index)));
      slots.push_back(MainSlot(s));
    }
    AddPool("P1", {Group("G1", keys, c.recommended, c.states)});
    UpdateZfsDisks(Refresh(), slots);
    // The first update gives the records their group and pool state, faulted ones included; the
    // second can then judge them.
    UpdateZfsDisks(Refresh(), slots);
    for (const auto& s : c.slots) {
      const std::string slot = std::to_string(s.index);
      auto it = c.want.find(slot);
      EXPECT_EQ(ReasonsOf(slot), it == c.want.end() ? std::vector<std::string>{} : it->second)
          << c.name << ", slot " << slot;
    }
  }
}

// Slot 6 is at risk with no reason given, which isn't excused, so it is no usable spare. Device
// "ata-9" has no slot at all, which leaves P2 without a disk record.
TEST_F(ZfsDisksTest, APoolsDisksLocationAndUsableSpares) {
  AddPool("P1", {Group("G1", {KeyOf("ata-1"), KeyOf("ata-2")})}, {Group("M1", {KeyOf("ata-3")})},
          {KeyOf("ata-5"), KeyOf("ata-6")});
  AddPool("P2", {Group("H1", {KeyOf("ata-9")})}, {}, {KeyOf("ata-6")});
  AddPool("P3", {}, {}, {KeyOf("ata-5")}, "notFound");
  auto tmp = NewZfsPool();
  tmp->id = "T1";
  tmp->name = "tmp";
  tmp->spares[KeyOf("ata-5")] = {KeyOf("ata-5"), "AVAIL"};
  // Offers the healthy spare "ata-5" as well, yet must not show up in the spare map, which covers
  // established pools.
  pools_.AddTmpPool(tmp);
  UpdateZfsDisks(Refresh(),
                 {MainSlot({.index = 1}), MainSlot({.index = 2}), MainSlot({.index = 3}), MainSlot({.index = 5}),
                  MainSlot({.index = 6, .health = fw::DEVICE_HEALTH_STATUS_AT_RISK})});

  std::vector<std::string> members;
  for (const auto& d : GetZFSDisksByPoolID(pools_, disks_, "P1")) members.push_back(d->slot_id);
  // Slots 1 and 2 come from the raid group and 3 from the metadata group; the spares 5 and 6
  // aren't members.
  EXPECT_EQ(members, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_TRUE(GetZFSDisksByPoolID(pools_, disks_, "nope").empty());
  EXPECT_EQ(GetPoolLocation(pools_, disks_, "P1"), "main");
  try {
    GetPoolLocation(pools_, disks_, "P2");  // its member has no record
    ADD_FAILURE() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "no disks found in pool P2");
  }

  const auto spares = GetPoolSpareMap(pools_, disks_);
  // P3 is missing because its storage is not found, and the temporary pool because it isn't
  // established. P2 keeps an entry with no spares, since its one spare is the at-risk disk.
  ASSERT_EQ(spares.size(), 2u);
  ASSERT_TRUE(spares.count("pool-P1"));
  EXPECT_EQ(spares.at("pool-P1").size(), 1u);
  EXPECT_TRUE(spares.at("pool-P1").count(KeyOf("ata-5")));
  ASSERT_TRUE(spares.count("pool-P2"));
  EXPECT_TRUE(spares.at("pool-P2").empty());
}

// Passing std::nullopt leaves the status message unset, which differs from any state value. The
// by-id carries the unit's index, so slot 1 of unit 1 ("exp1-1") and slot 1 of unit 2 ("exp2-1")
// are different disks.
acc::StorageExpansion Unit(
    std::uint32_t index, bool present,
    std::optional<acc::StorageExpansionOperationalState> state = acc::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING,
    std::vector<std::uint32_t> slots = {}) {
  acc::StorageExpansion u;
  u.set_index(index);
  u.set_is_present(present);
  if (state) u.mutable_status()->set_state(*state);
  for (auto s : slots) {
    *u.mutable_info()->add_slots() =
        FirmwareSlot({.index = s, .by_id = "exp" + std::to_string(index) + "-" + std::to_string(s)});
  }
  return u;
}

// The steps share one cache and depend on their order: each old status is what the step before
// left for that unit. A present unit without a status counts as online, and so does one in error.
TEST(ZfsExpansionCacheTest, MergeTellsConnectionsAndStatusChanges) {
  ZfsExpansionCache cache;
  auto merge = [&](const acc::StorageExpansion& u) { return cache.UpdateExpansionInfo(ConvertZFSExpansionInfo(&u)); };
  const struct {
    const char* name;
    acc::StorageExpansion unit;
    // Both flags tell of a change in presence. Unit 2, absent from the start, was never connected
    // and so isn't reported as disconnected.
    bool connected, disconnected;
    const char *old_status, *new_status;
  } steps[] = {
      {"unit 1 first seen running", Unit(1, true), true, false, "offline", "online"},
      {"unit 2 first seen absent", Unit(2, false), false, false, "offline", "offline"},
      {"unit 1 upgrading", Unit(1, true, acc::STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING), false, false, "online",
       "updating"},
      {"unit 1 without a status", Unit(1, true, std::nullopt), false, false, "updating", "online"},
      {"unit 1 unplugged", Unit(1, false), false, true, "online", "offline"},
      {"unit 1 back in error", Unit(1, true, acc::STORAGE_EXPANSION_OPERATIONAL_STATE_ERROR), true, false, "offline",
       "online"},
  };
  for (const auto& s : steps) {
    const auto m = merge(s.unit);
    EXPECT_EQ(m.connected, s.connected) << s.name;
    EXPECT_EQ(m.disconnected, s.disconnected) << s.name;
    EXPECT_EQ(m.old_status, s.old_status) << s.name;
    EXPECT_EQ(m.new_status, s.new_status) << s.name;
  }
  // Unit 1 is present again after the last step and has 16 slot IDs, though its message listed no
  // slots. The absent unit 2 and the unknown unit 7 have none.
  EXPECT_EQ(cache.GetSlotIDs(1).size(), 16u);
  EXPECT_EQ(cache.GetSlotIDs(1).front(), "exp-1-1");
  EXPECT_TRUE(cache.GetSlotIDs(2).empty());
  EXPECT_TRUE(cache.GetSlotIDs(7).empty());
  // Unplugging clears the slot IDs but keeps the unit in the cache, now offline.
  merge(Unit(1, false));
  EXPECT_TRUE(cache.GetSlotIDs(1).empty());
  const ExpansionInfo info = cache.Expansions().front()->ToExpansionInfo();
  EXPECT_EQ(info.device_layout.version, "unknown");
  EXPECT_EQ(info.status, "offline");
}

// The units arrive in the order 2, 1, 3, which lets the test tell the order of the events from the
// order of the built list.
TEST_F(ZfsDisksTest, AnAttachedUnitShowsItsDisksAndAnUnpluggedOneStaysGone) {
  ZfsExpansionCache units;
  acc::Peripheral attach;
  *attach.add_expansions() = Unit(2, true, acc::STORAGE_EXPANSION_OPERATIONAL_STATE_UPGRADING, {1});
  *attach.add_expansions() = Unit(1, true, acc::STORAGE_EXPANSION_OPERATIONAL_STATE_RUNNING, {1, 3});
  *attach.add_expansions() = Unit(3, false);
  UpdateExpansions(Refresh(), units, attach);

  EXPECT_EQ(log_.Of<ExpansionConnectedEvent>(kEventExpansionConnected).size(), 2u);
  const auto changes = log_.Of<ExpansionStatusChangedEvent>(kEventExpansionStatusChanged);
  // Unit 3 goes from offline to offline, which is no change and gives no event. The second event
  // belongs to unit 1, so events follow the message.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[1].expansion_index, 1u);
  EXPECT_EQ(changes[1].old_status, "offline");
  EXPECT_EQ(changes[1].new_status, "online");

  auto list = BuildExpansions(units, disks_);
  // Sorted by index and without the absent unit 3. Each unit lists the slots that hold a disk
  // record, so slot 2 of unit 1 doesn't appear.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].index, 1u);
  EXPECT_EQ(list[0].status, "online");
  ASSERT_EQ(list[0].disks.size(), 2u);
  EXPECT_EQ(list[0].disks[0].slot_id, "exp-1-1");
  EXPECT_EQ(list[0].disks[1].slot_id, "exp-1-3");
  EXPECT_EQ(list[0].disks[1].location, "exp-1");
  EXPECT_EQ(list[1].index, 2u);
  EXPECT_EQ(list[1].status, "updating");
  // One raw slot from unit 2 and two from unit 1.
  EXPECT_EQ(raw_.GetAllSlots().size(), 3u);

  log_.Clear();
  acc::Peripheral detach;
  *detach.add_expansions() = Unit(1, false);
  UpdateExpansions(Refresh(), units, detach);
  // Exactly these two events in this order: the disks leaving with the unit cause no disk events
  // of their own.
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{std::string(kEventExpansionDisconnected),
                                                    std::string(kEventExpansionStatusChanged)}));
  EXPECT_EQ(disks_.GetDisk("exp-1-1"), nullptr);
  EXPECT_EQ(disks_.GetDisk("exp-1-3"), nullptr);
  // The detach message doesn't mention unit 2, which must leave that unit and its disks alone.
  EXPECT_NE(disks_.GetDisk("exp-2-1"), nullptr);
  // Two pool refreshes replay the raw slots.
  for (int i = 0; i < 2; ++i) UpdateZfsDisks(Refresh(), raw_.GetAllSlots());
  EXPECT_EQ(disks_.GetDisk("exp-1-1"), nullptr);
  ASSERT_EQ(BuildExpansions(units, disks_).size(), 1u);
  EXPECT_EQ(BuildExpansions(units, disks_)[0].index, 2u);
}

}  // namespace
}  // namespace sundrel::storage

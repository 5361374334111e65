/*
 * Feeds hand-built firmware slot records through the converters and cache merges, then checks the
 * resulting records, their public views and the published events. A test describes a slot with a
 * spec, turns it into a protobuf record, converts it with a pool membership and merges the result
 * into a cache. The first merge of a slot only sets a baseline, so tests that expect events merge
 * at least twice or change a cached record directly. The event log collects across calls, and
 * tests clear it between steps so that each assertion sees only the events of the last step.
 */
#include "internal/storage/zfs_disk_cache.h"

#include <gtest/gtest.h>

#include "internal/storage/errors.h"
#include "internal/storage/zfs_pool_cache.h"
#include "internal/storage/zfs_util.h"
#include "internal/storage/zfs_test_util.h"
#include "proto/norvi/firmware/storage/v2/slot.pb.h"

namespace sundrel::storage {
namespace {

namespace fw = norvi::firmware::storage::v2;
using testing::EventLog;

// The defaults describe a healthy 4 TB hard disk in slot 1 of the main unit, outside any RAID, so
// a test names only what differs. Designated initializers must follow declaration order, so moving
// a field can stop existing specs from compiling.
struct SlotSpec {
  std::uint32_t index = 1;
  fw::SlotState state = fw::SLOT_STATE_PRESENT;
  fw::DeviceHealthStatus health = fw::DEVICE_HEALTH_STATUS_HEALTHY;
  fw::DiskType type = fw::DISK_TYPE_HDD;
  std::string serial = "S1";
  std::string by_id;  // "ata-<serial>" when empty
  std::string device = "sda";
  std::uint64_t size = 4'000'000'000'000;
  std::uint32_t temperature = 30;
  fw::DiskSectorFormat format = fw::DISK_SECTOR_FORMAT_512E;
  std::vector<fw::DiskRiskReason> risks;
  std::uint32_t failed_smart_requests = 0;
  fw::DiskRaidState raid_state = fw::DISK_RAID_STATE_NOT_IN_RAID;
  // Off by default, so that repeated merges of the same spec carry no new I/O sample and raise no
  // stat event because of it.
  bool io = false;
  std::string enclosure = std::string(kEnclosureTypeMain);
  std::uint32_t enclosure_index = 0;
};

// Builds the record a test would otherwise get from the firmware. Model, firmware version, rpm,
// SATA versions and the bad sector count are fixed here, and the expected values in the tests
// below repeat them, so both must change together.
SlotDisk Slot(const SlotSpec& s) {
  auto slot = std::make_shared<fw::SlotDisk>();
  slot->set_index(s.index);
  slot->set_state(s.state);
  // The disk part is filled in for every slot state, even an empty slot. The state tests therefore
  // show that the slot state wins over a disk that reports itself healthy.
  auto* disk = slot->mutable_disk();
  disk->set_device(s.device);
  disk->set_status(s.health);
  disk->mutable_identifier()->set_by_id(s.by_id.empty() ? "ata-" + s.serial : s.by_id);
  auto* info = disk->mutable_info();
  auto* smart = info->mutable_smart_info();
  smart->set_type(s.type);
  smart->set_model("M");
  smart->set_serial(s.serial);
  smart->set_firmware("F1");
  smart->set_size_bytes(s.size);
  smart->set_sector_format(s.format);
  if (s.type == fw::DISK_TYPE_HDD) smart->mutable_hdd()->set_rpm(7200);
  smart->mutable_sata()->set_version("3.3");
  smart->mutable_sata()->set_ata_version("ACS-4");
  auto* attr = info->mutable_smart_attr();
  attr->set_temperature_celsius(s.temperature);
  attr->set_failed_smart_request_count(s.failed_smart_requests);
  attr->mutable_hdd()->set_bad_sector_count(2);
  // With no risks the loop never touches the abnormal info, so a healthy record does not carry
  // that message at all.
  for (auto r : s.risks) info->mutable_abnormal_info()->add_risk_reasons(r);
  info->set_raid_state(s.raid_state);
  // Calling a mutable accessor creates the submessage, so the guard is what keeps the stats
  // absent. A record converted without them keeps a default time stamp, which the conversion test
  // checks.
  if (s.io) {
    disk->mutable_stats()->mutable_io()->set_read_speed_kilobytes_per_second(10);
    disk->mutable_stats()->mutable_io()->set_write_speed_kilobytes_per_second(20);
  }
  return SlotDisk{s.enclosure, s.enclosure_index, slot};
}

// Goes through the real conversion, so membership is matched by key just as in a refresh. A spec
// that the conversion drops, such as one with index 0, fails the size check and then throws at the
// element access instead of reading past the end.
std::shared_ptr<ZfsDisk> DiskOf(const SlotSpec& s, const ZfsDiskMembership& m = {}) {
  auto disks = ConvertSlotDisksToZFSDisks({Slot(s)}, m);
  EXPECT_EQ(disks.size(), 1u);
  return disks.at(0);
}

// Membership of one disk (by its default key "ata-<serial>-part5").
ZfsDiskMembership Member(const std::string& serial, const std::string& pool, const std::string& group,
                         PoolDiskState state = "online") {
  ZfsDiskMembership m;
  // Must equal what PreferredDeviceKey derives from the spec's by-id name: serial "S1" gives
  // "ata-S1" and then "ata-S1-part5". A spec with another by-id name would not match this
  // membership and would come out without a pool.
  const std::string key = "ata-" + serial + "-part5";
  m.pool_id[key] = pool;
  m.raid_group_id[key] = group;
  m.pool_disk_state[key] = state;
  return m;
}

// The probe writes to probes_, which is declared before the cache and so outlives it. The lookup
// starts out empty, and a test that wants SMART history must assign it before its first merge.
class ZfsDiskCacheTest : public ::testing::Test {
 protected:
  ZfsDiskCacheTest()
      : cache_([this](const std::string& device) {
          probes_.push_back(device);
          return true;
        }) {
    log_.Record<DiskStateChangedEvent>(kEventDiskStateChanged);
    log_.Record<AnalyticsDiskStateChangedEvent>(kEventAnalyticsDiskStateChanged);
    log_.Record<DiskStatUpdatedEvent>(kEventDiskStatUpdated);
    log_.Record<PoolActionCompletedEvent>(kEventPoolActionCompleted);
    // A cache slot's state change has the same payload type as a disk's but its own event name, so
    // it needs a registration of its own.
    log_.Record<DiskStateChangedEvent>(kEventCacheSlotStateChanged);
  }
  // Events take their pool number from the fixed map here, so P1 shows up as 1 and P2 as 2. The
  // optional sizes are keyed by RAID group ID.
  void Merge(std::vector<std::shared_ptr<ZfsDisk>> fresh, const std::map<std::string, std::uint64_t>& sizes = {}) {
    cache_.UpdateDisks(fresh, log_.Bus(), {{"P1", 1}, {"P2", 2}}, sizes, lookup_);
  }

  EventLog log_;
  std::vector<std::string> probes_;
  SmartHistoryLookup lookup_;
  ZfsDiskCache cache_;
};

// Each row changes as little as possible from the healthy default. The at-risk rows mark the
// border of the exceptions: a failed SMART check with 2 failed requests still counts as optimal,
// while the same reason with 0 failed requests is atRisk. An unspecified health status gives an
// empty state, not optimal.
TEST(ZfsDiskStateTest, SmartSideStateFromTheFirmwareRecord) {
  const struct {
    const char* name;
    SlotSpec spec;
    const char* want;
  } cases[] = {
      {"empty slot", {.state = fw::SLOT_STATE_EMPTY_SLOT}, "empty"},
      {"probing", {.state = fw::SLOT_STATE_PROBING}, "scanning"},
      {"broken slot", {.state = fw::SLOT_STATE_BROKEN}, "failed"},
      {"broken disk", {.health = fw::DEVICE_HEALTH_STATUS_BROKEN}, "failed"},
      {"at risk", {.health = fw::DEVICE_HEALTH_STATUS_AT_RISK, .risks = {fw::DISK_RISK_REASON_TOO_MANY_BAD_SECTORS}},
       "atRisk"},
      {"query failed only",
       {.health = fw::DEVICE_HEALTH_STATUS_AT_RISK, .risks = {fw::DISK_RISK_REASON_SMART_QUERY_FAILED}},
       "optimal"},
      {"check failed with failed requests",
       {.health = fw::DEVICE_HEALTH_STATUS_AT_RISK,
        .risks = {fw::DISK_RISK_REASON_SMART_CHECK_FAILED},
        .failed_smart_requests = 2},
       "optimal"},
      {"check failed alone",
       {.health = fw::DEVICE_HEALTH_STATUS_AT_RISK, .risks = {fw::DISK_RISK_REASON_SMART_CHECK_FAILED}},
       "atRisk"},
      {"foreign", {.raid_state = fw::DISK_RAID_STATE_FOREIGN}, "foreign"},
      {"healthy", {}, "optimal"},
      {"unspecified", {.health = fw::DEVICE_HEALTH_STATUS_UNSPECIFIED}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetZFSDiskState(*Slot(c.spec).slot), c.want) << c.name;
}

TEST(ZfsDiskConvertTest, OneRecordPerSlotWithMembershipByPreferredKey) {
  ZfsDiskMembership m = Member("S2", "P1", "G1", "faulted");
  m.fault_aux["ata-S2-part5"] = "EXTERNAL";
  m.spare["ata-S3-part5"] = true;
  m.incompatible_reasons["ata-S2-part5"] = {"DISK_INCOMPATIBLE_REASON_SMALLER_SIZE"};
  // A member listed under its kernel name.
  m.special_key["sdd"] = "sdd1";
  // Filed under "sdd1" and not under "ata-S4-part5", so the disk with serial S4 gets its pool only
  // if the special key is resolved before the membership is looked up.
  m.pool_id["sdd1"] = "P2";
  const auto disks = ConvertSlotDisksToZFSDisks(
      {Slot({.index = 3, .serial = "S3", .enclosure = "expansion", .enclosure_index = 1}), Slot({.index = 0}),
       Slot({.index = 2, .serial = "S2", .risks = {fw::DISK_RISK_REASON_TOO_MANY_READ_ERRORS}, .io = true}),
       Slot({.index = 3, .serial = "S4", .device = "sdd", .format = fw::DISK_SECTOR_FORMAT_4KN}),
       SlotDisk{"main", 0, nullptr}},
      m);
  // Five records go in and three come out: the one with index 0 and the one with a null firmware
  // slot are dropped. The check is fatal because the lines after it index the result.
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0]->slot_index, 2u);
  EXPECT_EQ(disks[1]->slot_index, 3u);
  EXPECT_EQ(disks[2]->slot_index, 3u);

  const ZfsDisk& d = *disks[0];
  EXPECT_EQ(d.slot_id, "2");
  EXPECT_EQ(d.location, "main");
  EXPECT_EQ(d.type, "HDD");
  EXPECT_EQ(d.rpm, 7200u);
  EXPECT_EQ(d.sata, "3.3");
  EXPECT_EQ(d.ata, "ACS-4");
  EXPECT_EQ(d.sector_format, "512E");
  EXPECT_EQ(d.dev_id.Load(), "ata-S2");
  EXPECT_EQ(d.PreferredDeviceKey(), "ata-S2-part5");
  EXPECT_EQ(d.pool_id, "P1");
  EXPECT_EQ(d.raid_group_id, "G1");
  EXPECT_EQ(d.state_from_pool, "faulted");
  EXPECT_EQ(d.fault_aux, "EXTERNAL");
  EXPECT_EQ(d.incompatible_reasons, std::vector<std::string>{"DISK_INCOMPATIBLE_REASON_SMALLER_SIZE"});
  EXPECT_EQ(d.risk_reasons, std::vector<std::string>{"DISK_RISK_REASON_TOO_MANY_READ_ERRORS"});
  EXPECT_EQ(d.bad_sector_count, 2u);
  EXPECT_EQ(d.io_stat.read_kbps, 10);
  // Only the S2 spec had I/O switched on, so only its sample is stamped. The record at position 1
  // has none, whichever of the two slots with index 3 it is.
  EXPECT_NE(d.io_stat.timestamp, Time{});
  EXPECT_EQ(disks[1]->io_stat.timestamp, Time{});

  // Slot 3 exists in both the main unit and expansion 1, and sorting by slot index alone does not
  // settle which comes first. The test picks them by slot ID so that it does not depend on the
  // order of ties.
  const auto& exp = disks[1]->slot_id == "exp-1-3" ? disks[1] : disks[2];
  const auto& main3 = disks[1]->slot_id == "exp-1-3" ? disks[2] : disks[1];
  EXPECT_EQ(exp->location, "exp-1");
  EXPECT_TRUE(exp->is_global_hot_spare);
  EXPECT_EQ(main3->PreferredDeviceKey(), "sdd1");
  EXPECT_EQ(main3->pool_id, "P2");
  EXPECT_EQ(main3->sector_format, "4KN");

  // The slots are passed in reverse to show the sorting. Pool IDs are found by slot ID, and slot
  // "1", which has no entry in the map, ends up with an empty list.
  const auto slots = ConvertSlotDisksToZFSCacheSlots({Slot({.index = 2, .serial = "C2"}), Slot({.index = 1})},
                                                     {{"2", {"P1", "P2"}}});
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0]->slot_index, 1u);
  EXPECT_TRUE(slots[0]->pool_ids.empty());
  EXPECT_EQ(slots[1]->pool_ids, (std::vector<std::string>{"P1", "P2"}));
}

// The rows fix the precedence. A known operation wins over everything, while an unknown one such
// as "somethingElse" is passed over. A faulted member is unusable unless SMART says atRisk or
// failed, but cannotOpen stays unusable even with atRisk, and offline hides a failed SMART state.
// Foreign data shows in a row without a pool state.
TEST(ZfsDiskTest, StateFromOperationPoolAndSmart) {
  const struct {
    const char* operation;
    const char* pool;
    const char* smart;
    bool zfs_data;
    const char* want;
  } cases[] = {
      {"erasing", "faulted", "optimal", false, "erasing"},
      {"", "faulted", "optimal", false, "unusable"},
      {"", "faulted", "atRisk", false, "atRisk"},
      {"", "faulted", "failed", false, "failed"},
      {"", "cannotOpen", "atRisk", false, "unusable"},
      {"", "degraded", "optimal", false, "unusable"},
      {"", "syncing", "optimal", false, "syncing"},
      {"", "offline", "failed", false, "offline"},
      {"", "expanding", "optimal", false, "expanding"},
      {"", "repairing", "optimal", false, "repairing"},
      {"", "online", "optimal", false, "optimal"},
      {"", "", "optimal", true, "foreign"},
      {"", "", "scanning", false, "scanning"},
      {"", "", "", false, ""},
      {"somethingElse", "", "empty", false, "empty"},
  };
  // The three state words and the flag are set straight on a local record, so each row tests the
  // derivation alone, without conversion or merge. No lock is needed, as no other thread can reach
  // the record.
  for (const auto& c : cases) {
    ZfsDisk d;
    d.operation_status = c.operation;
    d.state_from_pool = c.pool;
    d.state_from_smart = c.smart;
    d.has_zfs_data = c.zfs_data;
    EXPECT_EQ(d.State(), c.want) << c.operation << "/" << c.pool << "/" << c.smart;
  }
}

TEST(ZfsDiskTest, ADiskLostToAnOutsideCauseIsShownOutsideItsPool) {
  auto d = DiskOf({.health = fw::DEVICE_HEALTH_STATUS_BROKEN, .serial = "S2"}, Member("S2", "P1", "G1", "faulted"));
  // With this cause the public view leaves out the pool and group IDs while the state is failed.
  d->fault_aux = "EXTERNAL";
  Disk view = d->ToDisk();
  EXPECT_EQ(view.state, "failed");
  EXPECT_EQ(view.pool_id, "");
  EXPECT_EQ(view.raid_group_id, "");
  // Changing only the pool state brings P1 and G1 back into the view. The IDs were thus hidden by
  // ToDisk and never removed from the record, so code that reads the fields directly still sees
  // the membership.
  d->state_from_pool = "offline";
  view = d->ToDisk();
  EXPECT_EQ(view.state, "offline");
  EXPECT_EQ(view.pool_id, "P1");
  EXPECT_EQ(view.raid_group_id, "G1");
  EXPECT_FALSE(view.is_local_hot_spare);
}

TEST_F(ZfsDiskCacheTest, AFirstSeenSlotRaisesNothingAndIsFoundByKeyAtOnce) {
  Merge({DiskOf({.index = 1, .serial = "S1"}, Member("S1", "P1", "G1"))});
  EXPECT_TRUE(log_.Names().empty());
  // A new slot is probed once, with the device name as the firmware gives it, without "/dev/".
  EXPECT_EQ(probes_, std::vector<std::string>{"sda"});
  ASSERT_NE(cache_.GetDisk("1"), nullptr);
  EXPECT_EQ(cache_.SlotIDOfDevice("ata-S1-part5"), "1");
  EXPECT_EQ(cache_.DiskNameOfDevice("ata-S1-part5")->String(), "HDD 1");

  // An equal but newly built record now meets a known slot. The merge must find no difference, and
  // it must leave the key maps filled when the preferred key is the same as before.
  Merge({DiskOf({.index = 1, .serial = "S1"}, Member("S1", "P1", "G1"))});
  EXPECT_TRUE(log_.Names().empty()) << ::testing::PrintToString(log_.Names());
  EXPECT_EQ(cache_.SlotIDOfDevice("ata-S1-part5"), "1");
  EXPECT_EQ(cache_.DiskNameOfDevice("ata-S1-part5")->String(), "HDD 1");
  EXPECT_EQ(probes_.size(), 1u) << "no probe for the same drive";
}

// A disk that has failed by the first status the cache merges is among the
// pool's failed disks at once, whether the pool or its SMART record says so.
TEST_F(ZfsDiskCacheTest, ADiskFailedInTheFirstStatusIsCollected) {
  struct Case {
    const char* name;
    fw::DeviceHealthStatus health;
    PoolDiskState member_state;
  };
  const Case cases[] = {
      {"faulted member", fw::DEVICE_HEALTH_STATUS_HEALTHY, "faulted"},
      {"broken disk", fw::DEVICE_HEALTH_STATUS_BROKEN, "online"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache per case, so that both disks are first-seen each time. With a shared cache the
    // second case would test a change to known slots instead.
    ZfsDiskCache cache([](const std::string&) { return false; });
    cache.UpdateDisks({DiskOf({.index = 1, .serial = "S1"}, Member("S1", "P1", "G1")),
                       DiskOf({.index = 2, .health = c.health, .serial = "S2"}, Member("S2", "P1", "G1", c.member_state))},
                      log_.Bus(), {{"P1", 1}}, {}, {});
    ZfsPoolFields fields;
    // The pool is built by hand with the same keys and member states that the disks were converted
    // with, because the keys are what link a member to its slot. In the "broken disk" row the
    // member is online, so only the disk's own SMART state can mark it as failed.
    fields.raid_groups["G1"].members = {{"ata-S1-part5", "/dev/disk/by-id/ata-S1-part5", "online", ""},
                                        {"ata-S2-part5", "/dev/disk/by-id/ata-S2-part5", c.member_state, ""}};
    const auto failed = CollectZFSFailedDisks(*NewZfsPool(fields), cache);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].slot_id, "2");
  }
}

TEST_F(ZfsDiskCacheTest, TemperatureAloneRaisesAStatEventAndAGroupChangeAStateEvent) {
  Merge({DiskOf({.temperature = 30}, Member("S1", "P1", "G1"))});
  // Going from 30 to 31 degrees with everything else equal is a change of statistics only, so no
  // state event may appear.
  Merge({DiskOf({.temperature = 31}, Member("S1", "P1", "G1"))});
  EXPECT_EQ(log_.Names(), std::vector<std::string>{"disk.stat.updated"});
  const auto stat = log_.Of<DiskStatUpdatedEvent>(kEventDiskStatUpdated).at(0);
  EXPECT_EQ(stat.temperature, 31u);
  EXPECT_EQ(stat.pool_ids, std::vector<std::string>{"P1"});
  EXPECT_FALSE(stat.is_cache_slots);

  log_.Clear();
  // Moving from G1 to G2 leaves the state optimal on both sides. Listeners still get a state
  // event, with equal old and new states, so they must not take the event as proof that the state
  // differs. The analytics event is held back because it reports only real state changes.
  Merge({DiskOf({.temperature = 31}, Member("S1", "P1", "G2"))});
  EXPECT_EQ(log_.Names(), std::vector<std::string>{"disk.state.changed"});
  const auto e = log_.Of<DiskStateChangedEvent>(kEventDiskStateChanged).at(0);
  EXPECT_EQ(e.old_state, "optimal");
  EXPECT_EQ(e.new_state, "optimal");
  EXPECT_EQ(e.pool_number, 1);
  EXPECT_EQ(e.pool_id, "P1");

  // A sample with its own time stamp is news even at the same temperature.
  log_.Clear();
  Merge({DiskOf({.temperature = 31, .io = true}, Member("S1", "P1", "G2"))});
  const auto stats = log_.Of<DiskStatUpdatedEvent>(kEventDiskStatUpdated);
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].io_stat.write_kbps, 20);
}

TEST_F(ZfsDiskCacheTest, AStateChangeRaisesTheStateAndTheAnalyticsEvent) {
  Merge({DiskOf({}, Member("S1", "P1", "G1"))});
  // A healthy disk whose member turns faulted goes from optimal to unusable, so this time both
  // events are due, the state event first.
  Merge({DiskOf({}, Member("S1", "P1", "G1", "faulted"))});
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"disk.state.changed", "analytics.disk.state.changed"}));
  const auto e = log_.Of<DiskStateChangedEvent>(kEventDiskStateChanged).at(0);
  EXPECT_EQ(e.old_state, "optimal");
  EXPECT_EQ(e.new_state, "unusable");
  EXPECT_EQ(e.type, "HDD");
  EXPECT_EQ(e.slot_id, "1");
  const auto a = log_.Of<AnalyticsDiskStateChangedEvent>(kEventAnalyticsDiskStateChanged).at(0);
  // The analytics event names the drive by model and firmware version only; slot, serial and pool
  // are not part of it.
  EXPECT_EQ(a, (AnalyticsDiskStateChangedEvent{"M", "F1", "optimal", "unusable"}));
}

TEST_F(ZfsDiskCacheTest, LeavingAnExpansionCompletesOneActionPerPool) {
  std::vector<std::shared_ptr<ZfsDisk>> expanding, done;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    const std::string serial = "S" + std::to_string(i);
    // Slots 1 and 2 go to P1 and slot 3 to P2, so three disks finishing must give two completed
    // actions, with two disks and one disk.
    const std::string pool = i < 3 ? "P1" : "P2";
    expanding.push_back(DiskOf({.index = i, .serial = serial}, Member(serial, pool, "G" + pool, "expanding")));
    done.push_back(DiskOf({.index = i, .serial = serial}, Member(serial, pool, "G" + pool, "online")));
  }
  // The first call adds the slots and the second sends them through the merge for known slots
  // while they are still expanding. Whatever this raised is cleared, so the assertions cover only
  // the step from expanding to online.
  Merge(expanding);
  Merge(expanding);
  log_.Clear();
  Merge(done);
  const auto actions = log_.Of<PoolActionCompletedEvent>(kEventPoolActionCompleted);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(actions[0].pool_id, "P1");
  EXPECT_EQ(actions[0].pool_number, 1);
  EXPECT_EQ(actions[0].pool_action, kZfsPoolActionExpanding);
  EXPECT_EQ(actions[0].disks.size(), 2u);
  EXPECT_EQ(actions[1].pool_id, "P2");
  EXPECT_EQ(actions[1].disks.size(), 1u);
  // The completed action is published ahead of the state changes of the same merge.
  EXPECT_EQ(log_.Names().front(), "pool.action.completed");
}

TEST_F(ZfsDiskCacheTest, ANewGlobalHotSpareLearnsWhatLimitsIt) {
  const std::uint64_t tb = 1'000'000'000'000;
  // Members are always 8 TB, the same as the recommended size of G1, so only the spare's size and
  // the sector formats can limit the spare.
  auto member = [&](std::uint32_t index, fw::DiskSectorFormat format) {
    const std::string serial = "M" + std::to_string(index);
    return DiskOf({.index = index, .serial = serial, .size = 8 * tb, .format = format}, Member(serial, "P1", "G1"));
  };
  // The flag decides whether the membership lists the disk as a spare. Slot, serial and size stay
  // the same, so the merge sees the same drive before and after it takes on the role.
  auto spare = [&](bool is_spare, std::uint64_t size, fw::DiskSectorFormat format = fw::DISK_SECTOR_FORMAT_512E) {
    ZfsDiskMembership m;
    if (is_spare) m.spare["ata-SP-part5"] = true;
    return DiskOf({.index = 9, .serial = "SP", .size = size, .format = format}, m);
  };
  const std::map<std::string, std::uint64_t> sizes{{"G1", 8 * tb}};
  // The last column counts the members whose sector format equals the spare's 512E; the spare
  // itself is not counted. A 4 TB spare is below the recommended 8 TB and thus "smaller". Two
  // members with 512E give 2 and no limit, while one 512E and one 4KN give 1 and
  // "sectorNotSupported".
  const struct {
    const char* name;
    std::vector<fw::DiskSectorFormat> member_formats;
    std::uint64_t spare_size;
    const char* want;
    std::size_t same_format;
  } cases[] = {
      {"smaller", {fw::DISK_SECTOR_FORMAT_512E}, 4 * tb, "smaller", 1},
      {"one format", {fw::DISK_SECTOR_FORMAT_512E, fw::DISK_SECTOR_FORMAT_512E}, 8 * tb, "none", 2},
      {"two formats", {fw::DISK_SECTOR_FORMAT_512E, fw::DISK_SECTOR_FORMAT_4KN}, 8 * tb, "sectorNotSupported", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ZfsDiskCache cache([](const std::string&) { return false; });
    std::vector<std::shared_ptr<ZfsDisk>> before, after;
    for (std::size_t i = 0; i < c.member_formats.size(); ++i) {
      before.push_back(member(static_cast<std::uint32_t>(i + 1), c.member_formats[i]));
      after.push_back(member(static_cast<std::uint32_t>(i + 1), c.member_formats[i]));
    }
    before.push_back(spare(false, c.spare_size));
    after.push_back(spare(true, c.spare_size));
    // The disk has to be known as a plain disk first, since a slot seen for the first time raises
    // no event and its new role would go unannounced.
    cache.UpdateDisks(before, log_.Bus(), {{"P1", 1}}, sizes, {});
    log_.Clear();
    cache.UpdateDisks(after, log_.Bus(), {{"P1", 1}}, sizes, {});
    const auto events = log_.Of<DiskStateChangedEvent>(kEventDiskStateChanged);
    // Exactly one event, since the members are the same in both merges. It comes from the new role
    // alone: old and new state are equal, and so no analytics event follows.
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_TRUE(e.is_new_global_hot_spare);
    EXPECT_EQ(e.old_state, e.new_state);
    EXPECT_EQ(e.recommended_disk_size, 8 * tb);
    EXPECT_EQ(e.limited_global_hot_spare_type, c.want);
    EXPECT_EQ(e.same_sector_format_disk_names.size(), c.same_format);
    EXPECT_TRUE(log_.Of<AnalyticsDiskStateChangedEvent>(kEventAnalyticsDiskStateChanged).empty());
  }
}

TEST_F(ZfsDiskCacheTest, AnotherDriveInTheSlotGetsItsOwnSmartFacts) {
  std::vector<std::string> looked_up;
  // Writes down slot, kind and serial of each call, which shows when the history is asked for as
  // well as what it returns.
  lookup_ = [&](const std::string& slot, bool is_cache, const std::string& serial) -> std::optional<SmartTestDB> {
    looked_up.push_back(slot + "/" + (is_cache ? "cache" : "disk") + "/" + serial);
    SmartTestDB t;
    t.serial = serial;
    return t;
  };
  Merge({DiskOf({.serial = "S1"})});
  // The same drive under a new device name, sda to sdb: it is probed again, because the probe
  // works on the device name, but the history is not looked up, because that goes by serial.
  Merge({DiskOf({.serial = "S1", .by_id = "ata-S1", .device = "sdb"})});
  // A new serial on an unchanged device name needs both. In total that makes two lookups, S1 and
  // S9, and three probes: sda, sdb and sdb again.
  Merge({DiskOf({.serial = "S9", .device = "sdb"})});
  EXPECT_EQ(looked_up, (std::vector<std::string>{"1/disk/S1", "1/disk/S9"}));
  EXPECT_EQ(probes_, (std::vector<std::string>{"sda", "sdb", "sdb"}));
  auto d = cache_.GetDisk("1");
  EXPECT_EQ(d->latest_smart_test->serial, "S9");
  EXPECT_TRUE(d->ToDisk().smart_test_supported);
}

TEST_F(ZfsDiskCacheTest, ForeignDataShowsUntilAPoolClaimsTheDisk) {
  Merge({DiskOf({})});
  auto d = cache_.GetDisk("1");
  d->UpdateHasZFSData(true, log_.Bus());
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"disk.state.changed", "analytics.disk.state.changed"}));
  EXPECT_EQ(log_.Of<DiskStateChangedEvent>(kEventDiskStateChanged).at(0).new_state, "foreign");
  // The pool's claim clears the flag during the merge. The pointer fetched before it shows the
  // result, so a merge updates the cached record in place and holders of the pointer see the new
  // values.
  Merge({DiskOf({}, Member("S1", "P1", "G1"))});
  EXPECT_FALSE(d->has_zfs_data);
  EXPECT_EQ(d->ToDisk().state, "optimal");
}

TEST_F(ZfsDiskCacheTest, OperationsOnADisk) {
  Merge({DiskOf({}, Member("S1", "P1", "G1"))});
  auto d = cache_.GetDisk("1");
  // Returns the operation status that was replaced, here none, which is the value the rollback
  // further down puts back.
  EXPECT_EQ(d->BeginOperation("erasing", log_.Bus()), "");
  try {
    d->BeginOperation("replacing", log_.Bus());
    ADD_FAILURE() << "began a second operation";
  } catch (const vask::errors::Error& e) {
    // The error comes wrapped, so it is matched with Is and not compared directly.
    EXPECT_TRUE(Is(e, ErrTaskIsProcessing()));
  }
  // The refused call left the first operation in place, and the log still holds just the two
  // events of the call that succeeded.
  EXPECT_EQ(d->operation_status, "erasing");
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"disk.state.changed", "analytics.disk.state.changed"}));
  log_.Clear();
  // The state does change here, from erasing back to optimal, yet a rollback raises no analytics
  // event.
  d->RollbackOperationStatus("", log_.Bus());
  EXPECT_EQ(log_.Names(), std::vector<std::string>{"disk.state.changed"});
  log_.Clear();
  EXPECT_EQ(d->UpdateOperationStatus("", log_.Bus()), "");
  EXPECT_TRUE(log_.Names().empty()) << "no change, no event";
}

TEST_F(ZfsDiskCacheTest, LookupsAndCleaning) {
  Merge({DiskOf({.index = 2, .serial = "S2"}, Member("S2", "P1", "G1")),
         DiskOf({.index = 1, .serial = "S1"}, Member("S1", "P1", "G1")),
         DiskOf({.index = 5, .serial = "S5", .enclosure = "expansion", .enclosure_index = 1})});
  // Merges slot 2 alone. Slots 1 and exp-1-5 are absent from this refresh and must survive it,
  // which the lookups below rely on.
  Merge({DiskOf({.index = 2, .serial = "S2"}, Member("S2", "P1", "G1"))});
  const auto names = cache_.GetNames({"2", "exp-1-5", "7"});
  EXPECT_EQ(names[0], (DiskName{"HDD", "2", "main", 0}));
  EXPECT_EQ(names[1], (DiskName{"HDD", "exp-1-5", "expansion", 1}));
  EXPECT_EQ(names[2], (DiskName{"", "7", "unknown", 0}));
  const auto locations = cache_.GetDiskLocations({"exp-1-5", "7", "1"});
  // Two locations for three IDs: GetDiskLocations skips the unknown slot 7, whereas GetNames
  // returned a placeholder for it. Results may be paired with the request by position for names,
  // but not for locations.
  ASSERT_EQ(locations.size(), 2u);
  EXPECT_EQ(locations[0].location, "exp-1");
  EXPECT_EQ(locations[0].slot_index, 5u);
  EXPECT_EQ(locations[1].preferred_device_key, "ata-S1-part5");
  const auto main = cache_.GetMainHostDisks();
  // The expansion disk is left out, and slot 1 comes first although slot 2 was merged before it.
  ASSERT_EQ(main.size(), 2u);
  EXPECT_EQ(main[0].slot_id, "1");
  EXPECT_EQ(cache_.GetDisksByPoolID("P1").size(), 2u);
  EXPECT_EQ(cache_.GetDiskSizeMap().at("ata-S5-part5"), 4'000'000'000'000u);

  cache_.ClearPoolDisks("P1");
  EXPECT_TRUE(cache_.GetDisksByPoolID("P1").empty());
  EXPECT_EQ(cache_.GetDisk("2")->raid_group_id, "");

  // An unknown slot ID in the list is ignored and does not stop the others from being removed.
  cache_.CleanDisksBySlotIDs({"2", "unknown"});
  EXPECT_EQ(cache_.GetDisk("2"), nullptr);
  EXPECT_FALSE(cache_.SlotIDOfDevice("ata-S2-part5"));
  // After cleaning, a key can still give a name while it no longer gives a slot. A name is
  // therefore no proof that the disk is in the cache; SlotIDOfDevice or GetDisk tells that.
  EXPECT_TRUE(cache_.DiskNameOfDevice("ata-S2-part5")) << "the name map keeps its entry";
}

TEST(SlotCacheTest, KeepsTheLatestRecordPerSlot) {
  SlotCache slots;
  EXPECT_TRUE(slots.GetAllSlots().empty());
  // Two records for slot 1 in a single call: the later one, B, wins. C also has index 1 but sits
  // in expansion 2, so its ID is "exp-2-1" and it replaces nothing.
  slots.MergeSlots({Slot({.index = 1, .serial = "A"}), Slot({.index = 1, .serial = "B"}),
                    Slot({.index = 1, .serial = "C", .enclosure = "expansion", .enclosure_index = 2})});
  slots.MergeSlots({Slot({.index = 4})});
  const auto all = slots.GetAllSlots();
  ASSERT_EQ(all.size(), 3u);
  // The records come back in no defined order, so they are keyed by slot ID before the comparison.
  std::map<std::string, std::string> serials;
  for (const auto& s : all) serials[s.GetSlotID()] = s.slot->disk().info().smart_info().serial();
  EXPECT_EQ(serials, (std::map<std::string, std::string>{{"1", "B"}, {"4", "S1"}, {"exp-2-1", "C"}}));
}

TEST_F(ZfsDiskCacheTest, CacheSlotsMergeAndShowTheirOwnRecord) {
  ZfsCacheSlotCache slots([](const std::string&) { return true; });
  // The pools are filed under the bare index, which equals the slot ID only in the main unit; a
  // spec for an expansion would not find its pools here.
  auto fresh = [](SlotSpec s, std::vector<std::string> pools) {
    return ConvertSlotDisksToZFSCacheSlots({Slot(s)}, {{std::to_string(s.index), pools}});
  };
  auto merged = slots.UpdateCacheSlots(fresh({.index = 1, .type = fw::DISK_TYPE_SSD}, {}), log_.Bus(), {});
  EXPECT_EQ(merged.added.size(), 1u);
  EXPECT_TRUE(merged.updated.empty());
  EXPECT_TRUE(log_.Names().empty());

  // Health, temperature, I/O sample and pool change in one merge, so the state, analytics and stat
  // events are all due, in that order.
  merged = slots.UpdateCacheSlots(fresh({.index = 1, .health = fw::DEVICE_HEALTH_STATUS_BROKEN,
                                         .type = fw::DISK_TYPE_SSD, .temperature = 40, .io = true},
                                        {"P1"}),
                                  log_.Bus(), {});
  EXPECT_TRUE(merged.added.empty());
  EXPECT_EQ(merged.updated.size(), 1u);
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"cacheslot.state.changed", "analytics.disk.state.changed",
                                                    "disk.stat.updated"}));
  const auto state = log_.Of<DiskStateChangedEvent>(kEventCacheSlotStateChanged).at(0);
  EXPECT_EQ(state.old_state, "optimal");
  EXPECT_EQ(state.new_state, "failed");
  EXPECT_EQ(state.type, "") << "only slot, enclosure and states";
  const auto stat = log_.Of<DiskStatUpdatedEvent>(kEventDiskStatUpdated).at(0);
  EXPECT_TRUE(stat.is_cache_slots);
  EXPECT_EQ(stat.pool_ids, std::vector<std::string>{"P1"});
  EXPECT_EQ(stat.io_stat.read_kbps, 10);

  const auto view = slots.ToCacheSlots().at(0);
  EXPECT_EQ(view.pool_ids, std::vector<std::string>{"P1"});
  // The public view of a cache slot reports no self-test support although the probe said yes, and
  // zero speeds although the stat event above carried 10 for reading. Live speeds of a cache slot
  // are to be had from the event, not from this view.
  EXPECT_FALSE(view.smart_test_supported);
  EXPECT_EQ(view.read_kbps, 0);
  EXPECT_EQ(view.write_kbps, 0);
  EXPECT_EQ(view.location, "");
  EXPECT_EQ(view.state, "failed");

  log_.Clear();
  auto slot = slots.GetCacheSlot("1");
  slot->BeginOperation("erasing", log_.Bus());
  // Refused while erasing is set. The next check finds only the two events of the first call, so
  // the refusal published nothing.
  EXPECT_THROW(slot->BeginOperation("initializing", log_.Bus()), vask::errors::Error);
  EXPECT_EQ(log_.Names(), (std::vector<std::string>{"cacheslot.state.changed", "analytics.disk.state.changed"}));
}

}  // namespace
}  // namespace sundrel::storage

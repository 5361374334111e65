/*
 * Feeds hand-built firmware space and slot messages to the two list conversions and checks the
 * records that come back. Mounted makes a healthy, mounted data space, AddRaid hangs a group on
 * it, and Convert runs the conversion with two known disk sizes. The status cases start from a
 * space that reads as fullyOperational and edit just what the case is about. The conversions
 * depend on nothing but their arguments, so no server or database is needed.
 */
#include "internal/storage/lvm_space_pool.h"

#include <gtest/gtest.h>

#include "proto/norvi/firmware/storage/v2/slot.pb.h"
#include "proto/norvi/firmware/storage/v2/space.pb.h"

namespace sundrel::storage {
namespace {

// The returned pointer belongs to `s` and stays good while more groups are added, because protobuf
// allocates each message element on its own.
fwv2::Raid* AddRaid(fwv2::Space& s, const std::string& uuid, const std::string& device,
                    std::vector<std::string> members, fwv2::RaidSyncAction action = fwv2::RAID_SYNC_ACTION_NONE) {
  auto* r = s.mutable_info()->add_raid();
  r->set_device(device);
  r->mutable_info()->set_uuid(uuid);
  r->mutable_info()->set_sync_action(action);
  r->mutable_info()->set_current_level(fwv2::RAID_LEVEL_5);
  for (auto& m : members) r->mutable_members()->add_names(m);
  return r;
}

fwv2::Space Mounted(const std::string& uuid) {
  fwv2::Space s;
  s.set_device("vg1");
  s.set_type(fwv2::SPACE_TYPE_DATA);
  s.set_state(fwv2::SPACE_STATE_HEALTHY);
  auto* fs = s.mutable_info()->mutable_filesystem();
  fs->set_uuid(uuid);
  fs->set_mount_status(fwv2::FILESYSTEM_MOUNT_STATUS_MOUNTED);
  // With the reserved bytes below this makes the usage of 10 + 5 = 15 that the numbering test
  // expects.
  fs->set_used_bytes(10);
  fs->set_system_reserved_bytes(5);
  return s;
}

std::vector<LvmPoolPtr> Convert(std::vector<fwv2::Space> spaces, std::map<std::string, DiskName> slots = {}) {
  PbList<fwv2::Space> list;
  for (auto& s : spaces) *list.Add() = s;
  // Keyed by whole disk, while the groups list partitions. Members sda2 and sdb2 find 100 and 80,
  // so the recommended size of their group is the smaller, 80.
  std::map<std::string, std::uint64_t> sizes{{"sda", 100}, {"sdb", 80}};
  return ConvertSpacesToPools(vask::logger::Logger(), list, slots, &sizes, {});
}

TEST(ConvertSpacesToPools, DropsSpacesWithoutFileSystemOrGroupsUnlessRemoved) {
  fwv2::Space bare;
  bare.set_type(fwv2::SPACE_TYPE_DATA);
  bare.set_device("vg9");
  // Copied before the state is set, so the two spaces differ only in that state, and it alone
  // keeps the second one in the result.
  fwv2::Space removed = bare;
  removed.set_state(fwv2::SPACE_STATE_REMOVED);
  fwv2::Space swap = Mounted("S");
  // This space does have a file system, so it is the type that drops it.
  swap.set_type(fwv2::SPACE_TYPE_SWAP);
  auto pools = Convert({bare, removed, swap});
  ASSERT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools[0]->status, "removed");
  EXPECT_EQ(pools[0]->id, "");
}

TEST(ConvertSpacesToPools, NumbersDataGroupsByPositionAndCacheGroupsApart) {
  fwv2::Space s = Mounted("P");
  AddRaid(s, "", "md0", {"sda1"});  // no uuid: skipped, keeps its position
  AddRaid(s, "B", "md1", {"sda2", "sdb2"});
  AddRaid(s, "C", "md2", {"nvme0n1p1"});
  AddRaid(s, "D", "md3", {"sda3"});
  // The slot name is keyed by the disk nvme0n1 and still has to mark the group on its partition
  // nvme0n1p1 as cache.
  auto pools = Convert({s}, {{"nvme0n1", DiskName{"SSD", "1", "main", 0}}});
  ASSERT_EQ(pools.size(), 1u);
  auto& g = pools[0]->raid_groups;
  EXPECT_EQ(g["B"].number, 2);
  EXPECT_TRUE(g["C"].is_ssd_cache);
  EXPECT_EQ(g["C"].number, 1);
  // md0 uses up position 1, B takes 2, and the cache group counts in a series of its own, so D
  // gets 3 and not 4.
  EXPECT_EQ(g["D"].number, 3);
  EXPECT_EQ(g["B"].recommended_disk_size, 80u);
  EXPECT_EQ(pools[0]->usage, 15u);
}

TEST(ConvertSpacesToPools, StatusWords) {
  struct Case {
    std::string name;
    std::function<void(fwv2::Space&)> edit;
    PoolStatus status;
  } cases[] = {
      {"healthy", [](fwv2::Space&) {}, "fullyOperational"},
      {"single member", [](fwv2::Space& s) {
         s.mutable_info()->mutable_raid(0)->mutable_members()->set_max_configured_count(1);
       }, "noDataProtectionYet"},
      {"syncing", [](fwv2::Space& s) {
         s.mutable_info()->mutable_raid(0)->mutable_info()->set_sync_action(fwv2::RAID_SYNC_ACTION_SYNCING);
       }, "syncing"},
      {"syncing unmounted", [](fwv2::Space& s) {
         s.mutable_info()->mutable_raid(0)->mutable_info()->set_sync_action(fwv2::RAID_SYNC_ACTION_SYNCING);
         // The sync is the same as in the case before; the unmounted file system takes precedence
         // over it.
         s.mutable_info()->mutable_filesystem()->set_mount_status(fwv2::FILESYSTEM_MOUNT_STATUS_UNMOUNTED);
       }, "mounting"},
      {"write-through cache missing", [](fwv2::Space& s) {
         s.set_state(fwv2::SPACE_STATE_FAILED);
         auto* c = s.mutable_info()->mutable_cache();
         c->set_state(fwv2::CACHE_STATE_ACTIVE);
         // The mode is all that differs from the next case. A write-through cache holds no data
         // that the disks lack, while a write-back cache may hold blocks not yet written out, so
         // only the loss of the latter reads as failed.
         c->mutable_cache_info()->set_configured_mode(fwv2::CACHE_MODE_WRITE_THROUGH);
         auto* i = s.mutable_info()->add_issues();
         i->set_severity(fwv2::SPACE_ISSUE_SEVERITY_FAILED);
         i->set_type(fwv2::SPACE_ISSUE_TYPE_CACHE_MISSING);
       }, "fileSystemIssue"},
      {"write-back cache missing", [](fwv2::Space& s) {
         s.set_state(fwv2::SPACE_STATE_FAILED);
         auto* c = s.mutable_info()->mutable_cache();
         c->set_state(fwv2::CACHE_STATE_ACTIVE);
         c->mutable_cache_info()->set_configured_mode(fwv2::CACHE_MODE_WRITE_BACK);
         auto* i = s.mutable_info()->add_issues();
         i->set_severity(fwv2::SPACE_ISSUE_SEVERITY_FAILED);
         i->set_type(fwv2::SPACE_ISSUE_TYPE_CACHE_MISSING);
       }, "failed"},
  };
  for (const auto& c : cases) {
    fwv2::Space s = Mounted("P");
    AddRaid(s, "R", "md1", {"sda1"});
    // Runs after the group is added, because several edits reach for raid(0).
    c.edit(s);
    auto pools = Convert({s});
    ASSERT_EQ(pools.size(), 1u) << c.name;
    EXPECT_EQ(pools[0]->status, c.status) << c.name;
  }
}

TEST(ConvertSpacesToPools, CleanerPolicyIsTransferring) {
  fwv2::Space s = Mounted("P");
  AddRaid(s, "R", "md1", {"sda1"});
  auto* c = s.mutable_info()->mutable_cache();
  c->set_state(fwv2::CACHE_STATE_ACTIVE);
  // The policy decides the status word here, although the cache state says active.
  c->mutable_cache_info()->set_policy(fwv2::CACHE_POLICY_LVM_CLEANER);
  c->mutable_cache_info()->mutable_usage()->set_dirty_size_kilobytes(2);
  auto pools = Convert({s});
  ASSERT_TRUE(pools[0]->cache);
  EXPECT_EQ(pools[0]->cache->status, "transferring");
  // Reported in kilobytes and kept in bytes: 2 * 1024 = 2048.
  EXPECT_EQ(pools[0]->cache->dirty_size, 2048u);
}

TEST(ConvertSlotDisksToDisks, SkipsSlotZeroAndOrdersAsText) {
  PbList<fwv2::SlotDisk> slots;
  // Deliberately unsorted. Slot 0 is dropped and the rest sort as text, which puts "10" before
  // "2".
  for (unsigned i : {2u, 0u, 10u, 1u}) {
    auto* s = slots.Add();
    s->set_index(i);
    s->set_state(fwv2::SLOT_STATE_PRESENT);
    s->mutable_disk()->set_device("sd" + std::to_string(i));
    s->mutable_disk()->set_status(fwv2::DEVICE_HEALTH_STATUS_AT_RISK);
    s->mutable_disk()->mutable_info()->mutable_abnormal_info()->add_risk_reasons(fwv2::DISK_RISK_REASON_SMART_QUERY_FAILED);
  }
  auto disks = ConvertSlotDisksToDisks(slots, {{"sd1", "P"}}, {});
  ASSERT_EQ(disks.size(), 3u);
  EXPECT_EQ(disks[0]->slot_id, "1");
  EXPECT_EQ(disks[1]->slot_id, "10");
  EXPECT_EQ(disks[2]->slot_id, "2");
  EXPECT_EQ(disks[0]->pool_id, "P");
  // At risk only because SMART could not be read: shown optimal.
  EXPECT_EQ(disks[0]->stored_state, "optimal");
  EXPECT_EQ(disks[0]->risk_reasons, std::vector<std::string>{"DISK_RISK_REASON_SMART_QUERY_FAILED"});
}

}  // namespace
}  // namespace sundrel::storage

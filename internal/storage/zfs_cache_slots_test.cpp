/*
 * Checks how cache devices reported by the pool tool are matched to cache slots. A table of
 * firmware slots and pool statuses, built by two small helpers, goes through CacheSlotPoolIDs, and
 * each resulting map is compared whole, so an extra slot fails a case just as a missing one does.
 */
#include "internal/storage/zfs_cache_slots.h"

#include <gtest/gtest.h>

#include "proto/norvi/firmware/storage/v2/slot.pb.h"

namespace sundrel::storage {
namespace {

// An empty by_id leaves the disk message unset, so the slot stands for one whose disk has no by-id
// name.
SlotDisk Slot(std::uint32_t index, const std::string& by_id) {
  auto s = std::make_shared<FirmwareSlotDisk>();
  s->set_index(index);
  if (!by_id.empty()) s->mutable_disk()->mutable_identifier()->set_by_id(by_id);
  return SlotDisk{std::string(kEnclosureTypeMain), 0, s};
}

// Takes pool name to cache device names. Each device is filed in l2cache under its own name, and a
// pool with an empty list still appears in the status.
ZstgcorePoolStatus Status(const std::map<std::string, std::vector<std::string>>& caches) {
  ZstgcorePoolStatus st;
  for (const auto& [pool, devices] : caches) {
    ZstgcorePool p;
    p.name = pool;
    for (const auto& d : devices) p.l2cache[d].name = d;
    st[pool] = p;
  }
  return st;
}

TEST(CacheSlotPoolIDsTest, EachCacheDeviceNamesThePoolOfTheSlotWhoseDiskOrPartitionItIs) {
  struct Case {
    std::string name;
    std::vector<SlotDisk> slots;
    ZstgcorePoolStatus status;
    std::map<std::string, std::vector<std::string>> want;
  };
  // The pool lists are compared in order, so a disk shared by P1 and P2 must give P1 first.
  const std::vector<Case> cases = {
      {"one disk shared by two pools", {Slot(1, "nvme-C1")},
       Status({{"P1", {"nvme-C1-part1"}}, {"P2", {"nvme-C1-part2"}}}), {{"1", {"P1", "P2"}}}},
      {"each disk its pool", {Slot(1, "nvme-C1"), Slot(2, "nvme-C2")},
       Status({{"P1", {"nvme-C2-part1"}}, {"P2", {"nvme-C1-part1"}}}), {{"1", {"P2"}}, {"2", {"P1"}}}},
      {"a pool without cache names no slot", {Slot(1, "nvme-C1")}, Status({{"P1", {}}}), {}},
      {"a partition of an unknown disk is left out", {Slot(1, "nvme-C1")}, Status({{"P1", {"nvme-X-part1"}}}), {}},
      {"slot 0 and a disk without by-id name take no pool", {Slot(0, "nvme-C1"), Slot(2, "")},
       Status({{"P1", {"nvme-C1-part1"}}}), {}},
      // "nvme-C10-part1" contains "nvme-C1" but is a partition of nvme-C10.
      {"a by-id name inside another disk's name is not that disk", {Slot(1, "nvme-C1"), Slot(2, "nvme-C10")},
       Status({{"P1", {"nvme-C10-part1"}}}), {{"2", {"P1"}}}},
      {"the whole disk as the cache device", {Slot(1, "nvme-C1")}, Status({{"P1", {"nvme-C1"}}}), {{"1", {"P1"}}}},
      {"a name that only begins with the by-id name is not its partition", {Slot(1, "nvme-C1")},
       Status({{"P1", {"nvme-C1x-part1"}}}), {}},
  };
  // The case name is printed on a mismatch, and the loop goes on to the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(CacheSlotPoolIDs(c.slots, c.status), c.want) << c.name;
}

}  // namespace
}  // namespace sundrel::storage

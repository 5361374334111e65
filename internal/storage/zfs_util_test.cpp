#include "internal/storage/zfs_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "internal/storage/event_bus.h"
#include "internal/storage/zfs_groups.h"
#include "internal/storage/zfs_test_util.h"
#include "internal/storage/zfs_tools.h"

namespace sundrel::storage {
namespace {

TEST(ZFSPoolID, FirstDigitIsAlwaysALetter) {
  struct Case {
    std::uint8_t first;
    char want;
  };
  const Case cases[] = {{0x00, 'a'}, {0x3c, 'd'}, {0x5f, 'f'}, {0x6a, 'a'}, {0x91, 'd'}, {0xb7, 'b'}, {0xf0, 'f'}};
  for (const auto& c : cases) {
    std::array<std::uint8_t, 16> bytes{};
    bytes.fill(0x11);
    bytes[0] = c.first;
    std::string id = ZFSPoolIDFromBytes(bytes);
    EXPECT_EQ(id[0], c.want) << int(c.first);
    // The low half of the first byte and the rest stay as drawn.
    EXPECT_EQ(id[1], "0123456789abcdef"[c.first & 0x0f]) << int(c.first);
    EXPECT_EQ(id.substr(2), "111111-1111-4111-9111-111111111111");
  }
  const std::regex form("^[a-f][0-9a-f]{7}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 200; ++i) {
    std::string id = NewZFSPoolID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(SimplifyRatios, DividesByTheCommonDivisorOfTheNonZeroValues) {
  struct Case {
    std::vector<std::uint64_t> in, want;
  };
  const std::uint64_t tb = 1'000'000'000'000ULL;
  const Case cases[] = {
      {{}, {}},
      {{4 * tb, 6 * tb, 0}, {2, 3, 0}},
      {{0, 0}, {1, 1}},
      {{7}, {1}},
      {{3, 5, 9}, {3, 5, 9}},
      {{0, 12, 18}, {0, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(SimplifyRatios(c.in), c.want);
}

TEST(CurrentProtection, NeverBelowZero) {
  ZstgcoreVdev vdev;
  vdev.state = "DEGRADED";
  for (const char* s : {"FAULTED", "UNAVAIL", "REMOVED", "ONLINE"}) {
    ZstgcoreVdev d;
    d.vdev_type = "disk";
    d.state = s;
    vdev.vdevs[std::string("d") + s] = d;
  }
  EXPECT_EQ(CalculateCurrentProtection(2, vdev), 0u);
  EXPECT_EQ(CalculateCurrentProtection(3, vdev), 0u);
  vdev.vdevs.erase("dFAULTED");
  vdev.vdevs.erase("dUNAVAIL");
  EXPECT_EQ(CalculateCurrentProtection(2, vdev), 1u);
}

std::shared_ptr<ZfsDisk> Disk(const std::string& slot, const std::string& smart, const std::string& group) {
  return testing::MainBayDisk(slot, smart, group);
}

ZfsRaidGroupMember Member(const std::string& slot, const std::string& state) {
  return {"ata-D" + slot + "-part5", "/dev/disk/by-id/ata-D" + slot + "-part5", state, ""};
}

TEST(RepairPartitions, BadDisksAndMembersOnceEachButNotOffline) {
  std::vector<std::shared_ptr<ZfsDisk>> disks = {Disk("1", "optimal", "g1"), Disk("2", "atRisk", "g1"),
                                                 Disk("3", "failed", "g2"), Disk("4", "empty", "g1")};
  std::vector<ZfsRaidGroupMember> members = {Member("1", "offline"), Member("2", "degraded"), Member("5", "faulted"),
                                             Member("6", "online"), Member("7", "cannotOpen")};
  EXPECT_EQ(CollectRepairDevicePartitions(disks, members, "g1"),
            (std::vector<std::string>{"ata-D2-part5", "ata-D4-part5", "ata-D5-part5", "ata-D7-part5"}));
  EXPECT_TRUE(IsZFSDiskNeedRepair(*disks[1]));
  EXPECT_FALSE(IsZFSDiskNeedRepair(*disks[0]));
}

TEST(FailedDisks, BadMembersAndDisksInTrouble) {
  auto bus = NewEventBus();
  ZfsDiskCache cache([](const std::string&) { return false; });
  // The cache learns the device keys of disks it already holds.
  for (int i = 0; i < 2; ++i) {
    cache.UpdateDisks({Disk("1", "optimal", "g1"), Disk("2", "optimal", "g1"), Disk("3", "atRisk", "g1"),
                       Disk("4", "optimal", "g1")},
                      *bus, {}, {}, [](const std::string&, bool, const std::string&) { return std::nullopt; });
  }
  ZfsPoolFields fields;
  ZfsRaidGroup group;
  // An offline member is a failed disk, though no repair partition.
  group.members = {Member("1", "offline"), Member("2", "online"), Member("3", "online"), Member("9", "faulted")};
  fields.raid_groups["g1"] = group;
  ZfsMetadataGroup meta;
  meta.members = {Member("4", "removed")};
  fields.metadata_groups["m1"] = meta;
  auto pool = NewZfsPool(fields);
  std::vector<std::string> slots;
  for (const auto& n : CollectZFSFailedDisks(*pool, cache)) slots.push_back(n.slot_id);
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<std::string>{"1", "3", "4"}));
}

TEST(ToolArguments, ValuesThatReadAsOptionsAreRefused) {
  auto ctx = vask::ctx::Background();
  EXPECT_THROW(firmware::ZFSPoolMount(ctx, "-f"), vask::errors::Error);
  EXPECT_THROW(firmware::ZFSPoolGrowVdev(ctx, "p", "raidz1-0", "--all"), vask::errors::Error);
  EXPECT_EQ(firmware::ZFSPoolCreate(ctx, "p", true, "1T", "mirror:a b").Argv(),
            (std::vector<std::string>{"sudo", "zstgcore", "pool", "create", "p", "-f", "-p", "dedup_table_quota=1T",
                                      "--vdev", "mirror:a b"}));
  EXPECT_EQ(firmware::ZFSRemoveCache(ctx, "p", {"c1", "c2"}).Argv(),
            (std::vector<std::string>{"sudo", "zstgcore", "pool", "remove-cache", "p", "--dev", "c1", "--dev", "c2"}));
  EXPECT_EQ(firmware::ZFSScrub(ctx, "p", firmware::ZFSScrubVerb::kPause).Argv(),
            (std::vector<std::string>{"sudo", "zstgcore", "pool", "scrub", "p", "--pause"}));
}

}  // namespace
}  // namespace sundrel::storage

/*
 * Pins the display names of disks and slots and the JSON that the storage model types marshal to.
 * The name tests compare strings directly. The JSON tests marshal a value through vask::meta and
 * parse the text again, so key order and spacing play no part, and a left-out key can be told from
 * a null or empty one.
 */
#include "internal/storage/model.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/norvi/firmware/storage/v2/slot.pb.h"

namespace sundrel::storage {
namespace {

nlohmann::json ToJson(const auto& v) { return nlohmann::json::parse(vask::meta::Marshal(v)); }

// For expansion unit 1 the prefix is "exp-1-", so "exp-1-3" shows as "3".
TEST(DiskNameTest, String) {
  struct Case {
    DiskName name;
    std::string want;
  };
  const Case cases[] = {
      {{"HDD", "exp-1-3", "expansion", 1}, "HDD 3"},
      {{"", "2", "main", 0}, "Bay 2"},
      // The prefix of unit 2 is absent: the whole slot id stays.
      {{"SSD", "exp-1-3", "expansion", 2}, "SSD exp-1-3"},
      // A slot id that is exactly the prefix leaves an empty slot text.
      {{"HDD", "exp-1-", "expansion", 1}, "HDD "},
      // Only expansion units lose the prefix.
      {{"HDD", "exp-0-4", "main", 0}, "HDD exp-0-4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.name.String(), c.want) << c.name.slot_id;
}

TEST(SlotDiskTest, SlotIDAndLocation) {
  // Without a record there is no index to read: the slot id falls back to "0" and the location
  // carries no unit.
  SlotDisk bare{"main", 0, nullptr};
  EXPECT_EQ(bare.GetSlotID(), "0");
  EXPECT_EQ(bare.GetLocation(), "main");

  auto record = std::make_shared<norvi::firmware::storage::v2::SlotDisk>();
  record->set_index(5);
  SlotDisk expansion{"expansion", 2, record};
  EXPECT_EQ(expansion.GetSlotID(), "exp-2-5");
  EXPECT_EQ(expansion.GetLocation(), "exp-2");
  // Type and unit decide the prefix, not the record: index 5 gave "exp-2-5" above and gives plain
  // "5" here.
  SlotDisk bay{"", 0, record};
  EXPECT_EQ(bay.GetSlotID(), "5");
}

TEST(ModelJsonTest, DiskLeavesOutEmptyOptionalsAndDevice) {
  Disk d;
  d.slot_id = "1";
  d.device = "sda";
  const auto j = ToJson(d);
  EXPECT_FALSE(j.contains("smartTest"));
  EXPECT_FALSE(j.contains("lifeSpan"));
  EXPECT_FALSE(j.contains("Device"));
  EXPECT_FALSE(j.contains("device"));
  EXPECT_EQ(j.at("slotId"), "1");
  // An empty list is written as [], not left out like the unset optionals.
  EXPECT_EQ(j.at("riskReasons"), nlohmann::json::array());

  d.life_span = 0;  // present, although zero
  d.smart_test = SmartTestDB{};
  const auto k = ToJson(d);
  EXPECT_EQ(k.at("lifeSpan"), 0);
  EXPECT_TRUE(k.at("smartTest").is_object());
}

TEST(ModelJsonTest, CacheSlotIsFlatAndOmitsEmptyPools) {
  CacheSlot c;
  c.slot_id = "cache-1";
  c.pair_format = true;
  auto j = ToJson(c);
  EXPECT_EQ(j.at("slotId"), "cache-1");
  EXPECT_EQ(j.at("pairFormat"), true);
  EXPECT_FALSE(j.contains("poolIds"));
  c.pool_ids = {"p1"};
  EXPECT_EQ(ToJson(c).at("poolIds"), nlohmann::json::array({"p1"}));
}

TEST(ModelJsonTest, SmartTestCarriesNoSlotSerialOrFlag) {
  SmartTestDB t;
  t.id = 7;
  t.slot_id = "3";
  t.serial = "S1";
  t.is_cache_slots = true;
  t.type = "quick";
  t.status = "inProgress";
  // 1700000000 s is 22:13:20 on that day; the extra 250 ms must print as ".25", without a trailing
  // zero.
  t.created_at = Time{} + std::chrono::seconds(1700000000) + std::chrono::milliseconds(250);
  const auto j = ToJson(t);
  // Comparing whole objects also proves that the slot id, serial and cache flag set above are not
  // written.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":7,"type":"quick","status":"inProgress","result":"",
      "createdAt":"2023-11-14T22:13:20.25Z","finishedAt":null})"));

  // A set but zero time is written as the year 1, which keeps it apart from the null of an unset
  // one.
  t.finished_at = Time{};
  t.error_code = "E1";
  t.aborted_by = "admin";
  t.progress = 40;
  const auto k = ToJson(t);
  EXPECT_EQ(k.at("finishedAt"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(k.at("errorCode"), "E1");
  EXPECT_EQ(k.at("abortedBy"), "admin");
  EXPECT_EQ(k.at("progress"), 40);

  SmartTestDB back;
  vask::meta::Unmarshal(vask::meta::Marshal(t), back);
  EXPECT_EQ(back.created_at, t.created_at);
  EXPECT_EQ(back.finished_at, t.finished_at);
  EXPECT_EQ(back.id, 7);
  // The slot id was never in the JSON, so a round trip loses it.
  EXPECT_TRUE(back.slot_id.empty());
}

TEST(ModelJsonTest, PoolOmitsCacheAndMountFields) {
  Pool p;
  p.id = "p1";
  p.mount_point = "/share";
  p.raid_groups.push_back(RaidGroup{.number = 1, .id = "g1", .device = "md1"});
  auto j = ToJson(p);
  EXPECT_FALSE(j.contains("cache"));
  EXPECT_FALSE(j.contains("MountPoint"));
  EXPECT_FALSE(j.contains("MountStatus"));
  // Unlike the cache, this id is written even when empty.
  EXPECT_EQ(j.at("activeCacheRaidGroupId"), "");
  EXPECT_FALSE(j.at("raidGroups")[0].contains("Device"));
  p.cache = Cache{.type = "lvm"};
  EXPECT_EQ(ToJson(p).at("cache").at("Type"), "lvm");
}

}  // namespace
}  // namespace sundrel::storage

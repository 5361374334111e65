#include "internal/storage/disk_health.h"

#include <gtest/gtest.h>

#include "proto/norvi/firmware/storage/v2/disk.pb.h"

namespace sundrel::storage {
namespace {

namespace fw = norvi::firmware::storage::v2;

struct Smart {
  std::optional<std::uint32_t> bad_sectors;     // HDD part
  std::optional<std::uint32_t> lifespan;        // SSD part
  std::optional<std::uint32_t> lifespan_percent;
  std::uint32_t uncorrectable = 0;
  bool self_assessment = true;
  std::uint32_t failed_requests = 0;
  bool short_life_risk = false;
};

fw::DiskInfo Info(const Smart& s) {
  fw::DiskInfo info;
  fw::DiskSmartAttr* a = info.mutable_smart_attr();
  a->set_uncorrectable_sector_count(s.uncorrectable);
  a->set_smart_self_assessment(s.self_assessment);
  a->set_failed_smart_request_count(s.failed_requests);
  if (s.bad_sectors) a->mutable_hdd()->set_bad_sector_count(*s.bad_sectors);
  if (s.lifespan || s.lifespan_percent) {
    auto* ssd = a->mutable_ssd();
    if (s.lifespan) ssd->set_lifespan(*s.lifespan);
    if (s.lifespan_percent) ssd->set_lifespan_percent(*s.lifespan_percent);
  }
  if (s.short_life_risk) info.mutable_abnormal_info()->add_risk_reasons(fw::DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN);
  return info;
}

TEST(DiskHealthScoreTest, ScoresTheTable) {
  struct Case {
    const char* name;
    std::string_view state;
    std::string_view type;
    Smart smart;
    int want;
  };
  const Case cases[] = {
      {"healthy HDD", kDiskStateOptimal, kDiskTypeHDD, {.bad_sectors = 0, .failed_requests = 10}, 5},
      {"HDD with 5 bad sectors", kDiskStateOptimal, kDiskTypeHDD, {.bad_sectors = 5}, 4},
      {"HDD with 12 bad sectors", kDiskStateOptimal, kDiskTypeHDD, {.bad_sectors = 12}, 2},
      {"HDD without its part", kDiskStateOptimal, kDiskTypeHDD, {}, 5},
      {"SSD with three penalties", kDiskStateOptimal, kDiskTypeSSD,
       {.lifespan = 30, .uncorrectable = 6, .self_assessment = false}, 1},
      {"SSD without remaining life", kDiskStateOptimal, kDiskTypeSSD, {}, 5},
      {"SSD at 50 percent", kDiskStateOptimal, kDiskTypeSSD, {.lifespan = 50}, 4},
      {"other type, healthy", kDiskStateOptimal, "NVMe", {}, 3},
      {"3 uncorrectable: neither", kDiskStateOptimal, kDiskTypeHDD, {.bad_sectors = 0, .uncorrectable = 3}, 4},
      {"60 failed requests", kDiskStateOptimal, kDiskTypeHDD, {.bad_sectors = 0, .failed_requests = 60}, 2},
      {"empty slot with SMART data", kDiskStateEmpty, kDiskTypeHDD, {.bad_sectors = 0}, 0},
      {"failed disk", kDiskStateFailed, kDiskTypeHDD, {.bad_sectors = 0}, 0},
  };
  for (const Case& c : cases) {
    fw::DiskInfo info = Info(c.smart);
    EXPECT_EQ(DiskHealthScore(std::string(c.state), std::string(c.type), &info), c.want) << c.name;
  }
}

TEST(DiskHealthScoreTest, NoSmartAttributesScoresZero) {
  fw::DiskInfo info;
  EXPECT_EQ(DiskHealthScore(std::string(kDiskStateOptimal), std::string(kDiskTypeHDD), &info), 0);
  EXPECT_EQ(DiskHealthScore(std::string(kDiskStateOptimal), std::string(kDiskTypeHDD), nullptr), 0);
}

TEST(DiskInfoLifeSpanTest, ReadsTheSSDPart) {
  struct Case {
    const char* name;
    Smart smart;
    std::optional<std::uint32_t> want;
  };
  const Case cases[] = {
      {"lifespan wins", {.lifespan = 42, .lifespan_percent = 90}, 42},
      {"deprecated percent", {.lifespan_percent = 77}, 77},
      {"255 means unknown", {.lifespan_percent = 255}, std::nullopt},
      {"0 without short-life risk", {.lifespan_percent = 0}, std::nullopt},
      {"0 with short-life risk", {.lifespan_percent = 0, .short_life_risk = true}, 0},
      {"HDD has none", {.bad_sectors = 1}, std::nullopt},
  };
  for (const Case& c : cases) {
    fw::DiskInfo info = Info(c.smart);
    if (c.smart.lifespan_percent && *c.smart.lifespan_percent == 0) info.mutable_smart_attr()->mutable_ssd();
    EXPECT_EQ(GetDiskInfoLifeSpan(&info), c.want) << c.name;
  }
  EXPECT_EQ(GetDiskInfoLifeSpan(nullptr), std::nullopt);
}

TEST(ExpansionLayoutTest, DefaultLayoutNamesSlotsByUnit) {
  ExpansionDeviceLayout l = GenerateDefaultExpansionDeviceLayout(2);
  EXPECT_EQ(l.version, "v1");
  EXPECT_EQ(l.slot_count, 16u);
  ASSERT_EQ(l.slot_ids.size(), 16u);
  EXPECT_EQ(l.slot_ids.front(), "exp-2-1");
  EXPECT_EQ(l.slot_ids.back(), "exp-2-16");
  ASSERT_EQ(l.data.size(), 4u);
  std::vector<std::string> third;
  for (const auto& s : l.data[2]) {
    third.push_back(s.slot_id);
    EXPECT_EQ(s.type, "slot");
  }
  EXPECT_EQ(third, (std::vector<std::string>{"exp-2-9", "exp-2-10", "exp-2-11", "exp-2-12"}));
}

}  // namespace
}  // namespace sundrel::storage

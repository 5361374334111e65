/*
 * Checks the JSON form of disk records and the grammar of slot IDs by calling DiskFromJSON, ToJSON
 * and ParseSlot directly. Good input is compared with an expected struct, bad input by the error
 * kind that KindOf gets from running a lambda. The refusals are tables of one fault per row, so a
 * new rule needs only a new row. The tests share no state and can run in any order.
 */
#include "platform/control/disks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/kind_of.h"
#include "vask/errors/error.h"

namespace sundrel::platform::control {
namespace {

using nlohmann::json;
using testing::KindOf;

TEST(DiskWireForm, RoundTripsEveryField) {
  Disk d;
  d.device = "nvme0n1";
  d.by_id = "nvme-MODEL_S2";
  d.serial = "S2";
  d.type = "SSD";
  d.model = "M";
  d.firmware = "F1";
  d.size = 18'000'000'000'000ULL;
  d.health = "atRisk";
  d.smart.smart_self_assessment = false;
  d.smart.uncorrectable_sector_count = 6;
  d.smart.failed_smart_request_count = 61;
  // A stored 0 has to come back as 0 and not as an absent value, or the comparison below fails.
  d.smart.lifespan_percent = 0;
  d.risk_reasons = {"DISK_RISK_REASON_TOO_SHORT_LIFE_SPAN"};
  // Filled by position, so it follows the field order of SelfTestSettings: unsupported, the
  // outcome, 5 s, 50 s, exit status 64.
  d.self_test = {false, std::string(kOutcomeReadFailure), std::chrono::seconds(5), std::chrono::seconds(50), 64};
  EXPECT_EQ(DiskFromJSON(ToJSON(d)), d);
  // An SSD part without "lifespan" stays without it (it is optional in the
  // firmware's schema, and absent differs from 0).
  EXPECT_FALSE(ToJSON(d)["smart"]["ssd"].contains("lifespan"));

  Disk minimal = DiskFromJSON({{"device", "sda"}, {"serial", "S1"}});
  EXPECT_EQ(minimal.type, "HDD");
  EXPECT_EQ(minimal.health, "healthy");
  EXPECT_TRUE(minimal.self_test.supported);
  EXPECT_EQ(minimal.self_test.outcome, kOutcomeCompleted);
  EXPECT_FALSE(minimal.smart.bad_sector_count.has_value());
}

TEST(DiskWireForm, RefusesBadRecords) {
  // The previous test reads this same record without an error, so a refusal here comes from the
  // patch alone.
  const json base = {{"device", "sda"}, {"serial", "S1"}};
  struct Case {
    const char* name;
    json patch;  // merged into base; null removes a key
  };
  const Case cases[] = {
      {"no device", {{"device", nullptr}}},
      {"no serial", {{"serial", nullptr}}},
      {"empty serial", {{"serial", ""}}},
      {"device path", {{"device", "/dev/sda"}}},
      {"device climbing", {{"device", "../sda"}}},
      {"device upper case", {{"device", "SDA"}}},
      {"device option", {{"device", "-a"}}},
      {"by_id path", {{"by_id", "../../etc/passwd"}}},
      {"unknown key", {{"colour", "red"}}},
      {"unknown type", {{"type", "tape"}}},
      {"unknown health", {{"health", "fine"}}},
      {"negative size", {{"size", -1}}},
      {"text size", {{"size", "4T"}}},
      {"unknown smart key", {{"smart", {{"spin", 1}}}}},
      {"hdd and ssd", {{"smart", {{"hdd", {{"bad_sector_count", 1}}}, {"ssd", {{"lifespan", 1}}}}}}},
      {"smart too large", {{"smart", {{"power_on_hours", 1LL << 33}}}}},
      {"unknown risk", {{"risk_reasons", {"DISK_RISK_REASON_BORED"}}}},
      {"unknown outcome", {{"self_test", {{"outcome", "exploded"}}}}},
      {"zero duration", {{"self_test", {{"short_seconds", 0}}}}},
      {"duration over a week", {{"self_test", {{"long_seconds", 8 * 24 * 3600}}}}},
      {"exit status too large", {{"self_test", {{"report_exit_status", 256}}}}},
  };
  for (const Case& c : cases) {
    // Each case patches a fresh copy. With {"device": null} the record left is {"serial": "S1"}.
    json j = base;
    j.merge_patch(c.patch);
    EXPECT_EQ(KindOf([&] { DiskFromJSON(j); }), vask::errors::Kind::kInvalid) << c.name;
  }
}

TEST(SlotIds, BaysExpansionSlotsAndCacheSlots) {
  EXPECT_EQ(ParseSlot("3", false), (SlotRef{false, "3"}));
  EXPECT_EQ(ParseSlot("exp-0-16", false), (SlotRef{false, "exp-0-16"}));
  EXPECT_EQ(ParseSlot("2", true), (SlotRef{true, "2"}));
  for (const char* bad : {"", "0", "03", "-1", "a", "exp-", "exp-1", "exp-1-", "exp--1", "exp-1-0", "exp-01-2",
                          "exp-1-2-3", "exp-x-1", "../1", "1/2", "99999"}) {
    EXPECT_EQ(KindOf([&] { ParseSlot(bad, false); }), vask::errors::Kind::kInvalid) << bad;
  }
  // The expansion form belongs to bays, so the cache flag alone turns this ID into a refusal.
  EXPECT_EQ(KindOf([&] { ParseSlot("exp-1-2", true); }), vask::errors::Kind::kInvalid);
}

}  // namespace
}  // namespace sundrel::platform::control

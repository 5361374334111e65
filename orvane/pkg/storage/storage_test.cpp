#include "orvane/pkg/storage/storage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/pkg/hardware/hardware.h"
#include "orvane/pkg/util/json_decode.h"

namespace orvane::storage {
namespace {

using vask::meta::Marshal;

TEST(DiskFormsTest, BriefAndDetailKeys) {
  struct Case {
    Disk disk;
    std::string brief;
    std::string detail;
  };
  Disk slot_only;
  slot_only.slot = 2;
  slot_only.state = "normal";
  Disk full{"good", "WD", 0, 0, "3.0", "S1", 4000, 1, "normal", 35, "HDD", "node-a", {"worn"}};
  Disk hours = full;
  hours.power_on_hours = 12;
  hours.rpm = 7200;
  std::vector<Case> cases = {
      {slot_only, R"({"slot":2,"state":"normal"})", R"({"rpm":0,"slot":2,"state":"normal"})"},
      {full, R"({"healthy":"good","model":"WD","size":4000,"slot":1,"state":"normal","type":"HDD"})",
       R"({"healthy":"good","model":"WD","rpm":0,"sata":"3.0","serial":"S1","size":4000,"slot":1,"state":"normal",)"
       R"("temperature":35,"type":"HDD","reason":["worn"]})"},
      {hours, R"({"healthy":"good","model":"WD","size":4000,"slot":1,"state":"normal","type":"HDD"})",
       R"({"healthy":"good","model":"WD","powerOnHrs":12,"rpm":7200,"sata":"3.0","serial":"S1","size":4000,"slot":1,)"
       R"("state":"normal","temperature":35,"type":"HDD","reason":["worn"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Marshal(c.disk.ToBrief()), c.brief);
    EXPECT_EQ(Marshal(c.disk.ToDetail()), c.detail);
    EXPECT_EQ(Marshal(c.disk.ToDetail()).find("node"), std::string::npos);
  }
}

TEST(SpaceFormsTest, BothFormsEqualWithCamelKeysInOrder) {
  Space s{"md1", "ok", "none", "raid5", 100, 40, 0, 0, Raid{3, 3, {"sda"}}, {{"disk", "warn", 2}}};
  EXPECT_EQ(s.ToBrief(), s.ToDetail());
  EXPECT_EQ(Marshal(s.ToBrief()),
            R"({"action":"none","device":"md1","estimate":0,"health":"ok","progress":0,)"
            R"("reasons":[{"type":"disk","level":"warn","slot":2}],"spaceType":"raid5","totalBytes":100,"usedBytes":40})");
}

TEST(StorageFormsTest, UseSpacesKeyAndRecordKeys) {
  nlohmann::json in = R"({"disks":[{"slot":1,"state":"normal","poweronhrs":5,"node":"n1"}],
    "space":[{"device":"md0","space_type":"raid1","total_bytes":9,"raid":{"expected":2,"had_most":2,"members":["a"]}}]})"_json;
  Storage st;
  util::JSONDecode(in, st);
  ASSERT_EQ(st.disks.size(), 1u);
  EXPECT_EQ(st.disks[0].power_on_hours, 5);
  ASSERT_TRUE(st.space[0].raid.has_value());
  std::string form = Marshal(st.ToDetail());
  EXPECT_EQ(Marshal(st.ToBrief()), form);
  EXPECT_NE(form.find(R"("spaces":[{"device":"md0")"), std::string::npos) << form;
  EXPECT_NE(form.find(R"("poweronhrs":5)"), std::string::npos);
  EXPECT_NE(form.find(R"("node":"n1")"), std::string::npos);
  EXPECT_NE(form.find(R"("total_bytes":9)"), std::string::npos);
  EXPECT_NE(form.find(R"("raid":{"expected":2)"), std::string::npos);
  EXPECT_EQ(Marshal(st).find("\"spaces\""), std::string::npos);
}

TEST(HardwareTest, EncodesItsKeys) {
  hardware::Hardware h{7, "u", "n", "s", "4.0", true, "bookworm"};
  EXPECT_EQ(Marshal(h), R"({"sysid":7,"uuid":"u","name":"n","shortname":"s","firmwareVersion":"4.0",)"
                        R"("isTarnos":true,"debianCodename":"bookworm"})");
}

}  // namespace
}  // namespace orvane::storage

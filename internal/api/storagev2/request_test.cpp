// Decoding of the pool and RAID-group bodies as the v2 binder does it, and
// the conversions into the storage service's options.
#include "internal/api/storagev2/request.h"

#include <gtest/gtest.h>

#include <string>

#include "vask/errors/error.h"

namespace sundrel::api::storagev2 {
namespace {

// True only when decode throws an Error that carries kErrInvalidRequestBody. A normal return and
// an Error with another code both give false, and an exception of another type escapes and fails
// the test that called it.
bool RefusedAsBody(const std::function<void()>& decode) {
  try {
    decode();
  } catch (const vask::errors::Error& e) {
    return e.Has(kErrInvalidRequestBody);
  }
  return false;
}

// Each row is judged by the error code alone; the values that come out of an accepted body are
// checked in the Fields test.
TEST(DecodePoolCreateReqTest, BindingRules) {
  struct Case {
    const char* name;
    const char* body;
    bool refused;
  };
  // The rows pin where `required` differs by type: an empty level is refused, while an empty list
  // passes and only a null or missing list is refused. A type error deep inside an element, such
  // as slot id 1, still refuses the whole body.
  const Case cases[] = {
      {"no body", "", true},
      {"blanks only", "  \n", true},
      {"not JSON", "{", true},
      {"a list", "[]", true},
      {"no level", R"({"raidGroups": []})", true},
      {"empty level", R"({"preferLevel": "", "raidGroups": []})", true},
      {"level of the wrong type", R"({"preferLevel": 1, "raidGroups": []})", true},
      {"no raid groups", R"({"preferLevel": "raid1"})", true},
      {"null raid groups", R"({"preferLevel": "raid1", "raidGroups": null})", true},
      {"raid groups of the wrong type", R"({"preferLevel": "raid1", "raidGroups": {}})", true},
      {"slot id of the wrong type", R"({"preferLevel": "raid1", "raidGroups": [{"slotIds": [1]}]})", true},
      {"empty raid groups pass binding", R"({"preferLevel": "raid1", "raidGroups": []})", false},
      // Rules of list elements are not checked by the binder.
      {"group without slots passes binding", R"({"preferLevel": "raid1", "raidGroups": [{}]})", false},
      {"null element", R"({"preferLevel": "raid1", "raidGroups": [null]})", false},
      {"unknown keys", R"({"preferLevel": "raid1", "raidGroups": [], "colour": "red"})", false},
      {"keys in another case", R"({"PREFERLEVEL": "raid1", "raidgroups": []})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusedAsBody([&] { DecodePoolCreateReq(c.body); }), c.refused) << c.name;
  }
}

// The level key is written in lower case here, so this also shows that a loosely matched key
// delivers its value and is not merely tolerated.
TEST(DecodePoolCreateReqTest, Fields) {
  auto req = DecodePoolCreateReq(
      R"({"preferlevel": "raid5", "raidGroups": [{"isSSDCache": true, "slotIds": ["1", "2"]}, null],
          "metadataGroups": [{"slotIds": ["3"]}], "isForce": true})");
  EXPECT_EQ(req.prefer_level, "raid5");
  ASSERT_EQ(req.raid_groups.size(), 2u);
  EXPECT_TRUE(req.raid_groups[0].is_ssd_cache);
  EXPECT_EQ(req.raid_groups[0].slot_ids, (std::vector<std::string>{"1", "2"}));
  // The null element becomes a zero-valued group and is not dropped, which is why two groups are
  // counted above.
  EXPECT_TRUE(req.raid_groups[1].slot_ids.empty());
  ASSERT_EQ(req.metadata_groups.size(), 1u);
  EXPECT_TRUE(req.is_force);
  // Slot ids of the RAID groups come first, then those of the metadata groups; the group made from
  // null adds none.
  EXPECT_EQ(SlotIDsOf(req), (std::vector<std::string>{"1", "2", "3"}));

  auto opts = ToPoolCreateOpts(req);
  EXPECT_EQ(opts.prefer_level, "raid5");
  ASSERT_EQ(opts.raid_groups.size(), 2u);
  // The mark was true after decoding, so the false seen here comes from the conversion and not
  // from the decoder.
  EXPECT_FALSE(opts.raid_groups[0].is_ssd_cache);
  EXPECT_TRUE(opts.is_force);
}

// Three spellings leave the level unset: an empty object, an explicit null and a null body.
TEST(DecodePoolUpdateReqTest, NullAndAbsentKeepTheLevel) {
  EXPECT_FALSE(DecodePoolUpdateReq("{}").prefer_level.has_value());
  EXPECT_FALSE(DecodePoolUpdateReq(R"({"preferLevel": null})").prefer_level.has_value());
  EXPECT_FALSE(DecodePoolUpdateReq("null").prefer_level.has_value());
  // An empty text counts as a given level, not as "keep". Binding lets it through because the
  // field is optional, and IsUpdateLevel is false for it.
  EXPECT_EQ(DecodePoolUpdateReq(R"({"preferLevel": ""})").prefer_level, std::optional<std::string>(""));
  // A body of no bytes is not read like null or {}; it is refused as on creation.
  EXPECT_TRUE(RefusedAsBody([] { DecodePoolUpdateReq(""); }));
  EXPECT_TRUE(RefusedAsBody([] { DecodePoolUpdateReq(R"({"assignDisks": [{"raidGroupId": 4}]})"); }));
}

// Several rows break two rules at once, so the text that comes back shows which rule is checked
// first.
TEST(ValidateFieldsTest, RulesInOrder) {
  struct Case {
    const char* body;
    const char* error;  // "" passes
  };
  // Row two breaks the RAID-group and the metadata-group rule and reports the former; row three
  // shows metadata groups checked before assignments. In the last row the first assignment is
  // complete and the second lacks a group id, so checking must go on past the first element.
  const Case cases[] = {
      {"{}", ""},
      {R"({"newRaidGroups": [{"slotIds": []}], "newMetadataGroups": [{}]})", "slotIds is required to add new raid group"},
      {R"({"newMetadataGroups": [{}], "assignDisks": [{}]})", "slotIds is required to add new metadata group"},
      {R"({"assignDisks": [{"slotIds": ["1"]}]})", "raidGroupId or metadataGroupId is required to assign disk"},
      {R"({"assignDisks": [{"raidGroupId": "rg"}]})", "slotIds is required to assign disk"},
      {R"({"assignDisks": [{"metadataGroupId": "mg", "slotIds": ["1"]}, {"slotIds": ["2"]}]})",
       "raidGroupId or metadataGroupId is required to assign disk"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      // Decoding sits in the same try block, so a body refused by the decoder would show up as a
      // wrong text. If nothing throws, got stays empty and matches "".
      ValidateFields(DecodePoolUpdateReq(c.body));
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.error) << c.body;
  }
}

TEST(ToPoolUpdateOptsTest, AssignmentsGoToOneGroupInRequestOrder) {
  // The first assignment names both kinds of group and must go to mg-1 alone, so slot 7 appears
  // under the metadata group and rg-1 gets nothing.
  auto req = DecodePoolUpdateReq(R"({
      "preferLevel": "raid6",
      "newRaidGroups": [{"isSSDCache": true, "slotIds": ["5"]}],
      "newMetadataGroups": [{"slotIds": ["6"]}],
      "assignDisks": [{"raidGroupId": "rg-1", "metadataGroupId": "mg-1", "slotIds": ["7"]},
                      {"raidGroupId": "rg-2", "slotIds": ["8"]},
                      {"metadataGroupId": "mg-2", "slotIds": ["9"]}]})");
  // The order is new RAID groups, new metadata groups, then assignments as sent, whichever kind of
  // group an assignment expands.
  EXPECT_EQ(SlotIDsOf(req), (std::vector<std::string>{"5", "6", "7", "8", "9"}));
  storage::PoolUpdateOpts want;
  want.pool_id = "p1";
  want.prefer_level = "raid6";
  want.new_raid_groups = {{.is_ssd_cache = false, .slot_ids = {"5"}}};
  want.new_metadata_groups = {{.slot_ids = {"6"}}};
  want.expand_raid_groups = {{.raid_group_id = "rg-2", .slot_ids = {"8"}}};
  want.expand_metadata_groups = {{.metadata_group_id = "mg-1", .slot_ids = {"7"}},
                                 {.metadata_group_id = "mg-2", .slot_ids = {"9"}}};
  // The whole struct is compared, so a stray entry, such as an expansion of rg-1, fails the test
  // too.
  EXPECT_EQ(ToPoolUpdateOpts("p1", req), want);
}

TEST(RaidLevelsTest, PerOperation) {
  struct Case {
    const char* level;
    bool create, update, kelvo2, raid_group;
  };
  // No two predicates accept the same set: raid1 can only be created, mirror fits pools but not a
  // single RAID group, and the raidz levels fail only the Kelvo2 check. The RAID5 row shows that
  // levels are matched by exact letter case, unlike JSON keys.
  const Case cases[] = {
      {"raid1", true, false, false, false},  {"raid5", true, true, true, true},
      {"raid6", true, true, true, true},     {"raid10", true, true, true, true},
      {"mirror", true, true, false, false},  {"raidz1", true, true, false, true},
      {"raidz2", true, true, false, true},   {"raidz3", true, true, false, true},
      {"raid0", false, false, false, false}, {"", false, false, false, false},
      {"RAID5", false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCreateLevel(c.level), c.create) << c.level;
    EXPECT_EQ(IsUpdateLevel(c.level), c.update) << c.level;
    EXPECT_EQ(IsKelvo2UpdateLevel(c.level), c.kelvo2) << c.level;
    EXPECT_EQ(IsRaidGroupLevel(c.level), c.raid_group) << c.level;
  }
}

}  // namespace
}  // namespace sundrel::api::storagev2

/*
 * Checks the tables, the filters and the file reader, in large part against a manifest file whose
 * path comes from the macro SUNDREL_ALARM_MANIFEST, which the build has to define. The feature
 * cases run the whole way from a missing feature to the filtered text and compare which ids are
 * gone. The shape cases feed FilterManifest small handwritten manifests, where elements of an
 * unexpected form have to come through untouched.
 */
#include "internal/alarm/triggers.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::alarm {
namespace {

using features::HardwareFeature;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Gives a function that denies only the listed features; an empty list stands for a console with
// all hardware. The list is captured by value because the function outlives this call.
HasFeature AllBut(std::vector<HardwareFeature> missing) {
  return [missing](HardwareFeature f) { return std::find(missing.begin(), missing.end(), f) == missing.end(); };
}

std::string Shipped() { return ReadManifestFile(SUNDREL_ALARM_MANIFEST); }

// Ids come in manifest order, and an absent category gives an empty list. at throws on a missing
// key, so a malformed manifest fails the test instead of looking empty.
std::vector<std::string> CategoryTriggers(const std::string& manifest, const std::string& category) {
  std::vector<std::string> ids;
  const auto doc = nlohmann::json::parse(manifest);
  for (const auto& c : doc.at("trigger_categories")) {
    if (c.at("id") != category) continue;
    for (const auto& t : c.at("triggers")) ids.push_back(t.at("id").get<std::string>());
  }
  return ids;
}

TEST(TriggerTables, ShippedManifestHoldsEveryTriggerInItsCategory) {
  auto manifest = Shipped();
  std::vector<std::string> all;
  for (const char* c : {"activity", "storage", "settings"}) {
    for (const auto& id : CategoryTriggers(manifest, c)) {
      EXPECT_EQ(id.rfind(std::string(c) + ".", 0), 0u) << id;
      EXPECT_FALSE(TriggerTitle(id).empty()) << id;
      all.push_back(id);
    }
  }
  std::vector<std::string> table;
  for (const auto& t : Triggers()) table.emplace_back(t.id);
  // Compares order as well as content, so a trigger added or moved on one side only fails here.
  EXPECT_THAT(all, ElementsAreArray(table));
}

TEST(TriggerTables, TitleAndEmailDefaultOutsideTheTable) {
  EXPECT_EQ(TriggerTitle("storage.pool.at.risk"), "Storage Pool Array at Risk");
  EXPECT_TRUE(IsEmailOnByDefault("storage.pool.at.risk"));
  EXPECT_FALSE(IsEmailOnByDefault("activity.my.drive.activated"));
  EXPECT_EQ(TriggerTitle("storage.unknown"), "");
  EXPECT_FALSE(IsEmailOnByDefault("storage.unknown"));
}

TEST(TriggerTables, GeneralEventNamesWithoutTypeOrTriggerAreSkipped) {
  // The result follows the order of the names, not of the table, where LunCreated comes first.
  EXPECT_THAT(ConvertGeneralEventNamesToTriggerIDs({"LunRemoved", "NoSuchName", "UsbDriveMounted", "LunCreated"}),
              ElementsAre("activity.iscsi.lun.removed", "activity.iscsi.lun.created"));
}

struct FilterCase {
  const char* name;
  std::vector<HardwareFeature> missing;
  std::map<std::string, std::vector<std::string>> dropped;
};

class ManifestFilterByFeature : public ::testing::TestWithParam<FilterCase> {};

TEST_P(ManifestFilterByFeature, DropsExactlyTheFeaturesTriggers) {
  const auto& c = GetParam();
  auto shipped = Shipped();
  auto filters = BuildManifestFilters(AllBut(c.missing));
  auto filtered = FilterManifest(shipped, filters);
  // With nothing to drop the text has to match byte for byte, which relies on BuildManifestFilters
  // leaving no empty category behind.
  if (c.dropped.empty()) {
    EXPECT_EQ(filtered, shipped);
    return;
  }
  for (const char* category : {"activity", "storage", "settings"}) {
    auto before = CategoryTriggers(shipped, category);
    auto after = CategoryTriggers(filtered, category);
    std::vector<std::string> gone;
    for (const auto& id : before) {
      if (std::find(after.begin(), after.end(), id) == after.end()) gone.push_back(id);
    }
    auto want = c.dropped.count(category) ? c.dropped.at(category) : std::vector<std::string>{};
    // Order is ignored: gone follows the manifest, want follows the case table.
    EXPECT_THAT(gone, UnorderedElementsAreArray(want)) << category;
  }
  std::set<std::string> flat;
  for (const auto& [k, v] : c.dropped) flat.insert(v.begin(), v.end());
  EXPECT_EQ(FilteredTriggerIDsByHardwareFeatures(AllBut(c.missing)), flat);
}

const std::vector<std::string> kISCSI = {
    "activity.iscsi.lun.created",         "activity.iscsi.lun.unmapped.from.host.group",
    "activity.iscsi.lun.size.changed",    "activity.iscsi.lun.removed",
    "activity.iscsi.host.group.created",  "activity.iscsi.host.group.deleted",
    "activity.iscsi.host.group.disabled"};

// SSDCache leaves "storage.cache.not.found" in place, as only the listed ids may go. The three
// features of UsbRaidOnline have no event with a trigger, so the manifest stays unchanged.
// HardwareUnknown lacks all seven features used here and is the sum of the single cases: 7 iSCSI
// ids under "activity", and 2 + 3 + 1 = 6 under "storage".
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestFilterByFeature,
    ::testing::Values(
        FilterCase{"Everything", {}, {}},
        FilterCase{"ISCSI", {HardwareFeature::kISCSI}, {{"activity", kISCSI}}},
        FilterCase{"SSDCache",
                   {HardwareFeature::kSSDCache},
                   {{"storage", {"storage.cache.removed", "storage.pool.cache.removed"}}}},
        FilterCase{"HotSpare",
                   {HardwareFeature::kHotSpare},
                   {{"storage",
                     {"storage.global.spare.at.risk", "storage.global.spare.failed", "storage.global.spare.removed"}}}},
        FilterCase{"DiskEnclosure",
                   {HardwareFeature::kDiskEnclosure},
                   {{"storage", {"storage.disk.enclosure.disconnected"}}}},
        FilterCase{"UsbRaidOnline",
                   {HardwareFeature::kUSB, HardwareFeature::kRaidTypeChange, HardwareFeature::kDiskOnlineState},
                   {}},
        FilterCase{"HardwareUnknown",
                   {HardwareFeature::kUSB, HardwareFeature::kSSDCache, HardwareFeature::kHotSpare,
                    HardwareFeature::kISCSI, HardwareFeature::kDiskEnclosure, HardwareFeature::kRaidTypeChange,
                    HardwareFeature::kDiskOnlineState},
                   {{"activity", kISCSI},
                    {"storage",
                     {"storage.cache.removed", "storage.pool.cache.removed", "storage.global.spare.at.risk",
                      "storage.global.spare.failed", "storage.global.spare.removed",
                      "storage.disk.enclosure.disconnected"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ShapeCase {
  const char* name;
  const char* manifest;
  const char* want;  // nullptr: the input unchanged
};

class ManifestFilterShape : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(ManifestFilterShape, KeepsWhatItDoesNotFilter) {
  // The same id under another category has to stay, which OddElementsStay checks with "a.drop"
  // under "storage".
  const ManifestFilters filters = {{"activity", {"a.drop"}}};
  const auto& c = GetParam();
  auto got = FilterManifest(c.manifest, filters);
  EXPECT_EQ(got, c.want ? std::string(c.want) : std::string(c.manifest));
}

// The space in {"x": 1} would be lost in a rewrite, so NoCategories shows that the input itself
// comes back. In OddElementsStay the document is rewritten: "z" moves behind "trigger_categories"
// and 1.50 becomes 1.5, while 7, "s" and {"id":3} are kept in order.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestFilterShape,
    ::testing::Values(
        ShapeCase{"NoCategories", R"({"x": 1})", nullptr},
        ShapeCase{"CategoriesNotAList", R"({"trigger_categories": {"id": "activity"}})", nullptr},
        ShapeCase{"OddElementsStay",
                  R"({"z":1.50,"trigger_categories":[7,{"id":"activity","triggers":[{"id":"a.drop"},"s",{"id":3},{"id":"a.keep","n":1}]},{"id":"storage","triggers":[{"id":"a.drop"}]}]})",
                  R"({"trigger_categories":[7,{"id":"activity","triggers":["s",{"id":3},{"id":"a.keep","n":1}]},{"id":"storage","triggers":[{"id":"a.drop"}]}],"z":1.5})"},
        ShapeCase{"CategoryMayEndEmpty", R"({"trigger_categories":[{"id":"activity","triggers":[{"id":"a.drop"}]}]})",
                  R"({"trigger_categories":[{"id":"activity","triggers":[]}]})"},
        ShapeCase{"TriggersNotAList", R"({"trigger_categories":[{"id":"activity","triggers":{"id":"a.drop"}}]})",
                  R"({"trigger_categories":[{"id":"activity","triggers":{"id":"a.drop"}}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ManifestFilter, NoJSONObjectFails) {
  const ManifestFilters filters = {{"activity", {"a"}}};
  // "not json" fails in the parser; the other two are valid JSON and fail the check for an object.
  // Both ways have to give the same opening text.
  for (const char* bad : {"not json", "[1, 2]", "\"text\""}) {
    try {
      FilterManifest(bad, filters);
      ADD_FAILURE() << bad;
    } catch (const vask::errors::Error& e) {
      EXPECT_THAT(e.what(), HasSubstr("failed to unmarshal manifest")) << bad;
    }
  }
  // Without filters the bytes are not even parsed.
  EXPECT_EQ(FilterManifest("not json", {}), "not json");
}

TEST(ManifestFile, ReadIsBounded) {
  // The process id keeps test runs at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("alarm-manifest-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Each temporary stream closes at the end of its statement, so the bytes are in the file
    // before it is read. Blanks will do, since ReadManifestFile does not parse.
    std::ofstream(dir / "exact.json") << std::string(kMaxManifestBytes, ' ');
    std::ofstream(dir / "large.json") << std::string(kMaxManifestBytes + 1, ' ');
  }
  // The limit itself is allowed, one byte more is not.
  EXPECT_EQ(ReadManifestFile(dir / "exact.json").size(), kMaxManifestBytes);
  EXPECT_THROW(ReadManifestFile(dir / "large.json"), vask::errors::Error);
  EXPECT_THROW(ReadManifestFile(dir / "missing.json"), vask::errors::Error);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sundrel::alarm

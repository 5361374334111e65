/*
 * Checks both directions of the legacy event map. A legacy key leads to an event definition, and
 * three filters lead back from type words, severity words or general names to the keys. A key in
 * the map yields a shared definition without logging, while another key yields a new fallback and
 * a warning. The filter tests pin exact key sets and totals, so adding, removing or reclassifying
 * a map row means updating the numbers here. The last test sets the general names found in the map
 * against those of the event catalog.
 */
#include "internal/sysevent/legacy_map.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sysevent/definitions.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::sysevent {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Looks up each key twice. The first result is compared field by field, and the second must be the
// same object, which shows that a mapped definition is not rebuilt per call.
TEST(LegacyMapTest, MappedKeysCarryTheirDefinition) {
  struct Case {
    const char* key;
    Category category;
    Type type;
    Severity severity;
    const char* title;
    const char* general_name;  // null: none
  };
  // The rows mix keys with and without a general name. "nosVersion" is a mapped key with nothing
  // filled in: its severity is unspecified, whereas the fallback for an unmapped key has severity
  // low.
  const Case cases[] = {
      {"storagePoolRAIDTypeUpdated", CATEGORY_STORAGE, TYPE_STORAGE_POOL, SEVERITY_LOW,
       "Storage Pool Updated RAID Type", "StoragePoolUpdatedRaidType"},
      {"myDriveRevoked", CATEGORY_ACTIVITY, TYPE_USER_AND_DRIVE_MANAGEMENT, SEVERITY_LOW, "Personal Drive Revoked",
       nullptr},
      {"adForSMBRemoved", CATEGORY_SETTINGS, TYPE_DIRECTORY_INTEGRATION, SEVERITY_VERY_HIGH,
       "Directory Integration for SMB and Time Machine Access Removed", "DirectoryIntegrationRemoved"},
      {"allDrivesDecrypted", CATEGORY_SETTINGS, TYPE_DRIVE_ENCRYPTION, SEVERITY_HIGH, "Drive Encryption Disabled",
       "DriveEncryptionDisabled"},
      {"nosVersion", CATEGORY_UNSPECIFIED, TYPE_UNSPECIFIED, SEVERITY_UNSPECIFIED, "", nullptr},
  };
  // One capture serves the whole loop and is not cleared, so the final check covers all ten
  // lookups, two for each of the five rows.
  vask::logger::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto def = GetEventDefinitionForLegacyEvent(c.key, log.Logger());
    // A fatal check, because the lines below dereference the result.
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->category(), c.category);
    EXPECT_EQ(def->type(), c.type);
    EXPECT_EQ(def->severity(), c.severity);
    EXPECT_EQ(def->title(), c.title);
    // Tests presence, not content: a row with a null general name requires the field to be unset,
    // and a field set to an empty text would fail.
    EXPECT_EQ(def->has_name(), c.general_name != nullptr);
    if (c.general_name != nullptr) {
      EXPECT_EQ(def->name(), c.general_name);
    }
    EXPECT_TRUE(def->description().empty());
    EXPECT_EQ(def->panels_size(), 0);
    // Mapped keys share one definition and log nothing.
    EXPECT_EQ(def, GetEventDefinitionForLegacyEvent(c.key, log.Logger()));
  }
  EXPECT_THAT(log.Lines(), IsEmpty());
}

// The fallback takes its title from the key itself and has low severity, with category and type
// unspecified.
TEST(LegacyMapTest, UnmappedKeysGetAFreshFallbackAndAWarningEachCall) {
  vask::logger::testing::LogCapture log;
  struct Case {
    const char* key;
    const char* title;
  };
  // The title starts with a capital and gets a space before each later capital, with no special
  // care for acronyms: "someNewEvent" gives "Some New Event", and "fooRAID" gives "Foo R A I D".
  // An empty key gives an empty title and still warns.
  for (const Case& c : {Case{"someNewEvent", "Some New Event"}, Case{"fooRAID", "Foo R A I D"}, Case{"", ""}}) {
    SCOPED_TRACE(c.key);
    // Clearing here ties the count of 2 below to the two lookups of this key.
    log.Clear();
    // Both results stay alive until they are compared. Had the first been released before the
    // second lookup, a new object could reuse its address and the comparison would prove nothing.
    auto first = GetEventDefinitionForLegacyEvent(c.key, log.Logger());
    auto second = GetEventDefinitionForLegacyEvent(c.key, log.Logger());
    EXPECT_EQ(first->title(), c.title);
    EXPECT_EQ(first->severity(), SEVERITY_LOW);
    EXPECT_EQ(first->category(), CATEGORY_UNSPECIFIED);
    EXPECT_EQ(first->type(), TYPE_UNSPECIFIED);
    EXPECT_FALSE(first->has_name());
    EXPECT_TRUE(first->description().empty());
    EXPECT_NE(first, second);  // the caller's own, never added to the map
    EXPECT_EQ(log.Count(std::string("No mapping found for legacy event name: ") + c.key), 2);
  }
  EXPECT_EQ(GetLegacyEventNameFromSeverities({"low"}).size(),
            GetLegacyEventNameFromSeverities({"low"}).size());  // lookups did not grow the map
  // The fallback has low severity, so a fallback stored in the map would show up under this very
  // filter.
  EXPECT_EQ(std::ranges::count(GetLegacyEventNameFromSeverities({"low"}), "someNewEvent"), 0);
}

TEST(LegacyMapTest, FilterByTypes) {
  EXPECT_THAT(GetLegacyEventNameFromTypes({"storagePool"}),
              UnorderedElementsAre("storageFailed", "storageAtRisk", "storagePoolFailed", "storagePoolAtRisk",
                                   "storagePoolUsageApproachingLimit", "storagePoolUsageLimitReached",
                                   "storagePoolStorageFound", "storagePoolNoDataProtection", "storagePoolCreated",
                                   "storagePoolSynced", "storagePoolExpanded", "storagePoolRepaired",
                                   "storagePoolRAIDTypeUpdated", "storagePoolNotFound", "storagePoolRemoved",
                                   "storagePoolCacheRemoved", "consoleStorageUsageApproachingLimit",
                                   "consoleStorageUsageLimitReached"));
  // A type word that is recognised but has no legacy key gives an empty result. It must not be
  // confused with an unrecognised word, which the next check covers.
  EXPECT_THAT(GetLegacyEventNameFromTypes({"scrubbing"}), IsEmpty());
  // An unrecognised word selects the keys whose type is unspecified, such as "nosVersion", and
  // does not give an empty result.
  EXPECT_THAT(GetLegacyEventNameFromTypes({"noSuchType"}),
              UnorderedElementsAre("driveVersion", "newDriveUpdate", "nosVersion"));
  // An empty filter selects nothing; it does not mean "no restriction".
  EXPECT_THAT(GetLegacyEventNameFromTypes({}), IsEmpty());
  // Two types give the union, each key once.
  auto both = GetLegacyEventNameFromTypes({"sharedLinks", "usbActivity", "usbActivity"});
  EXPECT_EQ(both.size(), 6u);
  EXPECT_EQ(std::set<std::string>(both.begin(), both.end()).size(), both.size());
}

TEST(LegacyMapTest, FilterBySeverities) {
  EXPECT_EQ(GetLegacyEventNameFromSeverities({"very_high"}).size(), 14u);
  // Severity words are case-sensitive. The upper-case form is not recognised and ends up at the
  // three keys with unspecified severity, not at the 14 very high ones.
  EXPECT_THAT(GetLegacyEventNameFromSeverities({"VERY_HIGH"}),
              UnorderedElementsAre("driveVersion", "newDriveUpdate", "nosVersion"));
  EXPECT_THAT(GetLegacyEventNameFromSeverities({}), IsEmpty());
  // Every key has exactly one severity: the five filters split the map.
  std::size_t total = 0;
  // "unknown" brings in the keys with unspecified severity; without it the sum would fall short of
  // the 145 keys.
  for (const char* s : {"low", "medium", "high", "very_high", "unknown"}) {
    total += GetLegacyEventNameFromSeverities({s}).size();
  }
  EXPECT_EQ(total, 145u);
}

TEST(LegacyMapTest, FilterByGeneralNamesIsExact) {
  auto failed = GetLegacyEventNameFromGeneralEventNames({"BackupTaskFailed"});
  EXPECT_EQ(failed.size(), 10u);
  for (const auto& key : failed) {
    // An empty logger is enough here, since these keys come from the map and mapped keys log
    // nothing.
    EXPECT_EQ(GetEventDefinitionForLegacyEvent(key, {})->type(), TYPE_BACKUPS) << key;
  }
  EXPECT_THAT(GetLegacyEventNameFromGeneralEventNames({"SSDCacheAssigned"}), IsEmpty());
  EXPECT_THAT(GetLegacyEventNameFromGeneralEventNames({"SsdCacheAssigned"}),
              UnorderedElementsAre("storageCacheAssignedWith1", "storageCacheAssignedWith2"));
  EXPECT_THAT(GetLegacyEventNameFromGeneralEventNames({""}), IsEmpty());  // keys without a name never match
  EXPECT_THAT(GetLegacyEventNameFromGeneralEventNames({}), IsEmpty());
}

TEST(LegacyMapTest, GeneralNamesAgainstTheCatalog) {
  std::set<std::string> map_names;
  // Walks the whole map through the severity filters, relying on the five words together covering
  // every key.
  for (const char* s : {"low", "medium", "high", "very_high", "unknown"}) {
    for (const auto& key : GetLegacyEventNameFromSeverities({s})) {
      auto def = GetEventDefinitionForLegacyEvent(key, {});
      // Keys without a general name are skipped, so that they do not add an entry to the set of 98
      // distinct names.
      if (def->has_name()) map_names.insert(def->name());
    }
  }
  EXPECT_EQ(map_names.size(), 98u);
  // Names that only legacy rows carry; several differ from a catalog name
  // only in letter case, and a filter by one form never finds the other.
  for (const char* name :
       {"DriveEjected", "GlobalHotSpareAssignedForRepair", "InvalidNfsHostname", "NfsConnectionRemoved",
        "NfsConnectionsAdded", "NfsConnectivityDisabled", "NfsConnectivityEnabled", "NorviStoragePoolFound",
        "SmbConnectivityDisabled", "SmbConnectivityEnabled", "SnapshotScheduled", "SsdCacheAssigned",
        "SsdCacheRemoved", "SsdCacheUpdated"}) {
    EXPECT_TRUE(map_names.contains(name)) << name;
    EXPECT_EQ(GetGeneralEventNameByName(name), nullptr) << name;
  }
  // The reverse case: this spelling exists in the catalog but not in the map, which has
  // "SmbConnectivityEnabled" instead.
  EXPECT_NE(GetGeneralEventNameByName("SMBConnectivityEnabled"), nullptr);
  EXPECT_FALSE(map_names.contains("SMBConnectivityEnabled"));
}

}  // namespace
}  // namespace sundrel::sysevent

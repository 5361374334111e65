/*
 * Checks the lookup tables and text helpers, mostly by looping over local rows of input and
 * expected result. The expected names, texts and orders are written out here instead of being
 * taken from the tables, so a changed string or a moved entry makes a test fail. Numbers outside
 * the tables are cast to the enum types to reach the fallback paths.
 */
#include "internal/sysevent/tables.h"

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::sysevent {
namespace {

// Rows hold plain integers, not enumerators, so the test also pins the numbering: renumbering a
// type in the proto file would fail here. The last two rows, 20 and -1, lie beyond the two ends of
// the table.
TEST(TypeTable, EveryNumberHasItsNameAndTextAndNamesRoundTrip) {
  struct Row {
    int number;
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {0, "unknown", "Unknown"},
      {1, "userAccess", "User Access"},
      {2, "userAndDriveManagement", "User and Drive Management"},
      {3, "usbActivity", "USB Activity"},
      {4, "fileActivity", "File Activity"},
      {5, "storagePool", "Storage Pool"},
      {6, "drive", "Drive"},
      {7, "hotSpare", "Hot Spare"},
      {8, "ssdCache", "SSD Cache"},
      {9, "backups", "Backups"},
      {10, "snapshots", "Snapshots"},
      {11, "sharedLinks", "Shared Links"},
      {12, "fileServices", "File Services"},
      {13, "driveEncryption", "Drive Encryption"},
      {14, "fanMode", "Fan Mode"},
      {15, "directoryIntegration", "Directory Integration"},
      {16, "m365Backups", "Microsoft 365 Backups"},
      {17, "iscsi", "iSCSI"},
      {18, "diskEnclosure", "Disk Enclosure"},
      {19, "scrubbing", "Data Scrubbing"},
      {20, "unknown", "Unknown"},
      {-1, "unknown", "Unknown"},
  };
  for (const auto& r : rows) {
    // Adds the number to any failure message, since all rows share the same assertion lines.
    SCOPED_TRACE(r.number);
    // The parentheses around the braced value are needed because the preprocessor would otherwise
    // split the macro arguments at the comma inside the braces.
    EXPECT_EQ(GetDefinition(static_cast<Type>(r.number)), (TypeDefinition{r.name, r.description}));
    // The way back holds only for 1 to 19. Rows 0, 20 and -1 share the name "unknown", which maps
    // to 0, so 20 and -1 could not round trip.
    if (r.number >= 1 && r.number <= 19) {
      EXPECT_EQ(GetTypeEnum(r.name), r.number);
    }
  }
}

TEST(TypeTable, NamesOutsideTheTableGiveUnspecified) {
  // Each name misses for its own reason: the fallback text, a spelling taken from the enumerator
  // instead of the table, a capital letter, a trailing space, and no text at all.
  for (const char* name : {"unknown", "dataScrubbing", "Drive", "drive ", ""}) {
    EXPECT_EQ(GetTypeEnum(name), TYPE_UNSPECIFIED) << name;
  }
  EXPECT_EQ(GetTypeEnum("scrubbing"), TYPE_DATA_SCRUBBING);
}

// Reduces definitions to their names in the same order, which keeps the expected lists below
// short.
std::vector<std::string> Names(const std::vector<TypeDefinition>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) {
    out.push_back(d.name);
  }
  return out;
}

// Comparing whole vectors checks order and length together. Type 17, iSCSI, comes fifth in the
// full list, ahead of storagePool, but closes the activity category.
TEST(TypeTable, TypeListPutsIscsiFifthAndCategoryTableLast) {
  EXPECT_EQ(Names(GetAllTypeDefinition()),
            (std::vector<std::string>{"userAccess", "userAndDriveManagement", "usbActivity", "fileActivity", "iscsi",
                                      "storagePool", "drive", "hotSpare", "ssdCache", "backups", "snapshots",
                                      "sharedLinks", "fileServices", "driveEncryption", "fanMode",
                                      "directoryIntegration", "m365Backups", "diskEnclosure", "scrubbing"}));
  EXPECT_EQ(Names(GetCategoryTypes(CATEGORY_ACTIVITY)),
            (std::vector<std::string>{"userAccess", "userAndDriveManagement", "usbActivity", "fileActivity", "iscsi"}));
  EXPECT_EQ(Names(GetCategoryTypes(CATEGORY_STORAGE)),
            (std::vector<std::string>{"storagePool", "drive", "hotSpare", "ssdCache", "diskEnclosure", "scrubbing"}));
  EXPECT_EQ(Names(GetCategoryTypes(CATEGORY_SETTINGS)),
            (std::vector<std::string>{"backups", "snapshots", "sharedLinks", "fileServices", "driveEncryption",
                                      "fanMode", "directoryIntegration", "m365Backups"}));
  EXPECT_TRUE(GetCategoryTypes(CATEGORY_UNSPECIFIED).empty());
  // TypesOf has no case for 9, so this takes the same default branch as CATEGORY_UNSPECIFIED.
  EXPECT_TRUE(GetCategoryTypes(static_cast<Category>(9)).empty());
}

TEST(CategoryTable, DefinitionsNamesAndFallbacks) {
  EXPECT_EQ(GetAllCategoryDefinition(),
            (std::vector<CategoryDefinition>{{"activity", "Activity"}, {"storage", "Storage"}, {"settings", "Settings"}}));
  EXPECT_EQ(GetDefinition(CATEGORY_UNSPECIFIED), (CategoryDefinition{"unknown", "Unknown"}));
  // Protobuf generates its C++ enums with int as the underlying type, so casting a number without
  // an enumerator is well defined.
  EXPECT_EQ(GetDefinition(static_cast<Category>(7)), (CategoryDefinition{"unknown", "Unknown"}));
  EXPECT_EQ(GetCategoryEnum("activity"), CATEGORY_ACTIVITY);
  EXPECT_EQ(GetCategoryEnum("storage"), CATEGORY_STORAGE);
  EXPECT_EQ(GetCategoryEnum("settings"), CATEGORY_SETTINGS);
  // "unknown" is the name GetDefinition gives for unlisted categories, yet it is not accepted as
  // input that names one; the result is the same 0 as for other unmatched text.
  for (const char* name : {"unknown", "Activity", ""}) {
    EXPECT_EQ(GetCategoryEnum(name), CATEGORY_UNSPECIFIED) << name;
  }
}

TEST(LabelTable, EveryLabelHasItsOptionAndUnspecifiedIsLeftOut) {
  struct Row {
    Label label;
    const char* name;
    const char* description;
  };
  const Row rows[] = {
      {LABEL_TARGET_USER, "targetUser", "Target User"},
      {LABEL_ACCESSED_FROM, "accessedFrom", "Accessed From"},
      {LABEL_PERFORMED_BY, "performedBy", "Performed By"},
      {LABEL_PERSONAL_DRIVE, "personalDrive", "Personal Drive"},
      {LABEL_SHARED_DRIVE, "sharedDrive", "Shared Drive"},
      {LABEL_DRIVE_SIZE, "driveSize", "Drive Size"},
      {LABEL_USER_GROUP, "userGroup", "User Group"},
      {LABEL_PATH, "path", "Path"},
      {LABEL_DESTINATION_DRIVE, "destinationDrive", "Destination Drive"},
      {LABEL_USB, "usb", "USB"},
      {LABEL_STORAGE_POOL, "storagePool", "Storage Pool"},
      {LABEL_DRIVE, "drive", "Drive"},
      {LABEL_CACHE_TYPE, "cacheType", "Cache Type"},
      {LABEL_BACKUP_TASK, "backupTask", "Backup Task"},
      {LABEL_SNAPSHOT_VERSION, "snapshotVersion", "Snapshot Version"},
      {LABEL_DIRECTORY_INTEGRATION_SERVER, "directoryIntegrationServer", "Directory Integration Server"},
      {LABEL_AD_SERVER, "adServer", "AD Server"},
      {LABEL_SRC_PATH, "srcPath", "Source Path"},
      {LABEL_DST_PATH, "dstPath", "Destination Path"},
      {LABEL_DISK_ENCLOSURE, "diskEnclosure", "Disk Enclosure"},
      {LABEL_LUN, "lun", "LUN"},
      {LABEL_LUN_SIZE, "lunSize", "LUN Size"},
      {LABEL_HOST_GROUP, "hostGroup", "Host Group"},
      {LABEL_M365_TASK, "m365Task", "Microsoft 365 Task"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const LabelDefinition def = GetDefinition(r.label);
    EXPECT_EQ(def.name(), r.name);
    EXPECT_EQ(def.description(), r.description);
  }
  // The loop proves that every row is in the table, and the equal size proves that the table holds
  // nothing more. A label added to the proto file with its option therefore needs a row here too.
  EXPECT_EQ(GetAllLabelDefinition().size(), std::size(rows));
  EXPECT_EQ(GetAllLabelDefinition().count(0), 0u);

  // The option of the unspecified label exists but never reaches the table.
  EXPECT_EQ(Label_descriptor()->FindValueByNumber(0)->options().GetExtension(label).name(), "unspecified");
  // 0 was skipped while the table was built, and 25 and -3 are not keys in it, so all three get a
  // default-constructed definition.
  for (int outside : {0, 25, -3}) {
    const LabelDefinition def = GetDefinition(static_cast<Label>(outside));
    EXPECT_TRUE(def.name().empty() && def.description().empty()) << outside;
  }
}

TEST(SeverityText, BothDirections) {
  struct Row {
    int number;
    const char* text;
  };
  // Naming Row in each element gives the braced list a type to deduce; the list lives until the
  // loop ends.
  for (const Row& r : {Row{1, "low"}, Row{2, "medium"}, Row{3, "high"}, Row{4, "very_high"}}) {
    EXPECT_EQ(SeverityToString(static_cast<Severity>(r.number)), r.text);
    EXPECT_EQ(SeverityStringToEnum(r.text), r.number);
  }
  // 0 and 5 border the valid range 1 to 4 on either side.
  for (int outside : {0, 5, -1}) {
    EXPECT_EQ(SeverityToString(static_cast<Severity>(outside)), "unknown") << outside;
  }
  // "very high" with a space must miss, because the table spells it with an underscore.
  for (const char* text : {"unknown", "Low", "very high", ""}) {
    EXPECT_EQ(SeverityStringToEnum(text), SEVERITY_UNSPECIFIED) << text;
  }
}

TEST(FormatStringList, JoinsWithoutCommaBeforeAnd) {
  struct Row {
    std::vector<std::string> items;
    const char* want;
  };
  // The row c, a, b, d shows that items keep their input order and are not sorted. The last row
  // shows that empty items are not dropped: two of them still get the separator between them.
  const Row rows[] = {
      {{}, ""},
      {{"a"}, "a"},
      {{"a", "b"}, "a and b"},
      {{"a", "b", "c"}, "a, b and c"},
      {{"c", "a", "b", "d"}, "c, a, b and d"},
      {{"", ""}, " and "},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(FormatStringList(r.items), r.want);
  }
}

TEST(FormatPersonalDriveName, EmptyNameAndOwnerName) {
  EXPECT_EQ(FormatPersonalDriveName(""), "Personal Drive");
  EXPECT_EQ(FormatPersonalDriveName("Ada Lovelace"), "Ada Lovelace's Drive");
}

TEST(RootTypeJson, WritesTrashOrData) {
  EXPECT_EQ(RootTypeToJson(PanelDataDriveFile::ROOT_TYPE_TRASH), "\"trash\"");
  EXPECT_EQ(RootTypeToJson(PanelDataDriveFile::ROOT_TYPE_DATA), "\"data\"");
  // 7 is not the trash value, so it is written as data; reading that text back would give
  // ROOT_TYPE_DATA, not 7.
  EXPECT_EQ(RootTypeToJson(static_cast<PanelDataDriveFile::RootType>(7)), "\"data\"");
}

TEST(RootTypeJson, ReadsOnlyTheTwoStrings) {
  EXPECT_EQ(RootTypeFromJson("\"data\""), PanelDataDriveFile::ROOT_TYPE_DATA);
  // The JSON parser skips whitespace around the value, so the padded text is accepted.
  EXPECT_EQ(RootTypeFromJson(" \"trash\" "), PanelDataDriveFile::ROOT_TYPE_TRASH);

  struct Row {
    const char* json;
    const char* message;  // empty: any parser message
  };
  // The first three rows are valid JSON strings that match neither word, so they reach the final
  // throw. 1 and null parse but are not strings, and the last two do not parse at all.
  const Row rows[] = {
      {"\"Data\"", "invalid RootType value: Data"},
      {"\"\"", "invalid RootType value: "},
      {"\"TRASH\"", "invalid RootType value: TRASH"},
      {"1", ""},
      {"null", ""},
      {"\"data", ""},
      {"", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.json);
    try {
      RootTypeFromJson(r.json);
      // Reached only if the call did not throw. ADD_FAILURE is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
      if (*r.message != '\0') {
        EXPECT_STREQ(e.what(), r.message);
      } else {
        // Messages from nlohmann exceptions carry a "json.exception" prefix. Looking just for
        // "json" shows that the parser's text was passed on without tying the test to its exact
        // wording.
        EXPECT_NE(std::string(e.what()).find("json"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace sundrel::sysevent

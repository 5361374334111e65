// Rules every file of the registered catalog keeps: its events in the counts
// of the catalog's table of files, message names unique over the catalog,
// templates naming only fields of their own event's Data, and Data made of
// the scalars a stored and uploaded data map can hold.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sysevent/catalog.h"
#include "internal/sysevent/definitions.h"

namespace sundrel::sysevent {
namespace {

using google::protobuf::FieldDescriptor;

struct FileCounts {
  Category category;
  Type type;
  int events;
  std::array<int, 4> severities;  // low, medium, high, very high
  int general_names_set;
  int events_with_general_name;
  int mail_events;
};

// The table of catalog files. A file not yet in the catalog is passed over;
// every file that is must have its row.
const std::map<std::string, FileCounts> kFiles = {
    {"activity_fileActivity.proto", {CATEGORY_ACTIVITY, TYPE_FILE_ACTIVITY, 15, {9, 5, 1, 0}, 1, 2, 0}},
    {"activity_iscsi.proto", {CATEGORY_ACTIVITY, TYPE_ISCSI, 9, {5, 4, 0, 0}, 0, 0, 0}},
    {"activity_usbActivity.proto", {CATEGORY_ACTIVITY, TYPE_USB_ACTIVITY, 6, {4, 2, 0, 0}, 1, 2, 0}},
    {"activity_userAccess.proto", {CATEGORY_ACTIVITY, TYPE_USER_ACCESS, 10, {5, 4, 1, 0}, 2, 7, 0}},
    {"activity_userAndDriveManagement.proto",
     {CATEGORY_ACTIVITY, TYPE_USER_AND_DRIVE_MANAGEMENT, 36, {14, 12, 10, 0}, 9, 18, 0}},
    {"settings_backups.proto", {CATEGORY_SETTINGS, TYPE_BACKUPS, 28, {4, 1, 23, 0}, 3, 24, 2}},
    {"settings_directoryIntegration.proto",
     {CATEGORY_SETTINGS, TYPE_DIRECTORY_INTEGRATION, 5, {1, 1, 2, 1}, 1, 2, 0}},
    {"settings_driveEncryption.proto", {CATEGORY_SETTINGS, TYPE_DRIVE_ENCRYPTION, 15, {3, 11, 1, 0}, 4, 11, 0}},
    {"settings_fanMode.proto", {CATEGORY_SETTINGS, TYPE_FAN_MODE, 2, {1, 1, 0, 0}, 1, 2, 0}},
    {"settings_fileServices.proto", {CATEGORY_SETTINGS, TYPE_FILE_SERVICES, 11, {5, 6, 0, 0}, 1, 2, 1}},
    {"settings_m365TaskEncryption.proto", {CATEGORY_SETTINGS, TYPE_DRIVE_ENCRYPTION, 6, {2, 4, 0, 0}, 4, 6, 0}},
    {"settings_m365backups.proto", {CATEGORY_SETTINGS, TYPE_M365_BACKUPS, 8, {3, 0, 5, 0}, 1, 5, 0}},
    {"settings_rsync.proto", {CATEGORY_SETTINGS, TYPE_BACKUPS, 4, {4, 0, 0, 0}, 0, 0, 0}},
    {"settings_sharedLinks.proto", {CATEGORY_SETTINGS, TYPE_SHARED_LINKS, 2, {1, 1, 0, 0}, 0, 0, 0}},
    {"settings_snapshots.proto", {CATEGORY_SETTINGS, TYPE_SNAPSHOTS, 10, {5, 2, 3, 0}, 3, 8, 0}},
    {"storage_dataScrubbing.proto", {CATEGORY_STORAGE, TYPE_DATA_SCRUBBING, 11, {6, 3, 2, 0}, 0, 0, 0}},
    {"storage_diskEnclosure.proto", {CATEGORY_STORAGE, TYPE_DISK_ENCLOSURE, 2, {1, 0, 0, 1}, 0, 0, 0}},
    {"storage_drive.proto", {CATEGORY_STORAGE, TYPE_DRIVE, 10, {3, 4, 1, 2}, 1, 3, 0}},
    {"storage_driveSmartTest.proto", {CATEGORY_STORAGE, TYPE_DRIVE, 6, {1, 3, 2, 0}, 6, 6, 0}},
    {"storage_hotSpare.proto", {CATEGORY_STORAGE, TYPE_HOT_SPARE, 9, {1, 6, 0, 2}, 1, 4, 0}},
    {"storage_ssdCache.proto", {CATEGORY_STORAGE, TYPE_SSD_CACHE, 9, {6, 0, 0, 3}, 4, 8, 0}},
    {"storage_storagePool.proto", {CATEGORY_STORAGE, TYPE_STORAGE_POOL, 21, {7, 3, 4, 7}, 2, 6, 2}},
};

constexpr std::string_view kFolder = "proto/sysevent/";

// The catalog files, without the two base schemas.
std::vector<const google::protobuf::FileDescriptor*> EventFiles() {
  std::vector<const google::protobuf::FileDescriptor*> out;
  for (const auto* f : CatalogFiles()) {
    if (f->name() != "proto/sysevent/panel.proto" && f->name() != "proto/sysevent/sysevent.proto") {
      out.push_back(f);
    }
  }
  return out;
}

std::string ShortName(const google::protobuf::FileDescriptor* f) {
  std::string name = f->name();
  return name.rfind(kFolder, 0) == 0 ? name.substr(kFolder.size()) : name;
}

TEST(CatalogWide, EachFileHasTheCountsOfItsRow) {
  ASSERT_FALSE(EventFiles().empty());
  for (const auto* file : EventFiles()) {
    const std::string name = ShortName(file);
    SCOPED_TRACE(name);
    const auto row = kFiles.find(name);
    ASSERT_NE(row, kFiles.end()) << "a catalog file without a row";
    const FileCounts& want = row->second;

    int events = 0;
    std::array<int, 4> severities{};
    std::set<std::string> general_names;
    int with_general_name = 0;
    int mail = 0;
    for (const auto& def : GetAllEventDefinitions()) {
      if (def.message_type->file() != file) continue;
      SCOPED_TRACE(def.event_name);
      ++events;
      EXPECT_EQ(def.category(), want.category);
      EXPECT_EQ(def.type(), want.type);
      ASSERT_GE(def.severity(), SEVERITY_LOW);
      ASSERT_LE(def.severity(), SEVERITY_VERY_HIGH);
      ++severities[def.severity() - SEVERITY_LOW];
      if (def.has_name()) {
        general_names.insert(def.name());
        ++with_general_name;
      }
      if (def.has_mail_definition()) ++mail;
    }
    // Every top-level message of a catalog file but the base types is an event.
    EXPECT_EQ(file->message_type_count(), events);
    EXPECT_EQ(events, want.events);
    EXPECT_EQ(severities, want.severities);
    EXPECT_EQ(static_cast<int>(general_names.size()), want.general_names_set);
    EXPECT_EQ(with_general_name, want.events_with_general_name);
    EXPECT_EQ(mail, want.mail_events);
  }
}

// With every file of the table registered, the catalog as a whole.
TEST(CatalogWide, TotalsOverTheWholeCatalog) {
  ASSERT_EQ(EventFiles().size(), kFiles.size()) << "a file of the table is not registered";
  std::array<int, 4> severities{};
  std::set<std::string> explicit_names;
  int with_explicit_name = 0;
  int mail = 0;
  int deprecated = 0;
  for (const auto& def : GetAllEventDefinitions()) {
    ++severities[def.severity() - SEVERITY_LOW];
    if (def.has_name()) {
      explicit_names.insert(def.name());
      ++with_explicit_name;
    }
    if (def.has_mail_definition()) ++mail;
    if (def.message_type->options().deprecated()) ++deprecated;
  }
  EXPECT_EQ(GetAllEventDefinitions().size(), 235u);
  EXPECT_EQ(severities, (std::array<int, 4>{91, 73, 55, 16}));
  EXPECT_EQ(GetAllGeneralEventNames().size(), 164u);
  EXPECT_EQ(explicit_names.size(), 45u);
  EXPECT_EQ(with_explicit_name, 116);
  EXPECT_EQ(mail, 5);
  EXPECT_EQ(deprecated, 5);
}

TEST(CatalogWide, MessageNamesAreUniqueAndGeneralNamesStayInOneFile) {
  std::set<std::string> names;
  std::map<std::string, const google::protobuf::FileDescriptor*> general_file;
  std::set<std::string> explicit_names;
  std::set<std::string> formed_names;
  for (const auto& def : GetAllEventDefinitions()) {
    EXPECT_TRUE(names.insert(def.event_name).second) << def.event_name;
    const std::string general = def.has_name() ? def.name() : ParseGeneralEventName(def.event_name);
    (def.has_name() ? explicit_names : formed_names).insert(general);
    const auto [at, added] = general_file.emplace(general, def.message_type->file());
    EXPECT_EQ(at->second, def.message_type->file()) << general << " spans two files";
  }
  for (const auto& name : formed_names) {
    EXPECT_EQ(explicit_names.count(name), 0u) << name << " is both formed and set";
  }
}

// The names between braces of `text`, or a failure when a brace stands
// outside a placeholder.
std::vector<std::string> Placeholders(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '}') {
      ADD_FAILURE() << "a closing brace outside a placeholder: " << text;
      return out;
    }
    if (c != '{') {
      ++i;
      continue;
    }
    const std::size_t end = text.find_first_of("{}", i + 1);
    if (end == std::string::npos || text[end] != '}' || end == i + 1) {
      ADD_FAILURE() << "an opening brace without a placeholder: " << text;
      return out;
    }
    out.push_back(text.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return out;
}

TEST(CatalogWide, EveryPlaceholderNamesADataFieldOfItsEvent) {
  for (const auto& def : GetAllEventDefinitions()) {
    SCOPED_TRACE(def.event_name);
    EXPECT_FALSE(def.title().empty());
    EXPECT_EQ(def.title().find_first_of("{}"), std::string::npos) << def.title();
    std::vector<std::string> templates{def.description()};
    for (const Panel& p : def.panels()) {
      EXPECT_NE(p.label(), LABEL_UNSPECIFIED);
      templates.push_back(p.description());
    }
    for (const auto& text : templates) {
      for (const auto& name : Placeholders(text)) {
        EXPECT_TRUE(def.data_type != nullptr && def.data_type->FindFieldByName(name) != nullptr)
            << "{" << name << "} in \"" << text << "\" names no Data field";
      }
    }
  }
}

TEST(CatalogWide, DataHoldsOnlyPlainScalarsAndPanelDataOnlyReferences) {
  const std::set<FieldDescriptor::Type> scalars{FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_BOOL,
                                                FieldDescriptor::TYPE_INT32, FieldDescriptor::TYPE_INT64};
  for (const auto& def : GetAllEventDefinitions()) {
    SCOPED_TRACE(def.event_name);
    for (int i = 0; def.data_type != nullptr && i < def.data_type->field_count(); ++i) {
      const FieldDescriptor* field = def.data_type->field(i);
      EXPECT_EQ(scalars.count(field->type()), 1u) << field->name() << " is " << field->type_name();
      EXPECT_FALSE(field->is_repeated()) << field->name();
      EXPECT_FALSE(field->has_presence()) << field->name();
    }
    for (int i = 0; def.panel_data_type != nullptr && i < def.panel_data_type->field_count(); ++i) {
      const FieldDescriptor* field = def.panel_data_type->field(i);
      ASSERT_NE(field->message_type(), nullptr) << field->name();
      EXPECT_FALSE(field->is_repeated()) << field->name();
      EXPECT_FALSE(field->message_type()->options().GetExtension(panel_data_type).empty()) << field->name();
    }
    // The event message holds only its nested types, under their fixed numbers.
    const std::map<std::string, std::pair<int, const google::protobuf::Descriptor*>> fixed{
        {"data", {1, def.data_type}}, {"panel_data", {2, def.panel_data_type}}, {"mail_data", {3, def.mail_data_type}}};
    for (int i = 0; i < def.message_type->field_count(); ++i) {
      const FieldDescriptor* field = def.message_type->field(i);
      const auto want = fixed.find(field->name());
      ASSERT_NE(want, fixed.end()) << field->name();
      EXPECT_EQ(field->number(), want->second.first);
      EXPECT_EQ(field->message_type(), want->second.second);
    }
    EXPECT_EQ(def.message_type->nested_type_count(), def.message_type->field_count());
    EXPECT_EQ(def.mail_data_type != nullptr, def.has_mail_definition());
  }
}

}  // namespace
}  // namespace sundrel::sysevent

/*
 * Translates system event enums to their fixed names and texts and back, and offers a few small
 * string helpers. Types and severities use the enum number as an array index, categories go
 * through a switch, and labels through a map filled from the protobuf descriptor on first use. The
 * list functions run an ordered list of enum values through GetDefinition, so the order of a list
 * and the wording of its entries are kept in separate places.
 */
#include "internal/sysevent/tables.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace sundrel::sysevent {
namespace {

// The type member repeats the row's index, which lets GetTypeEnum return it without a cast.
// GetDefinition goes by position alone, so a new row must sit at the index equal to its enum
// number.
struct TypeRow {
  Type type;
  const char* name;
  const char* description;
};

// Indexed by the Type number.
constexpr std::array<TypeRow, 20> kTypes{{
    {TYPE_UNSPECIFIED, "unknown", "Unknown"},
    {TYPE_USER_ACCESS, "userAccess", "User Access"},
    {TYPE_USER_AND_DRIVE_MANAGEMENT, "userAndDriveManagement", "User and Drive Management"},
    {TYPE_USB_ACTIVITY, "usbActivity", "USB Activity"},
    {TYPE_FILE_ACTIVITY, "fileActivity", "File Activity"},
    {TYPE_STORAGE_POOL, "storagePool", "Storage Pool"},
    {TYPE_DRIVE, "drive", "Drive"},
    {TYPE_HOT_SPARE, "hotSpare", "Hot Spare"},
    {TYPE_SSD_CACHE, "ssdCache", "SSD Cache"},
    {TYPE_BACKUPS, "backups", "Backups"},
    {TYPE_SNAPSHOTS, "snapshots", "Snapshots"},
    {TYPE_SHARED_LINKS, "sharedLinks", "Shared Links"},
    {TYPE_FILE_SERVICES, "fileServices", "File Services"},
    {TYPE_DRIVE_ENCRYPTION, "driveEncryption", "Drive Encryption"},
    {TYPE_FAN_MODE, "fanMode", "Fan Mode"},
    {TYPE_DIRECTORY_INTEGRATION, "directoryIntegration", "Directory Integration"},
    {TYPE_M365_BACKUPS, "m365Backups", "Microsoft 365 Backups"},
    {TYPE_ISCSI, "iscsi", "iSCSI"},
    {TYPE_DISK_ENCLOSURE, "diskEnclosure", "Disk Enclosure"},
    {TYPE_DATA_SCRUBBING, "scrubbing", "Data Scrubbing"},
}};

// Display order of the type list: iSCSI right after file activity.
constexpr std::array<Type, 19> kTypeList{
    TYPE_USER_ACCESS,     TYPE_USER_AND_DRIVE_MANAGEMENT, TYPE_USB_ACTIVITY,    TYPE_FILE_ACTIVITY,
    TYPE_ISCSI,           TYPE_STORAGE_POOL,              TYPE_DRIVE,           TYPE_HOT_SPARE,
    TYPE_SSD_CACHE,       TYPE_BACKUPS,                   TYPE_SNAPSHOTS,       TYPE_SHARED_LINKS,
    TYPE_FILE_SERVICES,   TYPE_DRIVE_ENCRYPTION,          TYPE_FAN_MODE,        TYPE_DIRECTORY_INTEGRATION,
    TYPE_M365_BACKUPS,    TYPE_DISK_ENCLOSURE,            TYPE_DATA_SCRUBBING,
};

// Sets the display order and is also the set GetCategoryEnum searches, so a category left out here
// cannot be found by name.
constexpr std::array<Category, 3> kCategoryList{CATEGORY_ACTIVITY, CATEGORY_STORAGE, CATEGORY_SETTINGS};

// The category type table: unlike the type list, iSCSI comes last among
// the activity types.
std::vector<Type> TypesOf(Category category) {
  switch (category) {
    case CATEGORY_ACTIVITY:
      return {TYPE_USER_ACCESS, TYPE_USER_AND_DRIVE_MANAGEMENT, TYPE_USB_ACTIVITY, TYPE_FILE_ACTIVITY, TYPE_ISCSI};
    case CATEGORY_STORAGE:
      return {TYPE_STORAGE_POOL, TYPE_DRIVE,          TYPE_HOT_SPARE,
              TYPE_SSD_CACHE,    TYPE_DISK_ENCLOSURE, TYPE_DATA_SCRUBBING};
    case CATEGORY_SETTINGS:
      return {TYPE_BACKUPS,          TYPE_SNAPSHOTS, TYPE_SHARED_LINKS,          TYPE_FILE_SERVICES,
              TYPE_DRIVE_ENCRYPTION, TYPE_FAN_MODE,  TYPE_DIRECTORY_INTEGRATION, TYPE_M365_BACKUPS};
    default:
      return {};
  }
}

// Indexed by the Severity number; entry 0 doubles as the fallback text.
constexpr std::array<const char*, 5> kSeverityTexts{"unknown", "low", "medium", "high", "very_high"};

// Walks the enum through protobuf reflection, so a label that carries the option in the proto file
// enters the table without a change here.
std::map<int, LabelDefinition> BuildLabelTable() {
  std::map<int, LabelDefinition> table;
  const google::protobuf::EnumDescriptor* labels = Label_descriptor();
  for (int i = 0; i < labels->value_count(); ++i) {
    const google::protobuf::EnumValueDescriptor* value = labels->value(i);
    // Without the HasExtension test, a value lacking the option would enter the table with an
    // empty default definition.
    if (value->number() == 0 || !value->options().HasExtension(label)) {
      continue;
    }
    // emplace keeps the first entry, so if two enum names shared a number, the one declared first
    // would win.
    table.emplace(value->number(), value->options().GetExtension(label));
  }
  return table;
}

// The definitions of a list of categories or types, in the list's order.
template <typename List>
auto DefinitionsOf(const List& values) {
  // The argument type picks the GetDefinition overload and with it the element type. decltype does
  // not evaluate its operand, so an empty list is never dereferenced here.
  std::vector<decltype(GetDefinition(*std::begin(values)))> out;
  for (auto v : values) {
    out.push_back(GetDefinition(v));
  }
  return out;
}

}  // namespace

CategoryDefinition GetDefinition(Category category) {
  switch (category) {
    case CATEGORY_ACTIVITY:
      return {"activity", "Activity"};
    case CATEGORY_STORAGE:
      return {"storage", "Storage"};
    case CATEGORY_SETTINGS:
      return {"settings", "Settings"};
    default:
      return {"unknown", "Unknown"};
  }
}

std::vector<CategoryDefinition> GetAllCategoryDefinition() { return DefinitionsOf(kCategoryList); }

Category GetCategoryEnum(std::string_view name) {
  for (Category c : kCategoryList) {
    if (GetDefinition(c).name == name) {
      return c;
    }
  }
  return CATEGORY_UNSPECIFIED;
}

TypeDefinition GetDefinition(Type type) {
  const int n = static_cast<int>(type);
  // Number 19 reads the last row, while 20 and -1 both fall back to row 0 instead of indexing
  // outside the array.
  if (n < 1 || n >= static_cast<int>(kTypes.size())) {
    return {kTypes[0].name, kTypes[0].description};
  }
  return {kTypes[n].name, kTypes[n].description};
}

std::vector<TypeDefinition> GetAllTypeDefinition() { return DefinitionsOf(kTypeList); }

Type GetTypeEnum(std::string_view name) {
  for (std::size_t i = 1; i < kTypes.size(); ++i) {
    // Comparing with a string_view compares characters, not pointers.
    if (name == kTypes[i].name) {
      return kTypes[i].type;
    }
  }
  return TYPE_UNSPECIFIED;
}

std::vector<TypeDefinition> GetCategoryTypes(Category category) { return DefinitionsOf(TypesOf(category)); }

const std::map<int, LabelDefinition>& GetAllLabelDefinition() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. Callers share this one map by reference.
  static const std::map<int, LabelDefinition> table = BuildLabelTable();
  return table;
}

LabelDefinition GetDefinition(Label l) {
  const auto& table = GetAllLabelDefinition();
  if (auto it = table.find(static_cast<int>(l)); it != table.end()) {
    return it->second;
  }
  return LabelDefinition();
}

std::string SeverityToString(Severity severity) {
  const int n = static_cast<int>(severity);
  if (n < 1 || n >= static_cast<int>(kSeverityTexts.size())) {
    return kSeverityTexts[0];
  }
  return kSeverityTexts[n];
}

Severity SeverityStringToEnum(std::string_view text) {
  for (std::size_t i = 1; i < kSeverityTexts.size(); ++i) {
    if (text == kSeverityTexts[i]) {
      // The index is the severity number: "medium" sits at index 2 and gives Severity 2.
      return static_cast<Severity>(i);
    }
  }
  return SEVERITY_UNSPECIFIED;
}

std::string FormatStringList(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      // The separator goes in front of item i. With three items, i = 1 adds ", " and i = 2, the
      // last, adds " and "; with two items, i = 1 is already the last.
      out += (i + 1 == items.size()) ? " and " : ", ";
    }
    out += items[i];
  }
  return out;
}

std::string FormatPersonalDriveName(std::string_view full_name) {
  if (full_name.empty()) {
    return "Personal Drive";
  }
  return std::string(full_name) + "'s Drive";
}

std::string RootTypeToJson(PanelDataDriveFile::RootType root_type) {
  // The quotes are part of the result, which makes it a complete JSON document that
  // RootTypeFromJson can read back.
  return root_type == PanelDataDriveFile::ROOT_TYPE_TRASH ? "\"trash\"" : "\"data\"";
}

PanelDataDriveFile::RootType RootTypeFromJson(std::string_view json) {
  std::string text;
  try {
    // parse throws on malformed text and get throws when the value is not a string, such as 1 or
    // null. Both exceptions derive from the one caught below.
    text = nlohmann::json::parse(json).get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    throw vask::errors::Error(vask::errors::Kind::kInvalid, e.what());
  }
  if (text == "data") {
    return PanelDataDriveFile::ROOT_TYPE_DATA;
  }
  if (text == "trash") {
    return PanelDataDriveFile::ROOT_TYPE_TRASH;
  }
  // The message shows the decoded string without its JSON quotes.
  throw vask::errors::Newf(vask::errors::Kind::kInvalid, "invalid RootType value: {}", text);
}

}  // namespace sundrel::sysevent

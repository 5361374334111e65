#pragma once

// Fixed tables of system events: category, type, label and severity names
// and texts, plus the small text helpers that event emitters share.
//
//   auto def = sundrel::sysevent::GetDefinition(sundrel::sysevent::TYPE_DRIVE);
//   def.name == "drive"; def.description == "Drive";
//   sundrel::sysevent::FormatStringList({"a", "b", "c"}) == "a, b and c";
//
// Every lookup answers for any number or text: values outside the tables get
// the fallback ("unknown" / "Unknown", an empty label, 0), never an error.
// All tables are built once and read-only afterwards, so any thread may read
// them without a lock.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "proto/sysevent/panel.pb.h"
#include "proto/sysevent/sysevent.pb.h"

namespace sundrel::sysevent {

struct CategoryDefinition {
  std::string name;
  std::string description;
  bool operator==(const CategoryDefinition&) const = default;
};

struct TypeDefinition {
  std::string name;
  std::string description;
  bool operator==(const TypeDefinition&) const = default;
};

// Categories.
CategoryDefinition GetDefinition(Category category);
// Activity, storage, settings, in this order.
std::vector<CategoryDefinition> GetAllCategoryDefinition();
// "activity" 1, "storage" 2, "settings" 3, anything else 0.
Category GetCategoryEnum(std::string_view name);

// Types. Type 19 is named "scrubbing".
TypeDefinition GetDefinition(Type type);
// The 19 types in display order (iSCSI fifth, disk enclosure and data
// scrubbing last).
std::vector<TypeDefinition> GetAllTypeDefinition();
// Exact, case-sensitive match on the type name; anything else (also
// "unknown") gives TYPE_UNSPECIFIED.
Type GetTypeEnum(std::string_view name);
// The types filed under a category; empty for a category without entry.
std::vector<TypeDefinition> GetCategoryTypes(Category category);

// Labels, read from the `label` option of each value of the Label enum.
// LABEL_UNSPECIFIED and numbers outside the enum give an empty definition.
LabelDefinition GetDefinition(Label label);
// Label number to definition; LABEL_UNSPECIFIED is not in it.
const std::map<int, LabelDefinition>& GetAllLabelDefinition();

// Severities: "low", "medium", "high", "very_high"; "unknown" otherwise.
std::string SeverityToString(Severity severity);
// Exact, case-sensitive; anything else gives SEVERITY_UNSPECIFIED.
Severity SeverityStringToEnum(std::string_view text);

// "" for none, the item for one, else "a, b and c" (no comma before "and").
std::string FormatStringList(const std::vector<std::string>& items);
// "Personal Drive" for an empty name, else "<name>'s Drive".
std::string FormatPersonalDriveName(std::string_view full_name);

// JSON text of the root type of a drive file reference: "trash" for
// ROOT_TYPE_TRASH, "data" for every other number.
std::string RootTypeToJson(PanelDataDriveFile::RootType root_type);
// Reads a JSON document that must be the string "data" or "trash". Throws
// vask::errors::Error (kInvalid): "invalid RootType value: <text>" for any
// other string, the JSON parser's message for anything that is not a string.
PanelDataDriveFile::RootType RootTypeFromJson(std::string_view json);

}  // namespace sundrel::sysevent

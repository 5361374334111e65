#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/uuid/uuid.h"
#include "vask/database/value.h"
#include "vask/meta/meta.h"

namespace sundrel::model {

using Time = vask::database::TimePoint;
// A rendered record: an explicit map with camel-case keys.
using View = std::map<std::string, vask::meta::Any>;

// The record base embedded first in most stored records.
struct Basic {
  Uuid id;
  Time created_at{};
  Time updated_at{};

  // Before an insert: a nil id becomes a new random version-4 id.
  void BeforeCreate();
  // Before every insert and update.
  void BeforeSave();
};

// Join rows have their own times and the same BeforeSave.
struct JoinTimes {
  Time created_at{};
  Time updated_at{};
  void BeforeSave();
};

// A permission id.
struct Permission {
  Uuid id;
  std::string String() const { return id.String(); }
  auto operator<=>(const Permission&) const = default;
};

// The kind of drive in the type/drive_type columns.
struct DriveTypeColumn {
  std::string value = "shared";
  bool SupportSMB() const { return value != "usb"; }
  bool operator==(const DriveTypeColumn&) const = default;
};
inline constexpr std::string_view kDriveTypeShared = "shared";
inline constexpr std::string_view kDriveTypePersonal = "personal";
inline constexpr std::string_view kDriveTypeUSB = "usb";

enum class EncryptionStatus { kUnencrypted, kEncrypting, kEncrypted, kDecrypting, kUnknown };
std::string_view EncryptionStatusText(EncryptionStatus s);

// A drive role (table roles, rows from the schema).
struct Role {
  Uuid id;
  std::string name;
};

// Fixed identifiers; each equals the id of the row the schema or its owning
// component creates.
extern const Uuid ManagerGroupID;
extern const Permission PermissionEditQuota;
extern const Permission PermissionDeleteDrive;
extern const Permission PermissionEditProperties;
extern const Permission PermissionEditAdmins;
extern const Permission PermissionEditMembers;
extern const Permission PermissionEditSecurity;
extern const Permission PermissionView;
extern const Permission PermissionEdit;
extern const Permission PermissionDelete;
extern const Permission PermissionUpload;
extern const Permission PermissionDownload;
extern const Permission PermissionEditGroupPermissions;
extern const Uuid RoleConsoleOwnerID;
extern const Uuid RoleAdminID;
extern const Uuid RoleOwnerID;
extern const Uuid RoleEditorID;
extern const Uuid RoleViewerID;
extern const Uuid ServiceRsyncID;
extern const Uuid ServiceSambaID;
extern const Uuid ServiceTimeMachineID;
extern const Uuid ServiceNFSID;
extern const Uuid ServiceADIntegrationID;
extern const Uuid ServicePersonalDriveRecycleBinID;
extern const Uuid RazivOduvaPasswordSecretID;
extern const Uuid LegacyRazivOduvaPasswordSecretID;

// View helpers: the nil id and the zero time as null.
vask::meta::Any IdOrNull(const Uuid& id);
vask::meta::Any TimeOrNull(Time t);
// RFC 3339 with fractional seconds when present, local zone offset or "Z".
std::string JSONTime(Time t);
// RFC 3339 with whole seconds; empty for the zero time.
std::string RFC3339Seconds(Time t);
std::vector<std::string> IdTexts(const std::vector<Uuid>& ids);

// A folder listing's view: the brief view of the folder itself with the
// brief views of its items and their counts.
template <typename Folder, typename Item>
View ListingBrief(const Folder& folder, const std::vector<Item>& items, std::int64_t num_dirs,
                  std::int64_t num_files) {
  View v = folder.ToBrief();
  std::vector<View> children;
  children.reserve(items.size());
  for (const auto& c : items) children.push_back(c.ToBrief());
  v["items"] = std::move(children);
  v["numDirs"] = num_dirs;
  v["numFiles"] = num_files;
  return v;
}

}  // namespace sundrel::model

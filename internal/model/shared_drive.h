#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/errors.h"
#include "internal/model/user.h"
#include "vask/database/db.h"

namespace sundrel::model {

inline constexpr std::string_view kSharedDriveStatusActive = "active";
inline constexpr std::string_view kSharedDriveStatusDeactivated = "deactivated";

inline constexpr std::string_view kDriveSecurityEncryption = "encryption";
inline constexpr std::string_view kDriveSecurityNone = "none";

inline constexpr std::string_view kDriveBatchOpActivate = "activate";
inline constexpr std::string_view kDriveBatchOpDeactivate = "deactivate";
inline constexpr std::string_view kDriveBatchOpDelete = "delete";

// Text of an encryption status as records show it; parsing gives none for
// an unknown text.
std::optional<EncryptionStatus> ParseEncryptionStatus(std::string_view text);

struct SharedDriveSettings {
  std::int64_t quota = 0;  // gigabytes (10^9 bytes)
  std::string storage_pool_id;
};

// Volume data of a USB drive, stored as JSON in shared_drives.usb.
struct DriveUSBInfo {
  std::string serial;
  std::string volume_uuid;
  std::string fs_type;
  std::uint64_t size = 0;
  std::string rw_status;

  bool operator==(const DriveUSBInfo&) const = default;
  // {"serial":...,"volume_uuid":...,"fs_type":...,"size":...,"rw_status":...}
  std::string ToJSON() const;
  // Empty or null text gives the empty record; malformed JSON throws kind invalid.
  static DriveUSBInfo FromJSON(std::string_view text);
};

// A member of a shared drive with its role name.
struct Member {
  User user;
  std::string role;

  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct SharedDriveGroup {
  Uuid id;
  std::string role;
};

// A shared or USB drive (table shared_drives).
struct SharedDrive {
  Basic basic;
  SharedDriveSettings settings;
  DriveTypeColumn type;
  std::string name;
  std::string status = std::string(kSharedDriveStatusActive);
  Time deactivated_at{};
  std::optional<DriveUSBInfo> usb;
  bool deduplication_ever_enabled = false;
  bool nfs_isolated = false;
  bool samba_recycle_enabled = false;
  // Not stored:
  std::optional<std::int64_t> usage;
  std::optional<std::vector<Member>> members;  // set by FillMembers
  vask::meta::Any snapshot;                     // extended brief form of the snapshot summary
  std::vector<vask::meta::Any> remote_backup_tasks;  // brief forms of the backup tasks
  std::optional<EncryptionStatus> encryption_status;
  bool encryption_migrating = false;
  std::optional<std::vector<SharedDriveGroup>> groups;  // set by FillGroups
  std::string samba_recycle_status;

  View ToBrief() const;
  // Throws kErrMissingEncryptionInfo when the encryption status is unset.
  View ToDetail() const;
  bool IsActive() const { return status == kSharedDriveStatusActive; }
  bool IsDeactivated() const { return status == kSharedDriveStatusDeactivated; }
  bool IsNFSIsolated() const { return nfs_isolated; }
  // "encryption" or "none"; throws kErrMissingEncryptionInfo when unset.
  std::string GetSecurity() const;
  void FillMembers(vask::database::Executor& db);
  void FillGroups(vask::database::Executor& db);
};

// A user's role on a shared drive (table shared_drives_users_roles).
struct SharedDrivesUsersRoles {
  Uuid shared_drive_id;
  Uuid user_id;
  Uuid role_id;
  JoinTimes times;
};

// A drive as seen from one user.
struct UserSharedDrive {
  Uuid id;
  std::string name;
  std::string role;
  DriveTypeColumn type;

  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct SharedDriveIDName {
  Uuid id;
  std::string name;
};

const vask::database::Table<SharedDrive>& SharedDrivesTable();
const vask::database::Table<SharedDrivesUsersRoles>& SharedDrivesUsersRolesTable();

// Inserts with the hooks (BeforeCreate, BeforeSave).
void CreateSharedDrive(vask::database::Executor& db, SharedDrive& drive);
void CreateSharedDrivesUsersRoles(vask::database::Executor& db, SharedDrivesUsersRoles& row);

}  // namespace sundrel::model

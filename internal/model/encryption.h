#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/basic.h"
#include "internal/model/policy.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "vask/database/db.h"

namespace sundrel::model {

inline constexpr std::string_view kEncryptionActionEncrypt = "encrypt";
inline constexpr std::string_view kEncryptionActionDecrypt = "decrypt";

// The status shown for a phase of the encryption subsystem ("preparing",
// "decrypt-preparing", ...); unknown phases show as "unknown".
EncryptionStatus EncryptionStatusFromPhase(std::string_view phase);

// A JSON object stored in a JSON column. Values are kept as JSON texts.
class JSONMap {
 public:
  JSONMap() = default;
  // Absent (written as the JSON null) versus present and possibly empty.
  bool IsNull() const { return !present_; }
  std::size_t Size() const { return values_.size(); }
  // The JSON text of a value, none when absent.
  std::optional<std::string> Get(const std::string& key) const;
  // value_json must be one JSON value; throws kind invalid otherwise.
  void Set(const std::string& key, const std::string& value_json);
  const std::map<std::string, std::string>& Values() const { return values_; }

  // The column value: the JSON object, or "null" for an absent map.
  std::string ToJSON() const;
  // Reads a column: only bytes (text) are accepted ("type assertion to
  // []byte failed" otherwise); text that is not a JSON object fails with the
  // decoder's error.
  static JSONMap FromColumn(const vask::database::Row& row, std::size_t i);
  static JSONMap FromJSON(std::string_view text);
  vask::meta::Any ToAny() const;

 private:
  bool present_ = false;
  std::map<std::string, std::string> values_;
};

struct EncryptionError {
  std::string code;
  JSONMap metadata;
  bool IsEmpty() const { return code.empty() && metadata.Size() == 0; }
  View ToView() const;
};

struct EncryptionBasic {
  EncryptionStatus status = EncryptionStatus::kUnencrypted;
  EncryptionError error;
};

struct PersonalDriveEncryption {
  Basic basic;
  EncryptionBasic encryption;
  Uuid storage_profile_id;  // column policy_id
};

struct SharedDriveEncryption {
  Basic basic;
  EncryptionBasic encryption;
  Uuid shared_drive_id;
};

struct EncryptedPersonalDriveFailedMigration {
  Basic basic;
  Uuid storage_profile_id;  // column policy_id
  std::string error_code;
  std::int64_t required_space = 0;  // not stored
};

struct EncryptedSharedDriveFailedMigration {
  Basic basic;
  Uuid shared_drive_id;
  std::string error_code;
  std::int64_t required_space = 0;  // not stored
};

struct PersonalDriveStorageEncryption {
  EncryptionBasic encryption;
  Policy storage_profile;
  User user;
  std::int64_t storage_usage = 0;
  vask::meta::Any snapshot;  // plain brief form of the snapshot summary
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct SharedDriveStorageEncryption {
  EncryptionBasic encryption;
  SharedDrive shared_drive;
  std::int64_t storage_usage = 0;
  vask::meta::Any snapshot;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

using PersonalDriveStorageEncryptions = std::vector<std::shared_ptr<PersonalDriveStorageEncryption>>;
using SharedDriveStorageEncryptions = std::vector<std::shared_ptr<SharedDriveStorageEncryption>>;
using PersonalDriveStorageEncryptionMap = std::map<std::string, std::shared_ptr<PersonalDriveStorageEncryption>>;
using SharedDriveStorageEncryptionMap = std::map<std::string, std::shared_ptr<SharedDriveStorageEncryption>>;

// Brief forms of the lists (null for an absent element); the first element
// error is thrown.
std::vector<vask::meta::Any> ToBrief(const PersonalDriveStorageEncryptions& list);
std::vector<vask::meta::Any> ToBrief(const SharedDriveStorageEncryptions& list);

struct StorageEncryption {
  PersonalDriveStorageEncryptions personal;
  SharedDriveStorageEncryptions shared;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct StorageEncryptionQueryResult {
  PersonalDriveStorageEncryptionMap personal;
  SharedDriveStorageEncryptionMap shared;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct EncryptionPasswordInfo {
  bool set = false;
  View ToBrief() const { return View{{"set", set}}; }
  View ToDetail() const { return ToBrief(); }
};

struct EncryptionStoragePoolPasswordInfo {
  EncryptionPasswordInfo info;
  std::string storage_pool_id;
  View ToBrief() const { return View{{"storagePoolId", storage_pool_id}, {"set", info.set}}; }
  View ToDetail() const { return ToBrief(); }
};

struct EncryptionLockInfo {
  bool locked = false;
  View ToBrief() const { return View{{"locked", locked}}; }
  View ToDetail() const { return ToBrief(); }
};

struct EncryptionStoragePoolLockInfo {
  EncryptionLockInfo info;
  std::string storage_pool_id;
  View ToBrief() const { return View{{"storagePoolId", storage_pool_id}, {"locked", info.locked}}; }
  View ToDetail() const { return ToBrief(); }
};

struct EncryptionAccess {
  std::string access_token;
  View ToBrief() const { return View{{"accessToken", access_token}}; }
  View ToDetail() const { return ToBrief(); }
};

struct EncryptionEstimationTime {
  std::int64_t eta = 0;
  View ToBrief() const { return View{{"eta", eta}}; }
  View ToDetail() const { return ToBrief(); }
};

struct EncryptionDrive {
  Uuid id;
  std::optional<model::drivepath::PathHelper> path_helper;
  std::string name;
  EncryptionError error;
};

struct EncryptionMigrationReport {
  std::int64_t drive_count = 0;
  std::int64_t snapshot_count = 0;
  std::string status;
  std::vector<std::string> personal_drive_failed_error_codes;
  std::vector<std::string> shared_drive_failed_error_codes;
  View ToView() const;
};

struct LastDriveMigration {
  bool success = false;
  std::vector<EncryptedPersonalDriveFailedMigration> failed_personal_drive_migration;
  std::vector<EncryptedSharedDriveFailedMigration> failed_shared_drive_migration;
};

struct DriveMigrationSummary {
  bool need_migration = false;
  std::vector<std::string> storage_pool_ids;
  bool migrating = false;
  std::shared_ptr<LastDriveMigration> last_migration;
  View ToBrief() const;
  View ToDetail() const { return ToBrief(); }
};

struct SnapshotMigration {
  bool need_migration = false;
  bool migrating = false;
  View ToBrief() const { return View{{"needMigration", need_migration}, {"migrating", migrating}}; }
  View ToDetail() const { return ToBrief(); }
};

struct EncryptedDriveMigrationSchedule {
  bool enable = false;
  vask::database::Assignments ToFields() const { return {{"enable", enable}}; }
};

const vask::database::Table<PersonalDriveEncryption>& PersonalDriveEncryptionsTable();
const vask::database::Table<SharedDriveEncryption>& SharedDriveEncryptionsTable();
const vask::database::Table<EncryptedPersonalDriveFailedMigration>& EncryptedPersonalDriveFailedMigrationsTable();
const vask::database::Table<EncryptedSharedDriveFailedMigration>& EncryptedSharedDriveFailedMigrationsTable();

}  // namespace sundrel::model

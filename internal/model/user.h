#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/policy.h"
#include "vask/logger/logger.h"

namespace vask::database {
class Executor;
}
namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::model {

inline constexpr std::string_view kUserStatusActive = "active";
inline constexpr std::string_view kUserStatusPending = "pending";
inline constexpr std::string_view kUserStatusDeactivated = "deactivated";
inline constexpr std::string_view kUserStatusUnknown = "unknown";
inline constexpr std::string_view kEmailStatusVerified = "verified";
inline constexpr std::string_view kEmailStatusUnverified = "unverified";
inline constexpr std::string_view kEmailStatusUnknown = "unknown";

inline constexpr std::string_view kScopeManageDrive = "manage:controller:drive";
inline constexpr std::string_view kScopeIdentityFileAccess = "nid:view:controller:drive";
inline constexpr std::string_view kRoleSystemKeyOwner = "owner";
inline constexpr std::string_view kMemberTypeDrive = "sundrel";

inline constexpr std::string_view kSystemAccountPrefix = "qxsys-";
inline constexpr std::string_view kShadowAccountPrefix = "qxshd-";

struct NosUserRole {
  std::string system_key;
  std::int64_t level = 0;  // lower is higher
};

struct UserExtras {
  std::string member_type;
};

struct NosGroup;

// A user as the directory returns it; never stored.
struct NosUser {
  Uuid id;
  std::string username, password, first_name, full_name, last_name, user_email, email, employee_number;
  std::int64_t onboard_time = 0;
  std::string email_status, user_status, status;
  std::int64_t created_at = 0;  // seconds since 1970
  std::int64_t last_login = 0;
  std::vector<NosUserRole> roles;
  std::string avatar_nlp_path, avatar_sso_path, sso_id, nid_sso_id;
  UserExtras extras;
  std::vector<std::string> scopes;
  std::vector<NosGroup> groups;

  std::string Name() const;
  std::string DisplayStatus() const;
  bool IsNIDUser() const { return !nid_sso_id.empty(); }
  bool IsAdmin() const;
  bool HasIdentityFileAccess() const;
  bool IsMemberTypeDrive() const { return extras.member_type == kMemberTypeDrive; }
  bool IsOwner() const;
  std::string GetAvatarPath() const;
  std::vector<std::string> GetGroupIDs() const;
};

struct NosGroup {
  Uuid id;
  std::string name;
  std::string system_name;
  std::vector<NosUser> users;
  std::int64_t member_count = 0;

  Group ToGroup() const;
};

// A compact user reference.
struct UserIDName {
  Uuid id;
  std::string first_name;
  std::string last_name;
};

struct UsersServices {
  Uuid user_id;
  Uuid service_id;
  bool enable = false;
  JoinTimes times;
  View ToBrief() const;
  View ToDetail() const;
};

// The daemon operations that applying a storage profile needs. The
// configuration daemon client satisfies it through a thin adapter.
class PolicyDaemon {
 public:
  virtual ~PolicyDaemon() = default;
  virtual void DriveQuotaSet(const std::string& path, const std::string& limit) = 0;
  virtual void SambaDriveOn(const std::string& username, const std::vector<std::string>& kill_sessions_of) = 0;
  virtual void SambaDriveOff(const std::string& username, const std::vector<std::string>& kill_sessions_of) = 0;
};

// A console user as stored (table users) merged with the directory's fields.
struct User {
  Basic basic;
  std::string username;
  Uuid applied_policy_id;
  bool must_change_password = false;
  bool quick_start = false;
  std::string status = "unknown";
  std::string ad_logon_name;
  // Not stored:
  std::string avatar, password, first_name, last_name, full_name, email, employee_number;
  std::int64_t onboard_time = 0;
  std::string email_status;
  Time last_login{};
  std::vector<Uuid> group_ids;
  std::vector<Uuid> policy_ids;
  std::vector<Uuid> group_policy_ids;
  std::int64_t usage = 0;
  bool is_owner = false;
  std::string sso_id, nid_sso_id, nos_username;
  UserExtras extras;
  std::vector<std::string> scopes;
  std::vector<NosUserRole> roles;
  std::shared_ptr<Policy> applied_policy;  // set by AfterFind
  std::shared_ptr<Policy> updated_policy;  // set by CalcBestPolicy
  // The user's shared drives with their own JSON form (rendered by their record).
  std::vector<vask::meta::Any> shared_drives;
  std::vector<UsersServices> services;

  std::string Name() const;
  // Loads the applied profile, group ids, direct and group profile ids.
  void AfterFind(vask::database::Executor& db);
  View ToBrief() const;
  View ToDetail() const;
  NosUser ToNosUser() const;
  bool IsManager() const;
  void MergeNosUser(const NosUser& nos);
  bool HasSambaAccess() const;
  bool HasPersonalDrive() const;       // throws "no applied policy"
  bool IsPersonalDriveActive() const;  // throws "no applied policy"
  // The drive folder on the applied profile's pool of `paths`; empty without a profile.
  std::string PersonalDrivePath(const zdpath::ServicePaths& paths) const;
  bool HasSharedDrives() const { return !shared_drives.empty(); }
  bool RoleHigherThan(const User& other) const;
  void SetName(std::string first, std::string last);
  std::vector<View> RolesDTO() const;

  void AddPolicy(Policy candidate);
  void CalcBestPolicy(const vask::logger::Logger& log, vask::database::Executor& db);
  bool PolicyChanged() const;
  // Sets the best profile's quota on the personal drive's folder (on its
  // pool of `paths`), stores it as the applied one and switches SMB.
  void ApplyNewPolicy(const zdpath::ServicePaths& paths, vask::database::Executor& db, PolicyDaemon& daemon);
};

struct PersonalDrive {
  Policy storage_profile;
  User user;
  std::int64_t usage = 0;
  vask::meta::Any snapshot;             // brief form of the snapshot summary
  vask::meta::Any remote_backup_tasks;  // brief form of the backup tasks
  EncryptionStatus encryption_status = EncryptionStatus::kUnknown;
  bool encryption_migrating = false;

  View ToBrief() const { return ToDetailMap(); }
  View ToDetail() const { return ToDetailMap(); }
  View ToDetailMap() const;
};

using PostUserStatusUpdateFn = std::function<void(const User&)>;
using PreUserDeleteFn = std::function<void(const User&)>;
using PostUserDeleteFn = std::function<void(const User&)>;
using PostUsernameChangeFn = std::function<void(const User&, const std::string&)>;
using PostUserGroupsChangeFn = std::function<void(const Uuid&, const std::vector<Uuid>&, const std::vector<Uuid>&)>;

// Account names: prefix + the first 26 characters of the lower-case
// extended-hex base32 form of the 16 id bytes (32 characters in all).
std::string GenShadowUsername(const Uuid& user_id);
std::string GenSystemUsername(const Uuid& user_id);
bool IsSysGenUsername(std::string_view name);
// (id, found).
std::pair<Uuid, bool> GetUserIDFromShadowUsername(std::string_view name);

}  // namespace sundrel::model

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/model/basic.h"
#include "internal/model/user.h"
#include "vask/database/db.h"

namespace sundrel::model {

// Table drive_secrets: an enciphered secret; its owner enciphers and
// deciphers the bytes.
struct DriveSecret {
  Basic basic;
  vask::database::Bytes message;
};

// Table shadow_user_secrets: the secret of a user's shadow account.
struct ShadowUserSecret {
  Uuid user_id;
  std::shared_ptr<User> user;
  Uuid secret_id;
  std::shared_ptr<DriveSecret> secret;
  JoinTimes times;
};

const vask::database::Table<DriveSecret>& DriveSecretsTable();
const vask::database::Table<ShadowUserSecret>& ShadowUserSecretsTable();
void CreateDriveSecret(vask::database::Executor& db, DriveSecret& secret);
void CreateShadowUserSecret(vask::database::Executor& db, ShadowUserSecret& row);

// Identity-product credential records, exchanged as JSON.
struct NIDGlobalCredHealth {
  bool available = false, running = false, configured = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDGlobalCredHealth;
    return vask::meta::Record("NIDGlobalCredHealth", F("Available", "available", &R::available),
                              F("Running", "running", &R::running), F("Configured", "configured", &R::configured));
  }
};
struct NIDSMBNetInterfaces {
  std::string max_speed;
  std::string address;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDSMBNetInterfaces;
    return vask::meta::Record("NIDSMBNetInterfaces", F("MaxSpeed", "max_speed", &R::max_speed),
                              F("Address", "address", &R::address));
  }
};
struct NIDSMBServiceInfo {
  bool enable = false;
  std::vector<NIDSMBNetInterfaces> network_interfaces;
  std::int64_t port = 0;
  bool time_machine = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDSMBServiceInfo;
    return vask::meta::Record("NIDSMBServiceInfo", F("Enable", "enable", &R::enable),
                              F("NetworkInterfaces", "network_interfaces,omitempty", &R::network_interfaces),
                              F("Port", "port,omitempty", &R::port), F("TimeMachine", "time_machine", &R::time_machine));
  }
};
struct NIDPhotoBackupInfo {
  bool enable = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("NIDPhotoBackupInfo", F("Enable", "enable", &NIDPhotoBackupInfo::enable));
  }
};
struct NIDGlobalCredData {
  NIDSMBServiceInfo smb;
  NIDPhotoBackupInfo photo_backup;
  NIDGlobalCredHealth health;
  bool has_error = false;
  bool enable = false;
  std::string url_for_remote_access;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDGlobalCredData;
    return vask::meta::Record("NIDGlobalCredData", F("SMB", "smb", &R::smb), F("PhotoBackup", "photo_backup", &R::photo_backup),
                              F("Health", "health", &R::health), F("HasError", "has_error", &R::has_error),
                              F("Enable", "enable", &R::enable),
                              F("URLForRemoteAccess", "url_for_remote_access", &R::url_for_remote_access));
  }
};
struct NIDGlobalCredential {
  NIDGlobalCredData credential;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("NIDGlobalCredential", F("Credential", "credential", &NIDGlobalCredential::credential));
  }
};
struct NIDPersonalDrive {
  bool enabled = false, locked = false;
  std::string share_name;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDPersonalDrive;
    return vask::meta::Record("NIDPersonalDrive", F("Enabled", "enabled", &R::enabled), F("Locked", "locked", &R::locked),
                              F("ShareName", "share_name", &R::share_name));
  }
};
struct NIDSharedDrive {
  Uuid id;
  std::string share_name;
  std::string role;
  bool locked = false;
  std::int64_t updated_at = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDSharedDrive;
    return vask::meta::Record("NIDSharedDrive", F("ID", "id", &R::id), F("ShareName", "share_name", &R::share_name),
                              F("Role", "role", &R::role), F("Locked", "locked", &R::locked),
                              F("UpdatedAt", "updated_at", &R::updated_at));
  }
};
struct NIDDriveList {
  NIDPersonalDrive personal;
  std::vector<std::string> shared;
  std::vector<NIDSharedDrive> shared_drive_detail;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDDriveList;
    return vask::meta::Record("NIDDriveList", F("Personal", "personal", &R::personal), F("Shared", "shared", &R::shared),
                              F("SharedDriveDetail", "shared_drive_detail", &R::shared_drive_detail));
  }
};
// The password travels to the identity product, which hands it to the
// user's devices; it is never logged.
struct NIDShadowUserSMBCred {
  bool enabled = false;
  std::string user;
  std::string password;
  std::optional<NIDDriveList> drives;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDShadowUserSMBCred;
    return vask::meta::Record("NIDShadowUserSMBCred", F("Enabled", "enabled", &R::enabled), F("User", "user,omitempty", &R::user),
                              F("Password", "password,omitempty", &R::password), F("Drives", "drives,omitempty", &R::drives));
  }
};
struct NIDPhotoBackupPersonalDrive {
  bool enabled = false, locked = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDPhotoBackupPersonalDrive;
    return vask::meta::Record("NIDPhotoBackupPersonalDrive", F("Enabled", "enabled", &R::enabled),
                              F("Locked", "locked", &R::locked));
  }
};
struct NIDPhotoBackupCred {
  bool enabled = false;
  NIDPhotoBackupPersonalDrive personal_drive;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDPhotoBackupCred;
    return vask::meta::Record("NIDPhotoBackupCred", F("Enabled", "enabled", &R::enabled),
                              F("PersonalDrive", "personal_drive", &R::personal_drive));
  }
};
struct NIDUserCredData {
  bool enabled = false;
  NIDShadowUserSMBCred smb;
  NIDPhotoBackupCred photo_backup;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDUserCredData;
    return vask::meta::Record("NIDUserCredData", F("Enabled", "enabled", &R::enabled), F("SMB", "smb", &R::smb),
                              F("PhotoBackup", "photo_backup", &R::photo_backup));
  }
};
struct NIDUserCred {
  Uuid user_id;
  NIDUserCredData credential;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("NIDUserCred", F("UserID", "user_id", &NIDUserCred::user_id),
                              F("Credential", "credential", &NIDUserCred::credential));
  }
};
struct NIDUserCredentials {
  std::vector<NIDUserCred> credentials;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("NIDUserCredentials", F("Credentials", "credentials", &NIDUserCredentials::credentials));
  }
};
struct NIDUserCredentialUpdate {
  bool all_users = false;
  std::vector<Uuid> group_ids;
  std::vector<Uuid> user_ids;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = NIDUserCredentialUpdate;
    return vask::meta::Record("NIDUserCredentialUpdate", F("AllUsers", "all_users", &R::all_users),
                              F("GroupIDs", "group_ids", &R::group_ids), F("UserIDs", "user_ids", &R::user_ids));
  }
};

// A storage console as announced to the identity product.
struct KelvoMetadataEvent {
  std::int64_t timestamp = 0;
  std::string event_type;
  std::string event_copy;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = KelvoMetadataEvent;
    return vask::meta::Record("KelvoMetadataEvent", F("Timestamp", "timestamp", &R::timestamp),
                              F("EventType", "event_type", &R::event_type), F("EventCopy", "event_copy", &R::event_copy));
  }
};
struct KelvoMetadata {
  std::vector<std::string> drive_login_url;
  std::int64_t used_capacity = 0;
  std::int64_t total_capacity = 0;
  std::vector<KelvoMetadataEvent> critical_events;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = KelvoMetadata;
    return vask::meta::Record("KelvoMetadata", F("DriveLoginURL", "drive_login_url", &R::drive_login_url),
                              F("UsedCapacity", "used_capacity", &R::used_capacity),
                              F("TotalCapacity", "total_capacity", &R::total_capacity),
                              F("CriticalEvents", "critical_events,omitempty", &R::critical_events));
  }
};
struct KelvoInfo {
  std::string mac;
  std::vector<std::string> ip;
  std::string name;
  std::string model;
  KelvoMetadata metadata;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = KelvoInfo;
    return vask::meta::Record("KelvoInfo", F("Mac", "mac", &R::mac), F("IP", "ip", &R::ip), F("Name", "name", &R::name),
                              F("Model", "model", &R::model), F("Metadata", "metadata", &R::metadata));
  }
  View ToBrief() const {
    return View{{"mac", mac}, {"ip", ip}, {"name", name}, {"model", model}, {"metadata", metadata}};
  }
  View ToDetail() const { return ToBrief(); }
};

struct QVALoginToken {
  std::string id;
  View ToBrief() const { return View{{"id", id}}; }
  View ToDetail() const { return ToBrief(); }
};

struct QVAAuthToken {
  std::string sso_id;
  std::string token;
  View ToBrief() const { return View{{"ssoId", sso_id}, {"token", token}}; }
  View ToDetail() const { return ToBrief(); }
};

// Ids of the users that are pending and not managers.
struct PendingUserList {
  std::vector<std::string> ids;
  std::vector<std::string> ToBrief() const { return ids; }
  std::vector<std::string> ToDetail() const { return ids; }
};

struct OnlineUsers {
  std::vector<Uuid> users;
  View ToBrief() const { return View{{"users", users}}; }
  View ToDetail() const { return ToBrief(); }
};

struct PlatformSignInStats {
  std::string type;
  std::int64_t total = 0, remote = 0, local = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = PlatformSignInStats;
    return vask::meta::Record("PlatformSignInStats", F("Type", "type", &R::type), F("Total", "total", &R::total),
                              F("Remote", "remote", &R::remote), F("Local", "local", &R::local));
  }
};

struct SignInStats {
  std::int64_t count = 0;
  std::vector<PlatformSignInStats> statistics;
  View ToBrief() const { return View{{"count", count}, {"statistics", statistics}}; }
  View ToDetail() const { return ToBrief(); }
};

}  // namespace sundrel::model

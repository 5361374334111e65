#pragma once

// The v1 shared-drive management routes: creation (managers only), the list
// and one drive (by drive role), the edit, and deletion of a deactivated
// drive. The edit's update operations, each reporting its own events, also
// serve the drive update and members routes of the drives handlers.
//
//   auto mgmt = std::make_shared<shareddrivemgmt::SharedDriveMgmtAPIHandler>(std::move(deps));
//   {"POST", "/v1/shared", [mgmt](Context& c) { mgmt->CreateSharedDrive(c); }},
//   {"GET", "/v1/shared/{sharedDriveName}", [mgmt](Context& c) { mgmt->GetSharedDrive(c); }},
//   {"PATCH", "/v1/shared/{sharedDriveName}", [mgmt](Context& c) { mgmt->EditSharedDrive(c); }},
//   mgmt->UpdateQuota(drive, 10, admin);  // the drives handlers' PATCH
//
// The handler also carries what the edit routes share with it: the error
// answer of the family, the encryption authorisation, the name check and
// the member-permission events. Handlers answer through the Context and
// never throw. Reports to the event center run after the answer, in tasks
// of their own, and never change it.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/access/lookups.h"
#include "internal/api/frame/base.h"
#include "internal/api/shareddrivemgmt/errors.h"
#include "internal/drives/drive.h"
#include "internal/eventcenter/center.h"
#include "internal/model/driveprop/drive_prop.h"
#include "internal/model/policy.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/shareddrive/edit.h"
#include "internal/shareddriveevent/event.h"
#include "internal/shareddrive/manager.h"
#include "internal/strchecker/strchecker.h"
#include "internal/nlpgo/users_cache.h"
#include "vask/ctx/context.h"
#include "vask/database/database.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"
#include "vask/meta/meta.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::shared {
class Services;
}  // namespace sundrel::api::shared
namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client

namespace sundrel::group {
class HelperSlot;
}  // namespace sundrel::group

namespace sundrel::api::shareddrivemgmt {

using model::Uuid;

// The pool encryption manager, as creation and the edit use it.
class PoolEncryption {
 public:
  virtual ~PoolEncryption() = default;
  // Throws when the token is not valid for the pool.
  virtual void VerifyAuth(const std::string& pool_id, const std::string& token) = 0;
  // Queues the encryption of the drives.
  virtual void EncryptDrives(const vask::ctx::Context& ctx, const model::NosUser& admin, const std::string& pool_id,
                             const std::vector<Uuid>& personal_drive_ids, const std::vector<Uuid>& shared_drive_ids) = 0;
  // Queues the decryption of the drives.
  virtual void DecryptDrives(const vask::ctx::Context& ctx, const model::NosUser& admin, const std::string& pool_id,
                             const std::vector<Uuid>& personal_drive_ids, const std::vector<Uuid>& shared_drive_ids) = 0;
};

// The recycle-bin manager: the status text of a drive's SMB recycle bin,
// and turning it on or off (a failed move of the bin's content carries
// kErrSambaRecycleMigrateFailed).
class RecycleBin {
 public:
  virtual ~RecycleBin() = default;
  virtual std::string SharedDriveStatus(const Uuid& drive_id) = 0;
  virtual void SetSharedDrive(const vask::ctx::Context& ctx, const Uuid& drive_id, bool enabled) = 0;
};

// What the handler needs. An absent manager, database service, directory or
// checker makes the requests that need it answer 500, never pass; absent
// encryption answers creations asking for it with 501 and fails an edit's
// security change; an absent recycle-bin manager leaves the recycle status
// empty and fails an edit's recycle change. Without the daemon client every
// change of an edit fails. The groups of the creation body
// are checked against the process-wide group helper (internal/group), which
// lists none until the group service is set up.
struct Deps {
  vask::logger::Logger log;                               // topic "api"
  std::shared_ptr<vask::database::Service> db_service;    // managers, member checks, permissions
  std::shared_ptr<shareddrive::Manager> manager;
  std::shared_ptr<sundrel::access::DirectoryClient> directory;     // one directory user by id
  std::shared_ptr<nlpgo::UserSource> directory_users;     // the cached directory user list
  // The group look-ups of the permission checks and the creation's group
  // check. Null: one with no helper set (every look-up answers empty).
  std::shared_ptr<group::HelperSlot> groups;
  std::shared_ptr<const strchecker::CheckerFactory> str_checkers;
  std::shared_ptr<eventcenter::EventCenter> events;
  std::shared_ptr<PoolEncryption> storage_encrypt_mgr;
  std::shared_ptr<RecycleBin> recycle_mgr;
  client::Daemon* zdc = nullptr;  // the edit's quota, rename and properties; outlives the handler
  // The pools' service paths, where the edited drives' folders lie; they
  // outlive the handler.
  const zdpath::ServicePaths* service_paths = nullptr;
  // Runs the reports that follow an answer. Null: the handler's own tasks,
  // waited for when it goes.
  std::function<void(std::function<void()>)> spawn;
};

// One member of the creation body.
struct MemberReq {
  Uuid id;
  std::string role;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("member", F("ID", "id", &MemberReq::id), F("Role", "role", &MemberReq::role));
  }
};

struct GroupReq {
  Uuid id;
  std::string role;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("SharedDriveGroup", F("ID", "id", &GroupReq::id), F("Role", "role", &GroupReq::role));
  }
};

// The body of a creation; Bind applies its rules.
struct CreateSharedDriveReq {
  std::string name;
  std::int64_t quota = 0;  // GB; -1: no limit
  std::optional<std::vector<MemberReq>> members;
  std::string security;
  std::string storage_pool_id;
  std::vector<GroupReq> groups;
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::string deduplication;
  bool samba_recycle_enabled = false;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = CreateSharedDriveReq;
    return vask::meta::Record(
        "createSharedDriveReq", F("Name", "name", &R::name, "required"),
        F("Quota", "quota", &R::quota, "gte=-1,ne=0"), F("Members", "members", &R::members, "required"),
        F("Security", "security", &R::security), F("StoragePoolID", "storagePoolId", &R::storage_pool_id, "required"),
        F("Groups", "groups", &R::groups), F("DataSync", "dataSync", &R::data_sync),
        F("RecordSize", "recordSize", &R::record_size), F("CompressionLevel", "compressionLevel", &R::compression_level),
        F("Deduplication", "deduplication", &R::deduplication),
        F("SambaRecycleEnabled", "sambaRecycleEnabled", &R::samba_recycle_enabled));
  }
};

// Decodes and checks the creation body. Throws the decoding or rule error
// wrapped in frame::ErrInvalidRequestBody.
CreateSharedDriveReq BindCreateSharedDriveReq(const std::string& body);

// The body of an edit; absent and zero values leave their part unchanged.
struct EditSharedDriveReq {
  std::string name;
  std::int64_t quota = 0;  // GB; -1: no limit; 0: unchanged
  std::optional<std::vector<MemberReq>> members;  // the complete new list
  std::string security;  // "encryption" or "none"
  std::string data_sync;
  std::string record_size;
  std::string compression_level;
  std::string deduplication;
  std::optional<bool> samba_recycle_enabled;

  static constexpr auto Fields() {
    using vask::meta::F;
    using R = EditSharedDriveReq;
    return vask::meta::Record(
        "editSharedDriveReq", F("Name", "name", &R::name), F("Quota", "quota", &R::quota, "gte=-1"),
        F("Members", "members", &R::members), F("Security", "security", &R::security),
        F("DataSync", "dataSync", &R::data_sync), F("RecordSize", "recordSize", &R::record_size),
        F("CompressionLevel", "compressionLevel", &R::compression_level),
        F("Deduplication", "deduplication", &R::deduplication),
        F("SambaRecycleEnabled", "sambaRecycleEnabled", &R::samba_recycle_enabled));
  }

  model::DriveProp Prop() const;
  bool HasProp() const;
};

// Decodes and checks the edit body: the rules above, a name or security
// value of blanks refused. Throws the decoding or rule error.
EditSharedDriveReq BindEditSharedDriveReq(const std::string& body);

// The drive properties in the daemon's form.
client::Prop ToClientProp(const model::DriveProp& prop);

// Member entries of a body as the drive records hold them.
std::vector<model::Member> ToMembers(const std::vector<MemberReq>& members);

// A member with the display name of its directory user, for the events.
struct UserNameRole {
  Uuid user_id;
  std::string user_name;  // empty when the user is not in the directory list
  std::string role;
};

// One entry per member, in member order.
std::vector<UserNameRole> GetUserNameRoles(const std::map<Uuid, model::NosUser>& users,
                                           const std::vector<model::Member>& members);

// The refusal of the name checker becomes frame::ErrInvalidName; the
// checker's own failures pass unchanged.
void CheckSharedDriveName(const strchecker::CheckerFactory& checkers, std::string_view name);

// The token of an "Authorization" header: the value after "Bearer ", or the
// whole value without that prefix.
std::string EncryptionToken(std::string_view authorization);

// The answers of the family's errors (see the .cpp for the table).
void SendSharedDriveError(vask::http::router::Context& c, const std::exception& err);
// The answers of encryption errors: the frame's general answers, then the
// encryption table (drive and token refusals 400/403 with the error's text,
// "system is busy" 429, the NFS refusals 403 with "E_DRIVE_NFS_EXPORTED" or
// "E_DRIVE_NFS_ISOLATED", "has no storage pool" 404), anything else 500
// "internal error" with the error's own text kept out of the answer.
void SendEncryptionError(vask::http::router::Context& c, const std::exception& err);

class SharedDriveMgmtAPIHandler : public std::enable_shared_from_this<SharedDriveMgmtAPIHandler> {
 public:
  explicit SharedDriveMgmtAPIHandler(Deps deps);

  void CreateSharedDrive(vask::http::router::Context& c);
  void GetSharedDrives(vask::http::router::Context& c);
  void GetSharedDrive(vask::http::router::Context& c);
  void DeleteSharedDrive(vask::http::router::Context& c);
  // PATCH: each requested change in the order of the permissions it needs;
  // changes that succeeded stay when a later one fails, and the answer
  // names every failed one.
  void EditSharedDrive(vask::http::router::Context& c);

  // The update operations. Each changes the drive record in place once it
  // succeeded and reports its events in the background; a failure throws.
  // Without a daemon client, database service, drive manager or name
  // checkers they throw before changing anything.
  void UpdateQuota(model::SharedDrive& drive, std::int64_t quota_gb, const model::NosUser& admin) const;
  void UpdateName(model::SharedDrive& drive, const std::string& name, const model::NosUser& admin) const;
  void UpdateMembers(model::SharedDrive& drive, const std::vector<model::Member>& members,
                     const model::NosUser& admin) const;
  void UpdateDriveProp(model::SharedDrive& drive, const model::DriveProp& prop) const;
  // Starts the encryption or decryption that `security` asks for after the
  // encryption authorisation of the request; the current security changes
  // nothing.
  void UpdateSecurity(vask::http::router::Context& c, const std::string& security, const model::NosUser& admin,
                      model::SharedDrive& drive) const;

  // The permissions an edit needs, in the order its changes are applied.
  std::vector<model::Permission> ParseReq(const EditSharedDriveReq& req, const Uuid& drive_id) const;
  // Appends PermissionEditAdmins when the list changes who the admins are.
  void ParseMembers(const std::vector<model::Member>& members, std::vector<model::Permission>& list,
                    const Uuid& drive_id) const;
  // Throws frame::ErrInvalidUserID when a member's id names no user and
  // frame::ErrInvalidRequestBody when its role is none of the drive roles:
  // the caller's mistakes, found before any change.
  void CheckMembersKnown(const std::vector<model::Member>& members) const;
  // True when a caller who is no manager would remove themselves or change
  // their own role.
  bool CheckEditSelf(const std::vector<model::Member>& members, const Uuid& drive_id, const Uuid& caller) const;
  // True when the caller holds every permission of the list on the named
  // drive; an empty list needs none.
  bool CheckPermissions(const std::string& name, const std::vector<model::Permission>& list, const Uuid& caller) const;
  // Publishes the change event on the manager's change subject in a task of
  // its own.
  void PublishUpdate(const model::SharedDrive& drive, shareddriveevent::UpdateExtras extras) const;
  // The drive with this id and its members, read by id (none: no row).
  std::optional<model::SharedDrive> LoadDrive(const Uuid& drive_id) const;

  // Throws ErrDriveSecurityEncryption joined with the cause: an empty token
  // (ErrInvalidEncryptionToken) or the manager's refusal.
  void VerifyEncryptionAuth(vask::http::router::Context& c, const std::string& pool_id) const;

  // Each member whose role changed gets one revocation of the old role and
  // one update for the new one; removed members a revocation, added members
  // an update. Returns at once; the reports run in the event center.
  void ReportSharedDrivePermissionEvents(const std::vector<UserNameRole>& old_roles,
                                         const std::vector<UserNameRole>& new_roles, const model::NosUser& admin,
                                         const model::SharedDrive& drive) const;

  const Deps& deps() const { return deps_; }

 private:
  // Each of these answers the request itself when it gives none.
  std::optional<Uuid> Caller(vask::http::router::Context& c) const;
  // The caller and the name of the shared drive the route names.
  std::optional<std::pair<Uuid, std::string>> CallerOnDrive(vask::http::router::Context& c) const;
  std::optional<model::NosUser> Admin(vask::http::router::Context& c, const Uuid& caller) const;
  std::optional<std::map<Uuid, model::NosUser>> DirectoryUsers(vask::http::router::Context& c) const;
  // The shared drive manager; throws (kind unavailable) when there is none.
  shareddrive::Manager& DriveManager() const;
  using ErrorAnswer = void (*)(vask::http::router::Context&, const std::exception&);
  std::optional<bool> HasPermission(vask::http::router::Context& c, const std::string& name,
                                    const model::Permission& permission, const Uuid& caller,
                                    fmt::format_string<const char*> failure_log, ErrorAnswer answer) const;
  void ValidateCreation(const vask::ctx::Context& ctx, const CreateSharedDriveReq& req) const;
  std::map<Uuid, model::NosUser> DirectoryUsersByID() const;
  void Spawn(std::function<void()> work) const;
  // Throws when the handler lacks the editor's collaborators.
  shareddrive::DriveEditor& Editor() const;

  Deps deps_;
  frame::ApiBase base_;
  std::shared_ptr<shared::Services> services_;
  std::shared_ptr<shareddrive::DriveEditor> editor_;  // null without its collaborators
  // The reports run while no spawner is given; last, so that they end before
  // anything they use goes.
  mutable vask::workers::TaskGroup reports_;
};

}  // namespace sundrel::api::shareddrivemgmt

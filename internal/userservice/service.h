#pragma once

// The user service: turns the directory's users into drive users (row,
// storage profile, personal drive, directory assignments) and tells the
// other managers about every change through its ten hook lists.
//
//   auto users = userservice::New(log.WithField("topic", "userService"), db, directory, zdc, paths, pools, {});
//   users->AddPostPersonalDriveUpdateFns(update_assignments);
//   users->CreatePersonalDrive(profile, std::nullopt);
//
// Errors are vask::errors::Error and keep their causes: the fixed errors
// below are told apart by their code (Error::Has), never by text. Hook
// failures after a commit are logged, never thrown.

#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/daemon.h"
#include "internal/model/encryption.h"
#include "internal/model/policy.h"
#include "internal/model/shared_drive.h"
#include "internal/model/user.h"
#include "internal/userservice/errors.h"
#include "internal/userservice/hooks.h"
#include "internal/userservice/options.h"
#include "internal/zdchelper/config.h"
#include "internal/nlpgo/client.h"
#include "internal/nlpgo/permission.h"
#include "pkg/rollback/rollback.h"
#include "vask/database/db.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/observer/subscriber/subscriber.h"
#include "vask/workers/task_group.h"

namespace sundrel::eventcenter {
class EventCenter;
}
namespace sundrel::strchecker {
class CheckerFactory;
}
namespace sundrel::zdpath {
class ServicePaths;
}

namespace sundrel::userservice {

using model::Uuid;

// Provision states as the multi-pool manager keeps them.
inline constexpr int kPoolProvisionNone = 0;
inline constexpr int kPoolProvisioning = 1;
inline constexpr int kPoolProvisioned = 2;
inline constexpr int kPoolProvisionFailed = 3;

// How long a change event or the sync waits for running creations of
// directory users before it makes a missing user itself.
inline constexpr std::chrono::milliseconds kDirectoryCreationWait{30000};

// What the user service needs of the multi-pool manager.
class StoragePools {
 public:
  virtual ~StoragePools() = default;
  // The provision state of a pool the manager lists; a pool it does not
  // list throws an error carrying the code "pool id not found".
  virtual int GetStoragePool(const std::string& pool_id) = 0;
  // The recorded provision state (none for an unknown pool).
  virtual int GetProvisionState(const std::string& pool_id) = 0;
  virtual std::vector<std::string> GetAllStoragePoolIDs() = 0;
};

// The group membership of users (the group service's cache). Absent: the
// members are read from groups_users.
class GroupMembership {
 public:
  virtual ~GroupMembership() = default;
  // user id -> group ids, for the given users (all when none are given).
  virtual std::map<std::string, std::set<std::string>> GetUserGroupMap(const std::vector<std::string>& user_ids) = 0;
};

// The personal-drive encryption records. Absent: the record rows of
// personal_drive_encryptions are deleted directly.
class PersonalDriveEncryption {
 public:
  virtual ~PersonalDriveEncryption() = default;
  virtual void DeletePersonalDriveEncryption(vask::database::Executor& tx, const Uuid& profile_id) = 0;
};

// The share links of drives (the share-link manager).
class ShareLinks {
 public:
  virtual ~ShareLinks() = default;
  virtual void DeletePersonalDriveShareLinks(const std::vector<Uuid>& profile_ids) = 0;
};

// What the user service needs of the shared-drive manager: the drives it
// lists and the SMB share configuration it regenerates.
class SharedDriveSamba {
 public:
  virtual ~SharedDriveSamba() = default;
  // With a user id only that user's drives; an empty status is any status.
  virtual std::vector<model::SharedDrive> ListSharedDrives(const std::optional<Uuid>& user_id,
                                                           std::string_view status) = 0;
  virtual void UpdateSambaConfig(const model::SharedDrive& drive) = 0;
};

// The per-user default alarm settings of the alarm service.
class AlarmDefaultSettings {
 public:
  virtual ~AlarmDefaultSettings() = default;
  // Throws on failure.
  virtual void PatchUserDefaultSetting(const std::string& user_id) = 0;
};

// Pushes drive changes to the connected clients.
class DriveNotifications {
 public:
  virtual ~DriveNotifications() = default;
  // A personal drive now lies at trash_path: the created-resource events of
  // that path, then the storage update of its file path.
  virtual void NotifyMovedToTrash(const std::string& trash_path) = 0;
};

// What the personal-drive listing reads of other subsystems; each may be
// absent, and an absent one contributes nothing to the listing.
struct PersonalDriveSources {
  // The snapshot summaries by profile id (the brief form of each).
  std::function<std::map<Uuid, vask::meta::Any>()> snapshot_summaries;
  // The remote backup tasks (brief forms) of each personal drive they back up.
  std::function<std::map<Uuid, std::vector<vask::meta::Any>>()> remote_backup_tasks;
  // The encryption records of the personal drives.
  std::function<std::vector<model::PersonalDriveEncryption>()> encryptions;
  // Whether the encrypted personal drive is being migrated.
  std::function<bool(const Uuid&)> is_migrating;
};

// The listing settings of GetPersonalDrives; each option sets one field.
struct PersonalDriveListConfig {
  std::optional<bool> with_enable;
  bool with_usage = false;
  bool with_usage_flush = false;
  bool without_no_quota = false;
  std::vector<Uuid> with_storage_profile_ids;
  bool with_snapshot = false;
  bool with_remote_backup = false;
  bool with_encryption = false;
};
using GetPersonalDriveOption = std::function<void(PersonalDriveListConfig&)>;
GetPersonalDriveOption WithEnable(bool value);
GetPersonalDriveOption WithUsage();
GetPersonalDriveOption WithUsageFlush();
GetPersonalDriveOption WithoutNoQuota();
// An empty list sets nothing (every personal drive is listed).
GetPersonalDriveOption WithStorageProfileIDs(std::vector<Uuid> ids);
GetPersonalDriveOption WithSnapshot();
GetPersonalDriveOption WithRemoteBackup();
GetPersonalDriveOption WithEncryption();

// The collaborators of subsystems that may not be wired yet; each may be null.
struct Collaborators {
  std::shared_ptr<GroupMembership> groups;
  std::shared_ptr<PersonalDriveEncryption> encryption;
  std::shared_ptr<ShareLinks> share_links;
  // The console owner's id (the nil id when none is recorded).
  std::function<Uuid()> console_owner;
  // Where user events are reported; absent: none are sent.
  std::shared_ptr<eventcenter::EventCenter> events;
  // Absent: SMB share refreshes are logged and skipped.
  std::shared_ptr<SharedDriveSamba> shared_drives;
  // Absent: every name and password is refused.
  std::shared_ptr<const strchecker::CheckerFactory> checkers;
  // The console's backup-restore state (0 unspecified, 1 in progress,
  // 2 completed, 3 canceled); absent: 0.
  std::function<int()> backup_restore_state;
  // Absent: the alarm default settings are not patched (one debug line).
  std::shared_ptr<AlarmDefaultSettings> alarm_defaults;
  // Absent: no client notification is sent (one debug line).
  std::shared_ptr<DriveNotifications> notifications;
  // Subscribes a callback to the console core's "userChanged" event; the
  // service calls it once, at construction. Absent: no directory events.
  std::function<void(vask::observer::subscriber::Callback)> subscribe_user_changed;
  PersonalDriveSources personal_drive_sources;
  // The storage file-system type ("ZFS", "Btrfs").
  std::string file_system_type;
  // The drive-config settings (section "zdc"): the drive account that owns
  // the personal drives and their folders in the trash.
  zdchelper::Config drive_config;
};

// A user's changed AD logon names (user id -> name) and cleared ids.
using PostSyncADLogonNamesFn = std::function<void(const std::map<Uuid, std::string>&, const std::set<Uuid>&)>;

// A batch operation of OperatePersonalDrives.
inline constexpr std::string_view kBatchDelete = "delete";
inline constexpr std::string_view kBatchActivate = "activate";
inline constexpr std::string_view kBatchDeactivate = "deactivate";

struct BatchResult {
  std::vector<model::PersonalDrive> done;
  std::vector<Uuid> failed;
  std::optional<vask::errors::Error> error;
};

struct NosUserInfo {
  std::string display_name;
  std::string email;
  bool is_pending = false;
};

// The display name, e-mail and pending flag of a directory user.
NosUserInfo NosUserInfoOf(const model::NosUser& user);

// The undo of a finished operation; throws on failure.
using UndoFn = std::function<void()>;

class UserService {
 public:
  // `paths` (the pools' service folders) outlive the service.
  UserService(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
              std::shared_ptr<nlpgo::Client> directory, client::Daemon& zdc, const zdpath::ServicePaths& paths,
              std::shared_ptr<StoragePools> pools, Collaborators collaborators);
  // Stops the delayed creations and waits for every background task.
  ~UserService();
  UserService(const UserService&) = delete;
  UserService& operator=(const UserService&) = delete;

  // Hook registration: appends in the order given; the handle takes the
  // hooks back (a run under way finishes the hook it is calling).
  using Hooks = vask::observer::hooks::Handle;
  template <typename... F> [[nodiscard]] Hooks AddPostUserStatusUpdateFns(F&&... f) { return post_user_status_update_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPostUsernameChangeFns(F&&... f) { return post_username_change_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPostPersonalDriveUpdateFns(F&&... f) { return post_personal_drive_update_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPrePersonalDriveDeleteFns(F&&... f) { return pre_personal_drive_delete_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPostPersonalDriveDeleteFns(F&&... f) { return post_personal_drive_delete_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPreUserDeleteFns(F&&... f) { return pre_user_delete_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPostUserDeleteFns(F&&... f) { return post_user_delete_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPostUserGroupsChangeFns(F&&... f) { return post_user_groups_change_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPostSystemTrashDeleteFns(F&&... f) { return post_system_trash_delete_fns_.Add(std::forward<F>(f)...); }
  template <typename... F> [[nodiscard]] Hooks AddPostPersonalDriveTransferFns(F&&... f) { return post_personal_drive_transfer_fns_.Add(std::forward<F>(f)...); }

  // The hook runs of the user operations: all callbacks, errors joined.
  // The pre-user-delete run's error aborts the deletion.
  std::optional<vask::errors::Error> RunPostUserStatusUpdateFns(const model::User& u) const { return post_user_status_update_fns_.Run(u); }
  std::optional<vask::errors::Error> RunPostUsernameChangeFns(const model::User& u, const std::string& name) const { return post_username_change_fns_.Run(u, name); }
  std::optional<vask::errors::Error> RunPreUserDeleteFns(const model::User& u) const { return pre_user_delete_fns_.Run(u); }
  std::optional<vask::errors::Error> RunPostUserDeleteFns(const model::User& u) const { return post_user_delete_fns_.Run(u); }
  std::optional<vask::errors::Error> RunPostUserGroupsChangeFns(const Uuid& id, const std::vector<Uuid>& before, const std::vector<Uuid>& after) const {
    return post_user_groups_change_fns_.Run(id, before, after);
  }
  std::optional<vask::errors::Error> RunPostPersonalDriveTransferFns(const std::string& u, const std::string& pool, const model::Policy& p) const {
    return post_personal_drive_transfer_fns_.Run(u, pool, p);
  }
  std::optional<vask::errors::Error> RunPostSystemTrashDeleteFns(const model::Policy& p) const { return post_system_trash_delete_fns_.Run(p); }

  // Directory users by id with display name, e-mail and pending flag.
  std::map<Uuid, NosUserInfo> GetNosUserInfoMap();

  // Personal drives.
  void CreatePersonalDrive(const model::Policy& profile, const std::optional<client::Prop>& prop);
  // The undo of the creation (none when nothing was done).
  UndoFn CreatePersonalDriveWithUndo(const model::Policy& profile, const std::optional<client::Prop>& prop);
  void ActivatePersonalDrive(const model::Policy& profile);
  UndoFn ActivatePersonalDriveWithUndo(const model::Policy& profile);
  void DeactivatePersonalDrive(const model::Policy& profile);
  UndoFn DeactivatePersonalDriveWithUndo(const model::Policy& profile);
  void DeletePersonalDrive(const model::Policy& profile, bool removed);
  // With pool_removed an active drive is accepted and no daemon request is made.
  void DeletePersonalDriveOnPool(const model::Policy& profile, bool removed, bool pool_removed);
  BatchResult OperatePersonalDrives(std::string_view op, const std::vector<model::PersonalDrive>& drives);

  // The read side of personal drives and the settings that change a drive
  // without changing its state. Removed drives (no user) come first.
  std::vector<model::PersonalDrive> GetPersonalDrives(const std::vector<GetPersonalDriveOption>& options = {});
  // An id without a row gives an empty record; "parse personal drive id err"
  // for a malformed id.
  model::PersonalDrive GetPersonalDrive(const std::string& profile_id);
  // A quota the daemon refuses leaves the column and (as far as the restore
  // request succeeds) the daemon at the previous value.
  void UpdatePersonalDriveQuota(const model::Policy& profile);
  void UpdatePersonalDriveProp(const model::Policy& profile, const client::Prop& prop);
  void EnableSambaConnection(const std::string& username);
  void DisableSambaConnection(const std::string& username);

  // Pool hooks of the start-up wiring.
  void EnsureConsoleOwnerPersonalDriveOnFirstCreatedPool(const std::string& pool_id);
  void DeletePersonalDrivesOnStoragePoolRemoved(const std::string& pool_id);

  // Directory assignments.
  bool HasDriveType(std::string_view drive_type);
  void SyncDriveAdminsAssignments(std::string_view drive_type);
  void OnSharedDriveCreate(const model::SharedDrive& drive);
  void OnSharedDriveUpdateMembers(model::SharedDrive drive, const std::vector<model::Member>& before);
  void OnSharedDriveDelete(const model::SharedDrive& drive);
  void RemoveMembersDriveAssignmentIfNoDrive(std::string_view drive_type, const std::vector<std::string>& user_ids);
  // Adds or removes "drive:personal-drive" of the profile's user (by user
  // name) as the quota is not 0 or is 0: the post-update hook of the wiring.
  void UpdatePersonalDriveAssignment(const std::string& username, const model::Policy& profile);

  // Local credentials and status. The user record carries its applied
  // profile and group ids; a performer of none is the console itself.
  void AddLocalCred(const model::User& user, const std::string& new_username, const std::string& password);
  void UpdateUserStatus(const std::optional<model::User>& performer, model::User user, std::string status,
                        const std::vector<OptionFn<StatusOptions>>& options = {});
  // Turns a user with a local credential back into its system account; all
  // or nothing up to the daemon's conversion.
  void RemoveLocalCred(const model::User& user);

  // Steps with undo shared by the user operations; each throws on failure.
  UndoFn RenameUserDrive(const std::string& pool_id, const std::string& old_name, const std::string& new_name);
  UndoFn UpdateUsername(const std::string& new_name, model::User user);
  UndoFn UpdateSambaUserOnOff(const model::User& user, std::string_view status);
  UndoFn CreateSambaAdmin(const std::string& username);
  UndoFn DeleteSambaAdmin(const std::string& username);

  // SMB share configuration of all active shared drives, or of one user's;
  // never fails, each drive's failure is logged.
  void UpdateSharedDrivesSambaConfig();
  void UpdateUserSharedDrivesSambaConfig(const Uuid& user_id);
  // The hook the Active Directory integration calls after syncing logon names.
  PostSyncADLogonNamesFn PostSyncADLogonNames();
  void UpdateADUserSambaPermission(model::User user);

  bool ValidateUsername(std::string_view name) const;
  bool ValidatePassword(std::string_view password) const;
  bool ValidateUsernamePassword(std::string_view name, std::string_view password) const;
  int GetBackupRestoreState() const;
  void FillSysUsername(model::User& user) const;
  // Leaves the password empty (with a warning) when the directory has none.
  void FillUserPassword(model::User& user) const;

  // Creating and synchronising users. CreateUser completes the record (id
  // from the directory with WithCreateNosUser, the system name when the
  // name is empty, its shared drives) and throws on failure after undoing
  // every step it made.
  void CreateUser(model::User& user, const std::vector<OptionFn<CreateOptions>>& options = {});
  void CreateUserFromNosUser(const std::optional<model::User>& performer, const model::NosUser& nos_user);
  // Reconciles the users table with the directory; never throws.
  void SyncUsers();

  // Deleting users: the record as read from the database (profile and
  // group ids filled). Throws on failure after undoing what it moved.
  void DeleteUser(const std::optional<model::User>& performer, model::User user,
                  const std::vector<OptionFn<DeleteOptions>>& options = {});

  // Directory change handling: the "userChanged" callback (never throws)
  // and the alignment of a stored user with its directory record, which
  // runs every step and throws their failures joined.
  void OnUserChanged(const std::any& data);
  void UpdateUserFromNosUser(const std::optional<model::User>& performer, const model::User& stored,
                             const model::NosUser& nos_user);
  // Whether the manager flag differs from the stored managers-group row
  // (false, logged, when the lookup fails).
  bool IsRoleChanged(bool manager, const model::User& stored);
  void UpdateUserPermissions(const model::User& stored, const std::vector<OptionFn<PermissionOptions>>& options);
  // Replaces the user's group rows; absent leaves them, empty removes all.
  void UpdateUserGroups(const std::optional<std::vector<Uuid>>& group_ids, const Uuid& user_id);
  void FillUserSharedDrives(model::User& user);
  void UpdateUserStorageProfileName(const model::User& user, const std::string& name);
  void UpdateUserPassword(const std::string& username, const std::string& password);

  // Waits until every background task started so far has ended.
  void WaitBackground();
  // Asks the background tasks to stop, waits until every one has ended, and
  // starts none after: the program's shutdown calls it before it closes
  // what the tasks use (the daemon client, the database). A second call
  // only waits; the destructor calls it too.
  void StopBackground();

  const vask::logger::Logger& logger() const { return log_; }

 private:
  struct PolicyUser {
    Uuid id;
    std::string username;
    std::string ad_logon_name;
    std::string status;
    bool HasSambaAccess() const;
  };

  PolicyUser UserByPolicyID(vask::database::Executor& tx, const Uuid& profile_id);
  std::int64_t GetPersonalDriveUsage(const model::PersonalDrive& drive, bool with_writes_uncommitted);
  void SetSambaConnection(const std::string& username, bool on);
  model::Policy LockProfile(vask::database::Executor& tx, const Uuid& profile_id);
  client::OptionList ShadowKillOpts(const Uuid& user_id) const;
  void CreateZDCDrive(const std::string& pool_id, const std::string& username, std::int64_t quota,
                      const std::optional<client::Prop>& prop, rollback::Collection* undo);
  void DelayCreateZDCDrive(std::string pool_id, std::string username, std::int64_t quota, std::optional<client::Prop> prop);
  void RunPostUpdateInBackground(std::string username, std::string pool_id, model::Policy profile, std::string what);
  void SetAssignment(const std::string& user_id, std::string_view drive_type, bool add);
  void Background(std::function<void(std::stop_token)> fn);
  // The lock of one user, held by the scheduled sync and the directory
  // change handling while they bring that user into line, so the two never
  // work on one user at once. The lock lives while someone holds it.
  std::shared_ptr<std::mutex> UserLock(const Uuid& id);
  // A creation that makes the directory user first is marked while it runs:
  // the directory tells of the new user before its row is written, and the
  // change event and the sync, which make a user the directory has and the
  // database lacks, wait for the marked creations first (at most `limit`).
  // The mark counts from its making until it goes.
  class DirectoryCreationMark {
   public:
    explicit DirectoryCreationMark(UserService& service);
    ~DirectoryCreationMark();
    DirectoryCreationMark(const DirectoryCreationMark&) = delete;
    DirectoryCreationMark& operator=(const DirectoryCreationMark&) = delete;

   private:
    UserService& service_;
  };
  std::unique_ptr<DirectoryCreationMark> MarkDirectoryCreation();
  void WaitForDirectoryCreations(std::chrono::milliseconds limit);

  vask::logger::Logger log_;
  std::shared_ptr<vask::database::DB> db_;
  std::shared_ptr<nlpgo::Client> directory_;
  client::Daemon* zdc_;
  const zdpath::ServicePaths& paths_;
  std::shared_ptr<StoragePools> pools_;
  Collaborators collaborators_;

  HookList<model::PostUserStatusUpdateFn> post_user_status_update_fns_;
  HookList<model::PostUsernameChangeFn> post_username_change_fns_;
  HookList<model::PostPersonalDriveUpdateFn> post_personal_drive_update_fns_;
  HookList<model::PrePersonalDriveDeleteFn> pre_personal_drive_delete_fns_;
  HookList<model::PostPersonalDriveDeleteFn> post_personal_drive_delete_fns_;
  HookList<model::PreUserDeleteFn> pre_user_delete_fns_;
  HookList<model::PostUserDeleteFn> post_user_delete_fns_;
  HookList<model::PostUserGroupsChangeFn> post_user_groups_change_fns_;
  HookList<model::PostSystemTrashDeleteFn> post_system_trash_delete_fns_;
  HookList<model::PostPersonalDriveTransferFn> post_personal_drive_transfer_fns_;

  std::mutex admin_drive_assignment_mu_;
  std::map<std::string, bool> admin_drive_assignment_cache_;

  std::mutex user_locks_mu_;
  std::map<Uuid, std::weak_ptr<std::mutex>> user_locks_;

  std::mutex creations_mu_;
  std::condition_variable creations_cv_;
  int directory_creations_ = 0;  // under creations_mu_

  std::mutex tasks_mu_;
  bool stopped_ = false;  // under tasks_mu_: StopBackground ran
  std::stop_source stop_;
  vask::workers::TaskGroup tasks_;
};

std::unique_ptr<UserService> New(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db,
                                 std::shared_ptr<nlpgo::Client> directory, client::Daemon& zdc,
                                 const zdpath::ServicePaths& paths, std::shared_ptr<StoragePools> pools,
                                 Collaborators collaborators = {});

// Replaces the assignments of the given users (all users when none are
// given) in the directory with what the database grants them.
void ReportUserAssignmentsToNLP(const vask::logger::Logger& logger, vask::database::Executor& db, nlpgo::Client& directory,
                                const std::vector<std::string>& user_ids, GroupMembership* groups = nullptr);

// The permissions of the users from their rows and direct roles.
std::vector<nlpgo::UserPermission> GetUserPermissionsByUserBase(vask::database::Executor& db,
                                                               const std::vector<std::string>& user_ids);

}  // namespace sundrel::userservice

#pragma once

// The v1 snapshot routes: listing, taking, renaming, describing, locking and
// deleting the snapshots of the caller's personal drive ("mydrive"), of any
// user's personal drive (managers, bulk deletion only) and of shared drives
// (managers only; drive roles do not count), and how many deleted snapshots
// still wait for their files to be removed.
//
//   auto snapshots = std::make_shared<snapshotapi::SnapshotAPI>(std::move(deps));
//   router.GET("/v1/snapshots/mydrive", [snapshots](Context& c) { snapshots->GetMyDriveSnapshots(c); });
//
// Every handler resolves the drive into a path helper, asks the controller
// factory for the drive's controller and makes one call. A take answers 200
// "OK" once the manager has accepted it; the client notification, the file
// activity journal and (shared drives) the system events follow from the
// take's completion. Deletions run within the request; the deletions that
// the system event log records report from their completion before the
// answer. Snapshot errors answer through SendSnapshotError.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/model/shared_drive.h"
#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "vask/http/router/context.h"
#include "vask/logger/logger.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace sundrel::api::snapshotapi {

using model::Uuid;

// The most snapshots one listing may ask for.
inline constexpr int kPersonalDriveListLimit = 128;
inline constexpr int kSharedDriveListLimit = 256;

// What the snapshot routes use. An absent collaborator makes the routes that
// need it answer 500 (an absent reporter or notifier only drops its
// reports).
struct Deps {
  vask::logger::Logger log;
  // The snapshot manager as the factory of drive controllers.
  std::shared_ptr<snapshot::interfaces::DriveControllerFactory> controllers;
  // The provision state of every storage pool (2: provisioned).
  std::function<std::vector<int>()> pool_states;
  // Whether the user is in the built-in managers group; throws on failure.
  std::function<bool(const Uuid&)> check_manager;
  // The stored user by id text (the handler base's getUserByID); throws.
  std::function<model::User(const std::string& id)> user_by_id;
  // The directory's record of a user; throws.
  std::function<model::NosUser(const Uuid&)> directory_user;
  // The shared drive's id by name; throws kind not found without a row.
  std::function<Uuid(const std::string& name)> shared_drive_id;
  // The shared drive's row by name; an empty record without one; throws on
  // a database failure.
  std::function<model::SharedDrive(const std::string& name)> shared_drive_by_name;
  // The personal drive's id (its storage profile id) of a user id; throws.
  std::function<std::string(const std::string& user_id)> user_drive_id;
  // The path helpers of a drive or one of its snapshots; they throw when no
  // path can be formed (no such drive, no pool for it). Absent: the drive
  // path module's own.
  std::function<model::drivepath::PathHelper(const std::string& username, const std::string& snapshot_id)> my_drive_path;
  std::function<model::drivepath::PathHelper(const std::string& drive_name, const std::string& snapshot_id)>
      shared_drive_path;
  // The event center's process-and-report.
  std::function<void(model::SysEvent, std::unique_ptr<google::protobuf::Message>)> report;
  // The clients' notices of a finished take (caller, snapshot, error code).
  std::function<void(const Uuid& user, const model::PersonalDriveSnapshot&, const std::string& code)>
      notify_personal_take;
  std::function<void(const Uuid& user, const model::SharedDriveSnapshot&, const std::string& code)>
      notify_shared_take;
  // The file activity journal's record of a take.
  std::function<void(const std::string& user, const std::string& drive_id, const std::string& snapshot_id,
                     model::Time at, bool shared)>
      journal_take;
  // The names waiting in the subvolume cleaner, and what of them the user
  // may see; both throw on failure.
  std::function<std::vector<std::string>()> subvol_items;
  std::function<model::SnapshotDeletion(const Uuid& user, const std::vector<std::string>& names)> deletion_status;

  // The snapshot manager as the factory of setting controllers and the
  // lists of all settings of each drive kind.
  std::shared_ptr<snapshot::interfaces::PersonalDriveSettingManager> personal_settings;
  std::shared_ptr<snapshot::interfaces::SharedDriveSettingManager> shared_settings;
  // The stored user with its storage profile and the directory's names (the
  // handler base's getUserDetails); an unknown id throws kind forbidden.
  std::function<model::User(const Uuid&)> user_details;

  // The drive restore. The storage file system ("ZFS" or "Btrfs"); on Btrfs
  // the drive's SMB sessions are closed and the drive locked before the
  // restore, which then runs within the request.
  std::function<std::string()> file_system_type;
  // The SMB share closer: a share for every client, or for some user names.
  std::function<void(const std::string& share)> close_share;
  std::function<void(const std::string& share, const std::vector<std::string>& users)> close_user_share;
  // The live drive locked for a restore and unlocked after it (a drive that
  // is not locked is left as it is); null: nothing to lock.
  std::function<void(const model::drivepath::PathHelper& live)> lock_drive;
  std::function<void(const model::drivepath::PathHelper& live)> unlock_drive;
  // The clients' notices of a finished restore (a null error: it succeeded).
  std::function<void(const Uuid& user, const Uuid& drive, const model::Snapshot&, std::exception_ptr err)>
      notify_personal_restore;
  std::function<void(const Uuid& drive, const model::Snapshot&, std::exception_ptr err)> notify_shared_restore;
  // The clients told that a drive's root folder changed.
  std::function<void(const model::drivepath::PathHelper& live)> drive_root_changed;
  // The file activity journal's record of a restore.
  std::function<void(const std::string& user, const std::string& drive_id, const std::string& snapshot_id, bool shared)>
      journal_restore;
  // The configured drive root ("zdc" rootDir), the service path of the URL
  // paths that name no drive.
  std::string root_dir;
  // The pools' service paths, where the drives restored and the default path
  // helpers lie; they outlive the API. Without them those throw (kind
  // internal).
  const zdpath::ServicePaths* service_paths = nullptr;
};

// Sets the drive path module's path helpers where `deps` has none.
void FillDefaultPaths(Deps& deps);
// The service paths of Deps; null throws vask::errors::Error (kind internal).
const zdpath::ServicePaths& ServicePathsOf(const zdpath::ServicePaths* paths);

// The answer for an error of the snapshot manager: 403 with the error's text
// for the limit and pause errors, 404 for "not found", 409 "Duplicated
// resource" for duplicate keys and concurrent operations, and 500 "snapshot
// operation failed" for anything else (its text stays in the log).
void SendSnapshotError(vask::http::router::Context& c, const std::exception& err);

// The user row of `id` (deps.user_by_id); none after logging the error and
// answering 500.
std::optional<model::User> UserByIDOrAnswer(vask::http::router::Context& c, const Deps& deps, const std::string& id);
// The same for the user a route names rather than the caller: a user that
// does not exist answers 404 "user not found", an id that is no user id 400.
std::optional<model::User> TargetUserOrAnswer(vask::http::router::Context& c, const Deps& deps, const std::string& id);

class SnapshotAPI {
 public:
  explicit SnapshotAPI(Deps deps);

  // "/v1/snapshots/mydrive" (the caller's personal drive).
  void GetMyDriveSnapshots(vask::http::router::Context& c) const;
  void TakeMyDriveSnapshot(vask::http::router::Context& c) const;
  void DeleteMyDriveSnapshots(vask::http::router::Context& c) const;
  void UpdateMyDriveSnapshot(vask::http::router::Context& c) const;
  void DeleteMyDriveSnapshot(vask::http::router::Context& c) const;
  void UpdateMyDriveSnapshotLock(vask::http::router::Context& c) const;
  // DELETE "/v1/snapshots/personal/{userId}": managers.
  void DeleteUserSnapshots(vask::http::router::Context& c) const;

  // "/v1/snapshots/shared/{sharedDriveName}": managers.
  void GetSharedDriveSnapshots(vask::http::router::Context& c) const;
  void TakeSharedDriveSnapshot(vask::http::router::Context& c) const;
  void DeleteSharedDriveSnapshots(vask::http::router::Context& c) const;
  void UpdateSharedDriveSnapshot(vask::http::router::Context& c) const;
  void DeleteSharedDriveSnapshot(vask::http::router::Context& c) const;
  void UpdateSharedDriveSnapshotLock(vask::http::router::Context& c) const;

  // POST ".../{snapshotId}/restorations": the drive restored from one of
  // its snapshots (200 "OK" once done on Btrfs, 202 "Accepted" on ZFS).
  void RestoreMyDriveSnapshot(vask::http::router::Context& c) const;
  void RestoreSharedDriveSnapshot(vask::http::router::Context& c) const;

  // GET "/v1/snapshot-deletion": any signed-in user.
  void GetDeletion(vask::http::router::Context& c) const;

  const Deps& deps() const { return deps_; }

 private:
  void List(vask::http::router::Context& c, bool shared) const;
  void Take(vask::http::router::Context& c, bool shared) const;
  void Update(vask::http::router::Context& c, bool shared) const;
  void UpdateLock(vask::http::router::Context& c, bool shared) const;
  void DeleteOne(vask::http::router::Context& c, bool shared) const;
  void DeleteAll(vask::http::router::Context& c, bool shared) const;
  // The system events of a shared drive's single or bulk deletion.
  snapshot::interfaces::Callback SharedDeletionEvents(const Uuid& caller, const std::string& drive_name) const;
  void Report(model::SysEvent event, std::unique_ptr<google::protobuf::Message> message) const;
  void Restore(vask::http::router::Context& c, bool shared) const;
  snapshot::interfaces::Callback RestoreDone(const Uuid& caller, const Uuid& drive_id,
                                             const std::optional<model::SharedDrive>& drive,
                                             const model::drivepath::PathHelper& live) const;

  Deps deps_;
};

// The snapshot settings (schedule and retention maximum) of personal and
// shared drives: the own drive's (read, and its schedule patched), every
// user's drive's and every shared drive's (managers). A manager lowering
// another user's maximum, or any shared drive's, has the snapshots removed
// for it reported as system events.
class SnapshotSettingAPI {
 public:
  explicit SnapshotSettingAPI(Deps deps);

  // "/v1/snapshot-settings/mydrive": GET and PATCH (no "maxSnapshots").
  void GetMyDriveSetting(vask::http::router::Context& c) const;
  void UpdateMyDriveSetting(vask::http::router::Context& c) const;
  // "/v1/snapshot-settings/personal[/{userId}]": managers.
  void GetUsersSettings(vask::http::router::Context& c) const;
  void GetUserSetting(vask::http::router::Context& c) const;
  void UpsertUserSetting(vask::http::router::Context& c) const;
  void UpdateUserSetting(vask::http::router::Context& c) const;
  void DeleteUserSetting(vask::http::router::Context& c) const;
  // "/v1/snapshot-settings/shared[/{sharedDriveName}]": managers.
  void GetSharedSettings(vask::http::router::Context& c) const;
  void GetSharedSetting(vask::http::router::Context& c) const;
  void UpsertSharedSetting(vask::http::router::Context& c) const;
  void UpdateSharedSetting(vask::http::router::Context& c) const;
  void DeleteSharedSetting(vask::http::router::Context& c) const;

 private:
  void ChangeUserSetting(vask::http::router::Context& c, bool partial) const;
  void ChangeSharedSetting(vask::http::router::Context& c, bool partial) const;

  Deps deps_;
};

}  // namespace sundrel::api::snapshotapi

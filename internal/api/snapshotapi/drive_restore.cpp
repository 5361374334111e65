// The drive restore routes: a personal or shared drive's content replaced by
// one of its snapshots. On Btrfs the drive's SMB sessions are closed and the
// drive is locked first, and the restore runs within the request; on ZFS it
// runs in the manager's background task and the request answers 202.
#include <atomic>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/frame/errors.h"
#include "internal/api/frame/base.h"
#include "internal/api/snapshotapi/events.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/systemevent/builders.h"
#include "internal/systemevent/texts.h"
#include "proto/sysevent/settings_snapshots.pb.h"
#include "vask/errors/error.h"
#include "vask/http/router/context.h"

namespace sundrel::api::snapshotapi {
namespace {

namespace ifc = snapshot::interfaces;
namespace errs = snapshot::errors;
using vask::errors::Error;
using vask::http::router::Context;

// One share name serves every personal drive, so Restore passes it with a list of user names that
// tells whose sessions to close. Shared drives are closed by their own name instead.
constexpr const char* kPersonalDriveShare = "Personal-Drive";

// The new event of a shared drive's restore outcome.
template <class M>
std::unique_ptr<M> RestoreEvent(const std::string& user, const model::SharedDrive& drive, const model::Snapshot& s,
                                const Uuid& caller, std::string_view file_system_type) {
  // M can be any event message with these data and panel_data fields. RestoreDone uses it for both
  // the success and the failure event, so a field added here must exist in both.
  auto m = std::make_unique<M>();
  m->mutable_data()->set_user(user);
  m->mutable_data()->set_drive(drive.name);
  m->mutable_data()->set_time(
      systemevent::GetSnapshotTimestampTextFromTimeAndName(file_system_type, s.basic.created_at, s.name));
  // The data part above carries readable names and a time text, while the panel data carries ids.
  // A snapshot version is named by its drive id together with its own id.
  m->mutable_panel_data()->mutable_performedby()->set_id(caller.String());
  m->mutable_panel_data()->mutable_drive()->set_id(drive.basic.id.String());
  m->mutable_panel_data()->mutable_snapshotversion()->set_driveid(drive.basic.id.String());
  m->mutable_panel_data()->mutable_snapshotversion()->set_id(s.basic.id.String());
  return m;
}

}  // namespace

// Builds the completion that Restore hands to the drive controller. An empty drive means a
// personal drive. The arguments are captured by value because on ZFS the completion can run after
// the request has been answered. The handler itself is captured as a bare pointer, so it must
// outlive every pending restore.
ifc::Callback SnapshotAPI::RestoreDone(const Uuid& caller, const Uuid& drive_id,
                                       const std::optional<model::SharedDrive>& drive,
                                       const model::drivepath::PathHelper& live) const {
  return [this, caller, drive_id, drive, live](const std::exception_ptr& err,
                                               const std::vector<model::Snapshot>& snapshots) {
    if (snapshots.empty()) {
      deps_.log.Warnf("missing snapshot in restore callback");
      return;
    }
    const model::Snapshot& snapshot = snapshots.front();
    // Clients are told of both outcomes, with a null err meaning success. Each step here has its
    // own try block, so that a failed notification cannot keep the later unlock from running.
    try {
      if (drive) {
        if (deps_.notify_shared_restore) deps_.notify_shared_restore(drive_id, snapshot, err);
      } else if (deps_.notify_personal_restore) {
        deps_.notify_personal_restore(caller, drive_id, snapshot, err);
      }
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to notify clients of snapshot restore: {}", e.what());
    }
    // Only a successful restore replaces the content under the drive's root, so a failed one skips
    // this. It runs before the unlock below, while a drive locked by Restore is still locked.
    if (!err && deps_.drive_root_changed) {
      try {
        deps_.drive_root_changed(live);
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to get file path for path ({}): {}", live.FileFullPath(), e.what());
      }
    }
    // Runs after success and failure alike. Once this completion has started, Restore leaves the
    // unlocking to it.
    if (deps_.unlock_drive) {
      try {
        deps_.unlock_drive(live);
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to check and unlock drive after {} snapshot restore: {}",
                         drive ? "shared" : "personal", e.what());
      }
    }
    // Personal drives end here, since the events below describe a shared drive and need its
    // record.
    if (!drive) return;
    model::NosUser user;
    try {
      if (!deps_.directory_user) throw Error(vask::errors::Kind::kUnavailable, "directory is not available");
      user = deps_.directory_user(caller);
    } catch (const std::exception& e) {
      // Without the user no event can be built, so both reports are dropped. The restore and the
      // unlock are already behind us and stay as they are.
      deps_.log.Errorf("get user {} for snapshot restore events failed: {}", caller.String(), e.what());
      return;
    }
    const std::string fs_type = events::FileSystemTypeOf(deps_);
    if (!err) {
      Report(systemevent::GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotRestored", {snapshot}, user, *drive,
                                                         fs_type),
             RestoreEvent<sysevent::SnapshotRestoredV1>(user.Name(), *drive, snapshot, caller, fs_type));
    } else {
      Report(systemevent::GenSharedDriveSnapshotSysEvent("sharedDriveSnapshotRestorationFailed", {snapshot}, user,
                                                         *drive, fs_type),
             RestoreEvent<sysevent::SnapshotRestorationFailedV1>(user.Name(), *drive, snapshot, caller, fs_type));
    }
  };
}

// Serves both routes. Checks that can refuse the request come before any session is closed or lock
// taken, so a refusal up to the controller look-up leaves the drive untouched.
void SnapshotAPI::Restore(Context& c, bool shared) const {
  const char* word = shared ? "shared" : "personal";
  auto& vars = c.Req().vars;
  const std::string drive_name = shared ? vars["sharedDriveName"] : std::string();
  Uuid snapshot_id;
  try {
    frame::ParseRequiredUUID(frame::Params(vars.begin(), vars.end()), "snapshotId");
    snapshot_id = Uuid::MustParse(vars["snapshotId"]);
  } catch (const std::exception&) {
    return c.BadRequest(frame::ErrInvalidValue());
  }
  Uuid caller;
  try {
    caller = frame::ToModelUuid(frame::ParseAuthUser(c).second);
  } catch (const std::exception&) {
    return;
  }

  std::string name;         // the user name or the shared drive's name
  Uuid personal_drive_id;   // the personal drive's storage profile id
  if (shared) {
    deps_.log.Infof("restore snapshot {} of shared drive {}, userID: {}", snapshot_id.String(), drive_name,
                    caller.String());
    bool manager = false;
    try {
      // A missing check throws and ends in a 500, so it can never count as permission. Only
      // managers may restore a shared drive.
      if (!deps_.check_manager) throw Error(vask::errors::Kind::kUnavailable, "manager check is not available");
      manager = deps_.check_manager(caller);
    } catch (const std::exception& e) {
      deps_.log.Errorf("check manager err: {}", e.what());
      return c.InternalError(e);
    }
    if (!manager) return c.Forbidden();
    name = drive_name;
  } else {
    deps_.log.Infof("restore snapshot {} of personal drive, userID: {}", snapshot_id.String(), caller.String());
    try {
      if (!deps_.user_by_id) throw Error(vask::errors::Kind::kUnavailable, "user lookup is not available");
      // The personal drive comes from the caller's own user record and not from the request, which
      // is why this branch has no permission check.
      const model::User user = deps_.user_by_id(caller.String());
      name = user.username;
      personal_drive_id = user.applied_policy_id;
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to get user: {}", e.what());
      return c.InternalError(e);
    }
  }

  std::optional<model::drivepath::PathHelper> live;
  try {
    const zdpath::ServicePaths& paths = ServicePathsOf(deps_.service_paths);
    // For shared drives the name comes straight from the route. A name the path helper refuses is
    // answered with 403, before anything is done with it.
    live = shared ? model::drivepath::NewPathHelperFromSharedDrive(paths, name, "")
                  : model::drivepath::NewPathHelperFromMyDrive(paths, name, "");
  } catch (const std::exception&) {
    if (shared) {
      deps_.log.Warnf("user ({}) tries to access invalid shared drive path", caller.String());
    } else {
      deps_.log.Warnf("user ({}) tries to access invalid mydrive path", caller.String());
    }
    return c.Forbidden();
  }
  std::optional<model::drivepath::PathHelper> in_snapshot;
  try {
    in_snapshot = live->ToSnapshotPath(snapshot_id.String());
  } catch (const std::exception&) {
    deps_.log.Warnf("user ({}) tries to access invalid snapshot path", caller.String());
    return c.Forbidden();
  }
  std::shared_ptr<ifc::DriveController> controller;
  try {
    if (!deps_.controllers) throw Error(vask::errors::Kind::kUnavailable, "snapshot manager is not available");
    controller = deps_.controllers->DriveController(*in_snapshot);
    // A null controller becomes an error here, so the call to RestoreSnapshot further down can
    // rely on having one.
    if (!controller) throw errs::ErrOperationFailed();
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to get drive controller: {}", e.what());
    return SendSnapshotError(c, e);
  }

  std::string fs_type;
  try {
    if (deps_.file_system_type) fs_type = deps_.file_system_type();
  } catch (const std::exception& e) {
    deps_.log.Errorf("get storage file system type: {}", e.what());
  }
  bool locked = false;
  // Sessions are closed first and the drive is locked second. A failed close is only logged and
  // the restore goes on, but a failed lock ends the request.
  if (fs_type == "Btrfs") {
    if (shared) {
      deps_.log.Infof("closing samba share {} before shared snapshot restore", name);
      try {
        if (deps_.close_share) deps_.close_share(name);
      } catch (const std::exception& e) {
        deps_.log.Warnf("failed to close samba share {} before shared snapshot restore: {}", name, e.what());
      }
    } else {
      // The user can appear under two names, the plain user name and the shadow name generated
      // from the id, so both are listed.
      const std::vector<std::string> users = {name, model::GenShadowUsername(caller)};
      deps_.log.Infof("closing samba share for personal drive users {} before snapshot restore",
                      fmt::format("[{}]", fmt::join(users, " ")));
      try {
        if (deps_.close_user_share) deps_.close_user_share(kPersonalDriveShare, users);
      } catch (const std::exception& e) {
        deps_.log.Warnf("failed to close samba share for personal drive {} before snapshot restore: {}", name,
                        e.what());
      }
    }
    if (deps_.lock_drive) {
      try {
        deps_.lock_drive(*live);
        // Set only after lock_drive has returned, so a lock that was never obtained is never
        // released by this request.
        locked = true;
      } catch (const std::exception& e) {
        deps_.log.Errorf("failed to lock drive before {} snapshot {} restore: {}", word, snapshot_id.String(),
                         e.what());
        return SendSnapshotError(c, e);
      }
    }
  }

  // Once locked, every answer on which the completion does not run unlocks
  // the drive again first.
  auto called = std::make_shared<std::atomic<bool>>(false);
  // Captures by reference, so it may only be used within this request. It does nothing when no
  // lock was taken or when the completion has already started, which prevents a second unlock.
  auto unlock_unless_called = [&] {
    if (!locked || called->load() || !deps_.unlock_drive) return;
    try {
      deps_.unlock_drive(*live);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to check and unlock drive after {} snapshot restore: {}", word, e.what());
    }
  };

  Uuid drive_id = personal_drive_id;
  std::optional<model::SharedDrive> row;
  if (shared) {
    try {
      if (!deps_.shared_drive_by_name) throw Error(vask::errors::Kind::kUnavailable, "shared drive lookup is not available");
      row = deps_.shared_drive_by_name(name);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to get shared drive: {}", e.what());
      unlock_unless_called();
      return SendSnapshotError(c, e);
    }
    // The completion and the journal identify a shared drive by its record id, while the route
    // gave only the name.
    drive_id = row->basic.id;
  }
  ifc::Callback done = [called, inner = RestoreDone(caller, drive_id, row, *live)](
                           const std::exception_ptr& err, const std::vector<model::Snapshot>& snapshots) {
    // The flag is set before the inner completion runs, so even an exception from it counts as
    // called. It is shared and atomic because the completion may run on another thread after this
    // function has returned.
    called->store(true);
    inner(err, snapshots);
  };
  try {
    // Example on Btrfs: if this throws before the completion ran, locked is true and called is
    // false, so the handler below unlocks. If the completion ran first and this then throws,
    // called is true, the completion has handled the unlock, and the request only answers the
    // error.
    controller->RestoreSnapshot(c.Req().context, snapshot_id, {ifc::WithCallback(done)});
  } catch (const std::exception& e) {
    deps_.log.Errorf("failed to restore snapshot of {} drive {}: {}", word, name, e.what());
    // A refusal because another restore of this drive runs leaves the lock to
    // that restore, whose completion unlocks the drive; unlocking here would
    // open the drive in the middle of it.
    if (!vask::errors::HasCode(e, errs::kCodeConcurrent)) unlock_unless_called();
    return SendSnapshotError(c, e);
  }
  // Reached only when RestoreSnapshot did not throw. The restore is then done or under way, so a
  // journal failure is logged and does not change the answer.
  if (deps_.journal_restore) {
    try {
      deps_.journal_restore(caller.String(), drive_id.String(), snapshot_id.String(), shared);
    } catch (const std::exception& e) {
      deps_.log.Errorf("failed to journal snapshot restore: {}", e.what());
    }
  }
  if (fs_type == "ZFS") return c.Accepted();
  c.Ok();
}

void SnapshotAPI::RestoreMyDriveSnapshot(Context& c) const { Restore(c, false); }
void SnapshotAPI::RestoreSharedDriveSnapshot(Context& c) const { Restore(c, true); }

}  // namespace sundrel::api::snapshotapi

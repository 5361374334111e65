// The migration routes of hybrid-mode drives and snapshots, and the
// migration-restoration of a snapshot.
#include <utility>

#include <fmt/format.h>

#include "internal/api/encryptionapi/encryptionapi.h"
#include "internal/api/encryptionapi/internal.h"
#include "internal/api/frame/base.h"
#include "internal/api/frame/errors.h"
#include "internal/api/shareddrivemgmt/shareddrivemgmt.h"
#include "internal/api/snapshotapi/snapshotapi.h"
#include "internal/encryption/migration/errors.h"
#include "vask/errors/error.h"
#include "vask/http/responses/responses.h"
#include "vask/meta/meta.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::encryptionapi {

namespace {

using encryption::migration::kCodeInsufficientCapacity;
using encryption::migration::kCodeUnknown;

// The default of false makes StartDriveMigration begin the migration at once; true hands it to the
// manager's schedule call instead.
struct EncryptedDriveMigrationReq {
  bool scheduled_migration = false;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("encryptedDriveMigrationReq",
                              F("ScheduledMigration", "ScheduledMigration",
                                &EncryptedDriveMigrationReq::scheduled_migration));
  }
};

template <class T>
void Single(Context& c, const T& record) {
  c.JSON(200, resp::NewSingleResponse(record, resp::kDetail));
}


}  // namespace

// The background tasks of accepted migration-restorations, waited for when
// the routes go, and the collaborators they use. A restore's completion may
// arrive after its task and the routes are gone (on ZFS the restore goes on
// by itself): it holds the collaborators, never the handler.
struct EncryptionMigrationAPI::Tasks {
  // One copy shared by the running tasks and by the restore completions, so the collaborators live
  // until the last of them lets go, even when that is after the routes are destroyed.
  std::shared_ptr<const Deps> deps;
  vask::workers::TaskGroup group;
};

// The Deps argument is moved into Frame first, so the body must copy from the base's deps_; the
// parameter is already moved-from by then. The tasks therefore work on their own copy, made once
// here.
EncryptionMigrationAPI::EncryptionMigrationAPI(Deps deps)
    : Frame(std::move(deps), "encryptionMigrationAPI."), tasks_(std::make_shared<Tasks>()) {
  tasks_->deps = std::make_shared<const Deps>(deps_);
}

// The tasks never consult their stop: stopping the group only waits for them,
// and the ones started later run as they would have.
void EncryptionMigrationAPI::Wait() const { tasks_->group.Stop(); }

// --- drives --------------------------------------------------------------------

void EncryptionMigrationAPI::StartDriveMigration(Context& c) const {
  constexpr const char* kH = "startDriveMigration";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("start encrypted drive migration, userID: {}", user.String());
  // The owner check comes before the body is bound, so a caller who is not the owner is turned
  // away without the request body being looked at. On false the handler just returns, relying on
  // the helper to have answered.
  if (!OwnerCheck(c, kH, user)) return;
  EncryptedDriveMigrationReq req;
  if (!Bind(c, kH, req)) return;
  // Exactly one of the two manager calls runs. Run turns a failure into the error answer and
  // returns false, so the 202 below must depend on ok or a failed request would be answered twice.
  const bool ok = req.scheduled_migration
                      ? Run(c, kH, "failed to schedule drive migration", [&] { Mgr().ScheduleDriveMigration(); })
                      : Run(c, kH, "failed to start drive migration", [&] { Mgr().StartDriveMigration(); });
  if (ok) c.Accepted();
}

// Needs an authenticated caller but makes no owner check, unlike the two other drive routes. The
// summary is fetched inside the lambda, so AnswerSingle handles the manager's exceptions.
void EncryptionMigrationAPI::GetDriveMigrationInfo(Context& c) const {
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("get encrypted drive migration info, userID: {}", user.String());
  AnswerSingle(c, "getDriveMigrationInfo", "failed to get drive migration summary", [&] {
    return Mgr().GetDriveMigrationSummary();
  });
}

void EncryptionMigrationAPI::GetDriveMigrationEstimationTime(Context& c) const {
  constexpr const char* kH = "getDriveMigrationEstimationTime";
  Uuid user;
  if (!AuthUser(c, user)) return;
  deps_.log.Infof("estimate encrypted drives migration time, userID: {}", user.String());
  if (!OwnerCheck(c, kH, user)) return;
  AnswerSingle(c, kH, "failed to get drive migration time", [&] {
    // The estimate is a std::chrono::seconds, so count() yields whole seconds: an estimate of two
    // minutes goes out as 120.
    return model::EncryptionEstimationTime{Mgr().GetDriveMigrationEstimationTime().count()};
  });
}

// --- snapshots --------------------------------------------------------------------

bool EncryptionMigrationAPI::SnapshotID(Context& c, Uuid& id) const {
  const auto& vars = c.Req().vars;
  try {
    // An exception from the parsing or the conversion becomes a 400 with the generic invalid-value
    // error. The id is assigned only when both succeed, so callers must not read it after a false
    // return.
    id = frame::ToModelUuid(frame::ParseRequiredUUID(frame::Params(vars.begin(), vars.end()), "snapshotId"));
    return true;
  } catch (const std::exception& e) {
    c.BadRequest(frame::ErrInvalidValue());
    return false;
  }
}

// Collects what the background task needs while the request is still at hand: the user's record
// gives the drive id and the name under which the drive's path is built. StartTask then does the
// checks common to both kinds of drive and writes the answer.
void EncryptionMigrationAPI::StartPDSnapshotMigrationAndRestoration(Context& c) const {
  constexpr const char* kH = "startPDSnapshotMigrationAndRestoration";
  Uuid snapshot_id, user;
  // The snapshot id is checked first, so a malformed one gets its 400 before the caller is even
  // identified. Both helpers answer for themselves, and the short circuit keeps the second from
  // writing another answer.
  if (!SnapshotID(c, snapshot_id) || !AuthUser(c, user)) return;
  deps_.log.Infof("start encrypted personal drive snapshot migration and restoration, userID: {}", user.String());
  model::User u;
  try {
    u = Require(deps_.user_by_id, "users")(user.String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("{}: failed to get user: {}", Prefix(kH), e.what());
    return c.InternalError(Error(Kind::kInternal, fmt::format("failed to get user: {}", e.what())));
  }
  Task t;
  t.personal = true;
  t.snapshot_id = snapshot_id;
  // A personal drive uses two different ids: the restoration notice is addressed by the user's id,
  // the migration-failed notice by the applied policy id. For a shared drive both are the drive's
  // id.
  t.notify_id = user;
  t.drive_id = u.applied_policy_id;
  t.name = u.username;
  // The lambda holds u by reference, which is sound because StartTask calls it before returning
  // and does not store it. The task itself carries copies, since it outlives this handler's
  // locals.
  StartTask(
      c, kH, user, [this, &u] { return model::drivepath::NewPathHelperFromMyDrive(Paths(), u.username, "/"); },
      std::move(t));
}

// The shared-drive counterpart adds a manager check, done before the drive's name is looked up, so
// a caller who is not a manager gets the same 403 whether or not the name exists.
void EncryptionMigrationAPI::StartSDSnapshotMigrationAndRestoration(Context& c) const {
  constexpr const char* kH = "startSDSnapshotMigrationAndRestoration";
  const auto vars = c.Req().vars;
  const std::string name = vars.contains("sharedDriveName") ? vars.at("sharedDriveName") : std::string();
  Uuid snapshot_id, user;
  if (!SnapshotID(c, snapshot_id) || !AuthUser(c, user)) return;
  deps_.log.Infof("start encrypted shared drive snapshot migration and restoration, shared drive: {},userID: {}", name,
                  user.String());
  bool manager = false;
  try {
    manager = Require(deps_.check_manager, "manager check")(user);
  } catch (const std::exception& e) {
    deps_.log.Errorf("{}: check manager: {}", Prefix(kH), e.what());
    // A check that could not be made is an internal error; the 403 below is kept for a check that
    // ran and said no.
    return c.InternalError(e);
  }
  if (!manager) {
    deps_.log.Warnf("{} is restricted to system managers only", Prefix(kH));
    return c.Forbidden();
  }
  Task t;
  t.personal = false;
  t.snapshot_id = snapshot_id;
  t.name = name;
  try {
    t.drive_id = Require(deps_.shared_drive_id, "shared drives")(name);
    t.notify_id = t.drive_id;
  } catch (const std::exception& e) {
    // AnswerNoRow gets the first chance and returns true once it has answered that the drive is
    // not found. Fail covers the remaining errors, so a single answer is written.
    if (!AnswerNoRow(c, kH, "shared drive not found", e)) Fail(c, kH, "get shared drive id", e);
    return;
  }
  StartTask(
      c, kH, user, [this, &name] { return model::drivepath::NewPathHelperFromSharedDrive(Paths(), name, "/"); },
      std::move(t));
}

// Everything that can be refused is settled here while the client still waits: the drive path, the
// snapshot path derived from it, the drive controller and the port, in that order. After the 202
// the outcome can reach the user only through the notices sent by the task.
void EncryptionMigrationAPI::StartTask(Context& c, const char* handler, const Uuid& user,
                                       const std::function<model::drivepath::PathHelper()>& drive, Task t) const {
  try {
    // A drive name that yields no valid path is answered with a bare 403. The exception's text
    // goes neither to the client nor to the log, which records just the handler and the user.
    t.drive = drive();
  } catch (const std::exception&) {
    deps_.log.Warnf("{}: user ({}) tries to access invalid drive path", Prefix(handler), user.String());
    return c.Forbidden();
  }
  try {
    t.snapshot = t.drive.ToSnapshotPath(t.snapshot_id.String());
  } catch (const std::exception&) {
    deps_.log.Warnf("{}: user ({}) tries to access invalid snapshot path", Prefix(handler), user.String());
    return c.Forbidden();
  }
  try {
    // Throwing here sends absent controllers through the same catch as a failed lookup, so both
    // are logged and answered by SendSnapshotError.
    if (!deps_.controllers) throw Error(Kind::kUnavailable, "snapshot manager is not available");
    t.controller = deps_.controllers->DriveController(t.snapshot);
  } catch (const std::exception& e) {
    deps_.log.Errorf("{}: failed to get drive controller: {}", Prefix(handler), e.what());
    return snapshotapi::SendSnapshotError(c, e);
  }
  // The task calls through port without testing it, so a null one has to be stopped before the
  // task starts.
  if (!deps_.port) return c.InternalError(frame::ErrInternal());
  RunMigrationRestoration(t);
  c.Accepted();
}

// Takes the collaborators as an argument instead of using the handler's, because it runs inside a
// task that may not touch the handler.
void EncryptionMigrationAPI::SendMigrationFailed(const Deps& deps, const Task& t, const std::exception& err) {
  std::string code = deps.migration_error_code ? deps.migration_error_code(err) : std::string(kCodeUnknown);
  std::int64_t required = 0;
  // Only this code carries a required size. If the drive's usage is 500, the notice says 500; if
  // the quota has no value, the code stays and the size is 0; if the lookup throws, the notice
  // falls back to the unknown code with 0, so no capacity error goes out with a size that could
  // not be read.
  if (code == kCodeInsufficientCapacity) {
    try {
      required = Require(deps.quota_usage, "quota")(t.snapshot.DriveFullPath()).value_or(0);
    } catch (const std::exception& e) {
      deps.log.Warnf("get requiredSpace: {}", e.what());
      code = std::string(kCodeUnknown);
      required = 0;
    }
  }
  if (deps.notify_snapshot_migration_failed) {
    deps.notify_snapshot_migration_failed(t.personal, t.drive_id, code, required);
  }
}

// The migration, then the restore, in a task of their own. The restoration
// notice goes out from the restore's completion with its real outcome (on
// ZFS the restore call returns while the restore still runs), and at once
// only when the restore is refused outright.
void EncryptionMigrationAPI::RunMigrationRestoration(const Task& task) const {
  // Copied to a local so that the lambda below captures the shared pointer and not this.
  std::shared_ptr<const Deps> deps = tasks_->deps;
  tasks_->group.Start([deps, task](std::stop_token) {
    const auto port = deps->port;
    // A null err means success. The lambda owns its copies of deps and task, as it is in turn
    // copied into the restore's completion.
    const auto notify = [deps, task](std::exception_ptr err) {
      if (deps->notify_migration_restoration) {
        deps->notify_migration_restoration(task.personal, task.notify_id, task.snapshot_id, err);
      }
    };
    try {
      port->StartDriveSnapshotMigration(task.snapshot);
    } catch (const std::exception& e) {
      deps->log.Errorf("failed to start {} drive snapshot migration: {}", task.personal ? "personal" : "shared",
                       e.what());
      SendMigrationFailed(*deps, task, e);
      // Without a finished migration there is nothing to restore: the client gets the
      // migration-failed notice and no restoration notice.
      return;
    }
    // Captures by value throughout, since the completion can run on after this task's stack frame
    // has ended.
    auto on_done = [deps, task, port, notify](const std::exception_ptr& err, const std::vector<model::Snapshot>&) {
      if (err) {
        deps->log.Errorf("failed to restore snapshot of {} drive {} after migration: {}",
                         task.personal ? "personal" : "shared", task.name, vask::errors::WhatOf(err));
        notify(err);
        // After a failed restore the drive keeps its mode and lock state; the steps below apply to
        // a drive whose contents were really replaced.
        return;
      }
      if (deps->notify_resource_updated) {
        try {
          deps->notify_resource_updated(task.drive);
        } catch (const std::exception& e) {
          deps->log.Errorf("failed to get file path for path ({}): {}", task.drive.FileFullPath(), e.what());
        }
      }
      // The three follow-up steps each have their own try, so one that fails is logged and the
      // next still runs. The success notice goes out regardless, because it reports the restore
      // itself.
      try {
        port->UpdateDriveModeAfterMigrationRestoration(task.drive);
      } catch (const std::exception& e) {
        deps->log.Errorf("update drive mode after migration-restoration: {}", e.what());
      }
      try {
        port->CheckAndUnlockDrive(task.drive);
      } catch (const std::exception& e) {
        deps->log.Errorf("failed to check and unlock drive after snapshot {} migration-restoration: {}",
                         task.drive.DriveFullPath(), e.what());
      }
      notify(nullptr);
    };
    try {
      // The background context detaches the restore from the request, which has already been
      // answered and whose context may have ended.
      task.controller->RestoreSnapshot(vask::ctx::Background(), task.snapshot_id,
                                       {snapshot::interfaces::WithCallback(on_done)});
    } catch (const std::exception& e) {
      deps->log.Errorf("failed to restore snapshot of {} drive {} after migration: {}",
                       task.personal ? "personal" : "shared", task.name, e.what());
      // Assumes that a RestoreSnapshot that throws has not called on_done as well; otherwise the
      // notice would go out twice. current_exception keeps the error's original type for the
      // receiver.
      notify(std::current_exception());
    }
  });
}

void EncryptionMigrationAPI::GetPDSnapshotMigrationInfo(Context& c) const {
  constexpr const char* kH = "getPDSnapshotMigrationInfo";
  Uuid snapshot_id, user;
  if (!SnapshotID(c, snapshot_id) || !AuthUser(c, user)) return;
  deps_.log.Infof("get encrypted personal drive snapshot migration info, userID: {}", user.String());
  model::User u;
  try {
    u = Require(deps_.user_by_id, "users")(user.String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("{}: get user: {}", Prefix(kH), e.what());
    // A caller whose lookup maps to 403 is refused as such here; the other lookup errors are
    // answered as internal ones.
    if (frame::CallerLookupStatus(e) == 403) return c.Forbidden();
    return c.InternalError(e);
  }
  AnswerSingle(c, kH, "failed to get personal drive snapshot migration", [&] {
    // Looked up by the applied policy id, the same id StartPDSnapshotMigrationAndRestoration puts
    // in the task's drive_id.
    return Mgr().GetPersonalDriveSnapshotMigration(u.applied_policy_id, snapshot_id);
  });
}

void EncryptionMigrationAPI::GetSDSnapshotMigrationInfo(Context& c) const {
  constexpr const char* kH = "getSDSnapshotMigrationInfo";
  const auto vars = c.Req().vars;
  const std::string name = vars.contains("sharedDriveName") ? vars.at("sharedDriveName") : std::string();
  Uuid snapshot_id, user;
  if (!SnapshotID(c, snapshot_id) || !AuthUser(c, user)) return;
  deps_.log.Infof("get encrypted shared drive snapshot migration info, userID: {}", user.String());
  // Precedes the name lookup, so the not-found answer below is seen by managers alone.
  if (!ManagerCheck(c, kH, user)) return;
  Uuid drive;
  try {
    drive = Require(deps_.shared_drive_id, "shared drives")(name);
  } catch (const std::exception& e) {
    if (!AnswerNoRow(c, kH, "shared drive not found", e)) Fail(c, kH, "get shared drive id", e);
    return;
  }
  AnswerSingle(c, kH, "failed to get shared drive snapshot migration", [&] {
    return Mgr().GetSharedDriveSnapshotMigration(drive, snapshot_id);
  });
}

// Does by hand what AnswerSingle does for the other routes, because a missing snapshot needs a 404
// with a fixed text. The helper must point at the snapshot, not its drive: its full path is the
// folder that gets measured.
void EncryptionMigrationAPI::AnswerSnapshotEstimate(Context& c, const char* handler, std::string_view what,
                                                    const model::drivepath::PathHelper& helper) const {
  model::EncryptionEstimationTime eta;
  try {
    eta = model::EncryptionEstimationTime{Mgr().GetSnapshotMigrationEstimationTime(helper.DriveFullPath()).count()};
  } catch (const std::exception& e) {
    // A snapshot deleted, or never taken, has no folder to measure: the
    // caller's, answered without the folder's path.
    if (vask::errors::KindOf(e) == Kind::kNotFound) {
      deps_.log.Warnf("{}: {}: {}", Prefix(handler), what, e.what());
      return c.NotFound("snapshot not found");
    }
    return Fail(c, handler, what, e);
  }
  c.JSON(200, vask::http::responses::NewSingleResponse(eta, vask::http::responses::kDetail));
}

void EncryptionMigrationAPI::GetPDSnapshotMigrationEstimationTime(Context& c) const {
  constexpr const char* kH = "getPDSnapshotMigrationEstimationTime";
  Uuid snapshot_id, user;
  if (!SnapshotID(c, snapshot_id) || !AuthUser(c, user)) return;
  deps_.log.Infof("estimate encrypted personal drive snapshot migration time, userID: {}", user.String());
  model::User u;
  try {
    u = Require(deps_.user_by_id, "users")(user.String());
  } catch (const std::exception& e) {
    deps_.log.Errorf("{}: failed to get username: {}", Prefix(kH), e.what());
    return c.InternalError(e);
  }
  model::drivepath::PathHelper helper;
  try {
    // Built from the user name, whereas the migration info route goes by the applied policy id. A
    // name or id that gives no valid path ends in a 403.
    helper = model::drivepath::NewPathHelperFromMyDriveSnapshot(Paths(), u.username, snapshot_id.String(), "/");
  } catch (const std::exception&) {
    return c.Forbidden();
  }
  AnswerSnapshotEstimate(c, kH, "failed to get personal drive snapshot migration time", helper);
}

void EncryptionMigrationAPI::GetSDSnapshotMigrationEstimationTime(Context& c) const {
  constexpr const char* kH = "getSDSnapshotMigrationEstimationTime";
  const auto vars = c.Req().vars;
  const std::string name = vars.contains("sharedDriveName") ? vars.at("sharedDriveName") : std::string();
  Uuid snapshot_id, user;
  if (!SnapshotID(c, snapshot_id) || !AuthUser(c, user)) return;
  deps_.log.Infof("estimate encrypted shared drive snapshot migration time, userID: {}", user.String());
  if (!ManagerCheck(c, kH, user)) return;
  model::drivepath::PathHelper helper;
  try {
    // The name goes straight into the path with no drive id lookup, so this route has no separate
    // answer for an unknown shared drive.
    helper = model::drivepath::NewPathHelperFromSharedDriveSnapshot(Paths(), name, snapshot_id.String(), "/");
  } catch (const std::exception&) {
    return c.Forbidden();
  }
  AnswerSnapshotEstimate(c, kH, "failed to get shared drive snapshot migration time", helper);
}

}  // namespace sundrel::api::encryptionapi

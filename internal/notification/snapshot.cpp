// Snapshot notifications: snapshots taken or failed, the deferred deletion
// status, restores, and the clean-up of newer snapshots after a restore.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/access/lookups.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/notification/manager.h"
#include "internal/notification/recipients.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::notification {

namespace {

using nlohmann::json;

// Goes through text and back so that the view can be nested as an object. Putting the marshalled
// string straight into a body would send it as one quoted string.
json ViewJSON(const model::View& v) { return json::parse(vask::meta::Marshal(v)); }

// A nil id marks a scheduled run, which has no user behind it.
std::string TriggeredByText(const model::Uuid& user) { return user.IsNil() ? std::string("schedule") : user.String(); }

// The administrators followed by the shared drive's members; none, logged,
// when either read fails.
std::optional<std::vector<std::string>> AdminsAndMembers(const vask::logger::Logger& logger,
                                                         vask::database::Executor* db, const model::Uuid& drive) {
  // The administrators are read first, and a failure ends the function before the member query. A
  // partial list is never returned, so callers send either to everybody meant or not at all.
  auto admins = ReadRecipients(logger, "failed to get drive admin IDs", [&] { return Admins(db); });
  if (!admins) return std::nullopt;
  auto members = ReadRecipients(logger, "failed to get shared drive member IDs", [&] {
    // Thrown inside the reader so that a missing database is logged and reported the same way as a
    // failed query.
    if (!db) throw vask::errors::Unavailable("no database");
    return access::GetSharedDriveMemberIDs(*db, drive);
  });
  if (!members) return std::nullopt;
  return Concat(std::move(*admins), *members);
}

// The administrators, or nobody (logged) when they cannot be read.
std::vector<std::string> AdminsOrNobody(const vask::logger::Logger& logger, vask::database::Executor* db) {
  // Differs from `AdminsAndMembers` in what a failure means: the caller gets an empty list and
  // still adds its event, addressed to nobody, where the other makes its callers add none.
  return ReadRecipients(logger, "failed to get drive manager", [&] { return Admins(db); })
      .value_or(std::vector<std::string>{});
}

// Only the presence of an error matters. Its message goes neither into the name nor into the body.
std::string RestoreName(const std::exception_ptr& err) {
  return err ? "DRIVE_SNAPSHOT_RESTORE_FAILED" : "DRIVE_SNAPSHOT_RESTORE_SUCCEEDED";
}

// The progress is passed through as given and not worked out from the counts: 4, 1 and 75.5 are
// sent as exactly these three numbers.
json ProgressBody(const model::Uuid& drive, int total_cnt, int deleting_cnt, double progress) {
  return {{"driveID", drive.String()}, {"totalDelCnt", total_cnt}, {"deletingCnt", deleting_cnt}, {"progress", progress}};
}

// The two counts are independent. 3 and 0 give one event, 1 and 2 give both, 0 and 0 give none.
void AddDeletionCounts(FnNotification& n, std::vector<std::string> to, const model::Uuid& drive, int success_cnt,
                       int fail_cnt) {
  if (success_cnt > 0) {
    // `to` is not moved here, because the failure event below may need the same recipients.
    n.AddEvent("DRIVE_SNAPSHOTS_DELETED", false, to, json{{"driveID", drive.String()}, {"count", success_cnt}}.dump());
  }
  if (fail_cnt > 0) {
    n.AddEvent("DRIVE_SNAPSHOTS_DELETION_FAILED", false, to,
               json{{"driveID", drive.String()}, {"count", fail_cnt}}.dump());
  }
}

}  // namespace

// The snapshot comes in by reference, so the closure keeps only what it derives from it now: the
// owner's id and the brief view. The owner is the sole recipient even when somebody else triggered
// the snapshot.
NotificationPtr Manager::NewPDSnapshotCreateNotification(const model::Uuid& triggered_by,
                                                         const model::PersonalDriveSnapshot& snapshot,
                                                         std::string err_code) {
  return std::make_unique<FnNotification>(
      deps_.logger, [owner = snapshot.user_id.String(), brief = snapshot.ToBrief(), by = TriggeredByText(triggered_by),
                     err_code = std::move(err_code)](FnNotification& n) {
        // An empty code means success. The failure body carries the code in place of a snapshot.
        if (!err_code.empty()) {
          n.AddEvent("MY_DRIVE_SNAPSHOT_CREATE_FAILED", false, {owner},
                     json{{"errorCode", err_code}, {"triggeredBy", by}}.dump());
          return;
        }
        n.AddEvent("MY_DRIVE_SNAPSHOT_CREATED", false, {owner},
                   json{{"snapshot", ViewJSON(brief)}, {"triggeredBy", by}}.dump());
      });
}

// The administrators are read inside the closure and not while it is built, which is why it keeps
// the database handle. It uses `n.Logger()` there and so needs nothing from the manager.
NotificationPtr Manager::NewSDSnapshotCreateNotification(const model::Uuid& triggered_by,
                                                         const model::SharedDriveSnapshot& snapshot,
                                                         std::string err_code) {
  return std::make_unique<FnNotification>(
      deps_.logger, [db = deps_.db, triggered_by, brief = snapshot.ToBrief(), drive = snapshot.SharedDrive(),
                     err_code = std::move(err_code)](FnNotification& n) {
        const std::string by = TriggeredByText(triggered_by);
        // Success goes to the administrators only, also when a member asked for the snapshot; that
        // member's id appears just as `triggeredBy`.
        if (err_code.empty()) {
          n.AddEvent("SHARED_DRIVE_SNAPSHOT_CREATED", false, AdminsOrNobody(n.Logger(), db.get()),
                     json{{"snapshot", ViewJSON(brief)}, {"triggeredBy", by}}.dump());
          return;
        }
        // The user who asked hears of the failure alone; a scheduled run
        // tells the administrators.
        std::vector<std::string> to =
            triggered_by.IsNil() ? AdminsOrNobody(n.Logger(), db.get()) : std::vector<std::string>{by};
        n.AddEvent("SHARED_DRIVE_SNAPSHOT_CREATE_FAILED", false, std::move(to),
                   json{{"sharedDrive", ViewJSON(drive)}, {"errorCode", err_code}, {"triggeredBy", by}}.dump());
      });
}

// The first part that is set decides the audience: personal drive, then shared drive, then system.
// The status is copied because the closure stamps it, which is also why the lambda is `mutable`.
NotificationPtr Manager::NewSnapshotDeletionNotification(const model::SnapshotDeletionNotif& notif) {
  return std::make_unique<FnNotification>(deps_.logger, [db = deps_.db, notif = model::SnapshotDeletionNotif(notif)](FnNotification& n) mutable {
    std::vector<std::string> to;
    if (notif.personal_drive) {
      auto admins = ReadRecipients(n.Logger(), "failed to get drive manager", [&] { return Admins(db.get()); });
      if (!admins) return;
      to = std::move(*admins);
      // The drive's user may be an administrator too. `std::unique` only removes neighbours, so
      // the list has to be sorted first: administrators b and a with user b become a, b, b and
      // then a, b.
      to.push_back(notif.personal_drive->user.id.String());
      std::sort(to.begin(), to.end());
      to.erase(std::unique(to.begin(), to.end()), to.end());
    } else if (notif.shared_drive) {
      auto ids = AdminsAndMembers(n.Logger(), db.get(), notif.shared_drive->shared_drive.id);
      // An unreadable audience drops the event. A status with none of the three parts does not end
      // up here: it is still sent, with an empty recipient list.
      if (!ids) return;
      to = std::move(*ids);
    } else if (notif.system) {
      auto admins = ReadRecipients(n.Logger(), "failed to get drive manager", [&] { return Admins(db.get()); });
      if (!admins) return;
      to = std::move(*admins);
    }
    // Set when the events are made, replacing whatever time the caller had put there. It must
    // precede `ToNotification`, which builds the body from this field.
    notif.timestamp = std::chrono::system_clock::now();
    n.AddEvent("SNAPSHOT_DELETION_STATUS", false, std::move(to), ViewJSON(notif.ToNotification()).dump());
  });
}

// Needs no database, as the owner is given. Of the snapshot only the id is kept, and the captured
// `exception_ptr` keeps the error alive for as long as the closure lives.
NotificationPtr Manager::NewPDSnapshotRestoreNotification(const model::Uuid& owner, const model::Uuid& personal_drive,
                                                          const model::Snapshot& snapshot, std::exception_ptr err) {
  return std::make_unique<FnNotification>(
      deps_.logger, [owner, personal_drive, id = snapshot.basic.id, err](FnNotification& n) {
        n.AddEvent(RestoreName(err), false, {owner.String()},
                   json{{"driveID", personal_drive.String()}, {"snapshotID", id.String()}}.dump());
      });
}

NotificationPtr Manager::NewSDSnapshotRestoreNotification(const model::Uuid& shared_drive,
                                                          const model::Snapshot& snapshot, std::exception_ptr err) {
  return std::make_unique<FnNotification>(
      deps_.logger, [db = deps_.db, shared_drive, id = snapshot.basic.id, err](FnNotification& n) {
        // Members are told along with the administrators, whether the restore worked or failed. If
        // either read fails, nobody hears of the result and only the log shows why.
        auto to = AdminsAndMembers(n.Logger(), db.get(), shared_drive);
        if (!to) return;
        n.AddEvent(RestoreName(err), false, std::move(*to),
                   json{{"driveID", shared_drive.String()}, {"snapshotID", id.String()}}.dump());
      });
}

NotificationPtr Manager::NewPDSnapshotDeleteRestoreProgressNotification(const model::Uuid& owner,
                                                                        const model::Uuid& personal_drive,
                                                                        int total_cnt, int deleting_cnt,
                                                                        double progress) {
  // `[=]` copies just the parameters used. No member of the manager is named inside, so `this` is
  // not captured and the closure does not depend on the manager's lifetime.
  return std::make_unique<FnNotification>(deps_.logger, [=](FnNotification& n) {
    n.AddEvent("DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS", false, {owner.String()},
               ProgressBody(personal_drive, total_cnt, deleting_cnt, progress).dump());
  });
}

NotificationPtr Manager::NewSDSnapshotDeleteRestoreProgressNotification(const model::Uuid& shared_drive,
                                                                        int total_cnt, int deleting_cnt,
                                                                        double progress) {
  // `db` is captured by name because using `deps_.db` in the body would capture `this` through
  // `[=]` and tie the closure to the manager.
  return std::make_unique<FnNotification>(deps_.logger, [=, db = deps_.db](FnNotification& n) {
    auto to = AdminsAndMembers(n.Logger(), db.get(), shared_drive);
    if (!to) return;
    n.AddEvent("DRIVE_SNAPSHOT_DELETE_RESTORE_PROGRESS", false, std::move(*to),
               ProgressBody(shared_drive, total_cnt, deleting_cnt, progress).dump());
  });
}

NotificationPtr Manager::NewPDSnapshotsDeletionNotification(const model::Uuid& owner,
                                                            const model::Uuid& personal_drive, int success_cnt,
                                                            int fail_cnt) {
  return std::make_unique<FnNotification>(deps_.logger, [=](FnNotification& n) {
    AddDeletionCounts(n, {owner.String()}, personal_drive, success_cnt, fail_cnt);
  });
}

NotificationPtr Manager::NewSDSnapshotsDeletionNotification(const model::Uuid& shared_drive, int success_cnt,
                                                            int fail_cnt) {
  return std::make_unique<FnNotification>(deps_.logger, [=, db = deps_.db](FnNotification& n) {
    // Only the administrators learn the final counts, although the progress events before them go
    // to the members too.
    auto admins = ReadRecipients(n.Logger(), "failed to get drive admin IDs", [&] { return Admins(db.get()); });
    if (!admins) return;
    AddDeletionCounts(n, std::move(*admins), shared_drive, success_cnt, fail_cnt);
  });
}

NotificationPtr Manager::NewSnapshotRestoreTriggerNotification(bool disabled) {
  return std::make_unique<FnNotification>(deps_.logger, [disabled](FnNotification& n) {
    // The `true` addresses every client, so the recipient list is empty, and so is the body: the
    // name alone says which state holds.
    n.AddEvent(disabled ? "DRIVE_SNAPSHOT_RESTORE_TRIGGER_DISABLED" : "DRIVE_SNAPSHOT_RESTORE_TRIGGER_ENABLED", true,
               {}, "");
  });
}

}  // namespace sundrel::notification

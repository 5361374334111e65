/*
 * Runs one scheduled snapshot per call: looks the drive up in the database, starts a take through
 * its controller and reports the outcome from the take's callback. One getter class serves both
 * kinds of drive, chosen by a flag at construction; they differ in lookup, path and reports.
 * Errors from the lookup or from starting the take end in the job's handler, which logs them and
 * drops the schedule of a drive that is gone. A take's own failure reaches clients as an error
 * code instead. Job and callback hold the getter weakly, so both do nothing once it is destroyed.
 */
#include "internal/snapshot/schedule/jobs.h"

#include "internal/access/lookups.h"
#include "internal/model/drivepath/path.h"
#include "internal/drives/drive.h"
#include "internal/snapshot/errors/errors.h"
#include "internal/systemevent/builders.h"
#include "proto/sysevent/settings_snapshots.pb.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::schedule {
namespace {

using vask::errors::Error;

// Two separate codes: the Main methods turn the database's record-not-found into the snapshot
// error, and it is the latter that makes Job drop a schedule.
bool IsNotFound(const std::exception& e) { return vask::errors::HasCode(e, errors::kCodeNotFound); }
bool IsRecordNotFound(const std::exception& e) {
  return vask::errors::HasCode(e, vask::database::kErrRecordNotFound);
}

// The id is made before the take because the snapshot's path is built from it.
model::Snapshot NewScheduledSnapshot() {
  model::Snapshot s;
  s.basic.id = model::Uuid::NewRandom();
  s.description = std::string(kScheduledSnapshotDescription);
  s.locked = false;
  return s;
}

// The outcome's legacy key suffix and new event; none for other failures.
enum class Outcome { kTaken, kAllLocked, kStorageFull, kOther };

// A null error means success. The code is also found below a wrapper: Error("take",
// ErrStoragePoolFull()) gives kStorageFull. A timeout, or a thrown value that is no
// std::exception, ends as kOther.
Outcome OutcomeOf(const std::exception_ptr& err) {
  if (!err) return Outcome::kTaken;
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    if (vask::errors::HasCode(e, errors::kCodeFailedRetentionCond)) return Outcome::kAllLocked;
    if (vask::errors::HasCode(e, errors::kCodeStoragePoolFull)) return Outcome::kStorageFull;
  } catch (...) {
  }
  return Outcome::kOther;
}

// M must have data.drive and panel_data.drive.id. `drive` is the label to show, `panel_id` the id
// that goes with it.
template <typename M>
std::unique_ptr<google::protobuf::Message> DriveMessage(const std::string& drive, const std::string& panel_id) {
  auto m = std::make_unique<M>();
  m->mutable_data()->set_drive(drive);
  m->mutable_panel_data()->mutable_drive()->set_id(panel_id);
  return m;
}

// Null for kOther; both Done methods return before asking for that one.
std::unique_ptr<google::protobuf::Message> NewEvent(Outcome o, const std::string& drive, const std::string& panel_id) {
  switch (o) {
    case Outcome::kTaken:
      return DriveMessage<sysevent::SnapshotCreatedScheduledV1>(drive, panel_id);
    case Outcome::kAllLocked:
      return DriveMessage<sysevent::SnapshotCreationFailedSnapshotsLockedV1>(drive, panel_id);
    case Outcome::kStorageFull:
      return DriveMessage<sysevent::SnapshotCreationFailedInsufficientStorageV1>(drive, panel_id);
    default:
      return nullptr;
  }
}

// `kind` goes into the key unchanged: kAllLocked with "SharedDrive" gives
// "scheduledSharedDriveSnapshotFailedAllLocked".
std::string LegacyKey(Outcome o, std::string_view kind) {
  switch (o) {
    case Outcome::kTaken:
      return fmt::format("scheduled{}SnapshotTaken", kind);
    case Outcome::kAllLocked:
      return fmt::format("scheduled{}SnapshotFailedAllLocked", kind);
    case Outcome::kStorageFull:
      return fmt::format("scheduled{}SnapshotFailedStorageFull", kind);
    default:
      return "";
  }
}

// Has to be owned by a shared_ptr, as the factories below see to: otherwise weak_from_this gives
// an empty pointer and the jobs would silently do nothing.
class Getter : public ScheduleJobGetter, public std::enable_shared_from_this<Getter> {
 public:
  Getter(JobDeps deps, bool personal) : d_(std::move(deps)), personal_(personal) {
    // Both Main methods dereference the pointer, so a null one is refused at construction and not
    // at the first run.
    if (d_.service_paths == nullptr) throw vask::errors::Internal("snapshot schedules need the service paths");
  }

  // Holding the getter weakly means that a job still set in the cron manager does not keep it, or
  // its dependencies, alive.
  std::function<void()> GetScheduleJobFn(const model::Uuid& drive_id) override {
    std::weak_ptr<Getter> self = weak_from_this();
    return [self, drive_id] {
      if (auto g = self.lock()) g->Job(drive_id);
    };
  }

  void CronMain(const model::Uuid& drive_id) override { personal_ ? PersonalMain(drive_id) : SharedMain(drive_id); }

 private:
  // Logs a std::exception from the run and does not pass it on to the caller. The checks go from
  // the special case to the general one, and a match returns.
  void Job(const model::Uuid& drive_id) {
    const std::string id = drive_id.String();
    try {
      CronMain(drive_id);
    } catch (const std::exception& e) {
      // A paused shared drive keeps its schedule, so the next run tries again. For a personal
      // drive the same code falls through to the general error line.
      if (!personal_ && vask::errors::HasCode(e, errors::kCodePaused)) {
        d_.logger.Warnf("skipping scheduled snapshot for drive {} because snapshot are currently paused", id);
        return;
      }
      // The job would fail again at each scheduled time, so it is removed from within its own run.
      // If the removal fails too, that is logged and the job stays.
      if (IsNotFound(e)) {
        const char* kind = personal_ ? "personal drive" : "shared drive";
        d_.logger.Errorf("got cronjob err for {} {}: {}. The cronjob will be removed schedule manager", kind, id,
                         e.what());
        try {
          d_.schedules->UnsetSchedule(drive_id);
        } catch (const std::exception&) {
          d_.logger.Errorf("failed to unset schedule for {}: {}", kind, id);
        }
        return;
      }
      d_.logger.Errorf("got cronjob err from {}: {}", id, e.what());
    }
  }

  void PersonalMain(const model::Uuid& user_id) {
    model::Snapshot snapshot = NewScheduledSnapshot();
    model::User user;
    try {
      user = access::GetUserByID(*d_.db, user_id);
    } catch (const std::exception& e) {
      // Makes the message "user: not found" and leads Job to unset the schedule. Other database
      // errors pass unchanged, so an outage does not cost the drive its schedule.
      if (IsRecordNotFound(e)) throw Error("user", errors::ErrNotFound());
      throw;
    }
    auto ph = model::drivepath::NewPathHelperFromMyDriveSnapshot(*d_.service_paths, user.username, snapshot.basic.id.String(), "");
    auto ctl = d_.controllers->DriveController(ph);
    std::weak_ptr<Getter> self = weak_from_this();
    // TakeSnapshot gets the snapshot by reference, while `prepared` is a copy made before the
    // call. It stands in when the callback brings no snapshots, so that the reports still have an
    // id and a description. The captures are copies because the callback may run after this method
    // has returned.
    ctl->TakeSnapshot(vask::ctx::Background(), model::kTriggerSchedule, snapshot,
                      {interfaces::WithCallback([self, user, prepared = snapshot](const std::exception_ptr& err,
                                                                                  const std::vector<model::Snapshot>& s) {
                        if (auto g = self.lock()) g->PersonalDone(user, s.empty() ? prepared : s.front(), err);
                      })});
  }

  void SharedMain(const model::Uuid& drive_id) {
    model::Snapshot snapshot = NewScheduledSnapshot();
    model::SharedDrive drive;
    try {
      drive = access::GetSharedDriveByID(*d_.db, drive_id);
    } catch (const std::exception& e) {
      if (IsRecordNotFound(e)) throw Error("shared drive", errors::ErrNotFound());
      throw;
    }
    auto ph = model::drivepath::NewPathHelperFromSharedDriveSnapshot(*d_.service_paths, drive.name, snapshot.basic.id.String(), "");
    auto ctl = d_.controllers->DriveController(ph);
    std::weak_ptr<Getter> self = weak_from_this();
    ctl->TakeSnapshot(vask::ctx::Background(), model::kTriggerSchedule, snapshot,
                      {interfaces::WithCallback([self, id = drive_id, name = drive.name, prepared = snapshot](
                                                    const std::exception_ptr& err,
                                                    const std::vector<model::Snapshot>& s) {
                        if (auto g = self.lock()) g->SharedDone(id, name, s.empty() ? prepared : s.front(), err);
                      })});
  }

  // Tells clients first, then the journal, then the events. `user` is taken by value because the
  // directory's record is merged into it. If that record cannot be read the method ends there:
  // clients and journal have been told, but no event goes out.
  void PersonalDone(model::User user, const model::Snapshot& snapshot, const std::exception_ptr& err) {
    const std::string code = errors::ToErrCode(err);
    if (d_.notify_personal) {
      model::PersonalDriveSnapshot row{snapshot, user.basic.id, user.username};
      d_.notify_personal(row, code);
    }
    // Only a snapshot that exists is journaled as taken.
    if (!err && d_.journal) {
      try {
        // The journal takes the drive's id, which has to be looked up from the user id. If that
        // fails, the entry is dropped and the events still follow.
        const std::string drive_id = drives::Drives(d_.db).GetUserDriveID(user.basic.id.String());
        d_.journal(drive_id, snapshot.basic.id.String(), snapshot.basic.created_at, false);
      } catch (const std::exception& e) {
        d_.logger.Errorf("get user drive for scheduled snapshot failed: {}", e.what());
      }
    }
    model::NosUser nos;
    try {
      if (!d_.directory_user) throw vask::errors::Unavailable("no directory");
      nos = d_.directory_user(user.basic.id.String());
      user.MergeNosUser(nos);
    } catch (const std::exception& e) {
      d_.logger.Errorf("get nos user for scheduled snapshot failed: {}", e.what());
      return;
    }
    const Outcome o = OutcomeOf(err);
    if (o == Outcome::kOther || !d_.events) return;
    std::vector<model::Snapshot> snapshots;
    // For a failed take the list stays empty, so the legacy event carries no snapshot.
    if (o == Outcome::kTaken) snapshots.push_back(snapshot);
    auto legacy = systemevent::GenPersonalDriveSnapshotSysEvent(LegacyKey(o, "PersonalDrive"), snapshots,
                                                                model::NosUser{}, nos);
    // The name is read after the merge above, so the label can show the directory's name. The
    // panel id is the user's applied policy id, not the user id.
    d_.events->ProcessAndReportNewEvent(
        std::move(legacy), NewEvent(o, fmt::format("{}'s personal drive", user.Name()), user.applied_policy_id.String()));
  }

  // Needs no directory and no id lookup: the shared drive's own id serves as journal id and as
  // panel id.
  void SharedDone(const model::Uuid& drive_id, const std::string& name, const model::Snapshot& snapshot,
                  const std::exception_ptr& err) {
    const std::string code = errors::ToErrCode(err);
    if (d_.notify_shared) {
      model::SharedDriveSnapshot row{snapshot, drive_id, name};
      d_.notify_shared(row, code);
    }
    if (!err && d_.journal) d_.journal(drive_id.String(), snapshot.basic.id.String(), snapshot.basic.created_at, true);
    const Outcome o = OutcomeOf(err);
    if (o == Outcome::kOther || !d_.events) return;
    std::vector<model::Snapshot> snapshots;
    if (o == Outcome::kTaken) snapshots.push_back(snapshot);
    // Rebuilt from the captured id and name; the other fields keep their defaults.
    model::SharedDrive drive;
    drive.basic.id = drive_id;
    drive.name = name;
    auto legacy =
        systemevent::GenSharedDriveSnapshotSysEvent(LegacyKey(o, "SharedDrive"), snapshots, model::NosUser{}, drive,
                                                    d_.file_system_type);
    d_.events->ProcessAndReportNewEvent(std::move(legacy), NewEvent(o, name, drive_id.String()));
  }

  JobDeps d_;
  bool personal_;
};

}  // namespace

std::shared_ptr<ScheduleJobGetter> NewPersonalDriveScheduleJobGetter(JobDeps deps) {
  return std::make_shared<Getter>(std::move(deps), true);
}
std::shared_ptr<ScheduleJobGetter> NewSharedDriveScheduleJobGetter(JobDeps deps) {
  return std::make_shared<Getter>(std::move(deps), false);
}

}  // namespace sundrel::snapshot::schedule

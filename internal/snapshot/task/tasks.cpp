/*
 * Carries out the steps of each snapshot task on its core and turns the result into log lines, a
 * callback and an exception. In the kinds with a callback, ReportOutcome runs the steps in a scope
 * of their own, so the drive is released before the callback sees the outcome and Run rethrows;
 * the restore builds the same order from nested Defer objects. Undo functions go on a rollback
 * list as steps succeed, and Guarded rolls it back when a later step throws. BackgroundBackup
 * comes last where it is used, so a failed task does not reach it.
 */
#include "internal/snapshot/task/tasks.h"

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/snapshot/errors/errors.h"
#include "pkg/rollback/rollback.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::task {
namespace {

using vask::errors::Error;

// Runs `fn` when the scope ends, however it ends.
class Defer {
 public:
  explicit Defer(std::function<void()> fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  // Destructors are noexcept by default, so an exception escaping fn_ would end the process: fn
  // must handle its own failures.
  ~Defer() {
    if (fn_) fn_();
  }

 private:
  std::function<void()> fn_;
};

// An exception from the callback is swallowed, so it cannot replace the task's own outcome or
// escape the Defer through which the restore calls this. A null err means success.
void Call(const Callback& cb, const std::exception_ptr& err, const std::vector<model::Snapshot>& snapshots) {
  if (!cb) return;
  try {
    cb(err, snapshots);
  } catch (...) {
  }
}

// The drive of a task's core, and its registration with the operation
// center: a failure of either is wrapped as "<what>: <error>".
template <class Core>
std::string DrivePathOf(Core& core) {
  try {
    return core.DrivePath();
  } catch (const std::exception& e) {
    throw Error("get drive path", e);
  }
}
std::function<void()> Registered(const char* what, const std::function<std::function<void()>()>& reg) {
  try {
    return reg();
  } catch (const std::exception& e) {
    throw Error(what, e);
  }
}

// The callback cannot tell "no rows known" from "no rows": nullopt becomes an empty vector.
std::vector<model::Snapshot> Copies(const std::optional<std::vector<model::Snapshot>>& rows) {
  return rows ? *rows : std::vector<model::Snapshot>{};
}

// Runs the task's steps; `report` gets their outcome on every way out (after
// the steps' own scope has ended), and the outcome is rethrown.
void ReportOutcome(const std::function<void(const std::exception_ptr&)>& report, const std::function<void()>& steps) {
  std::exception_ptr result;
  try {
    steps();
  } catch (...) {
    result = std::current_exception();
  }
  // By now steps() has returned or unwound, so what it held, such as the drive's registration, is
  // already gone. A null result means success.
  report(result);
  if (result) std::rethrow_exception(result);
}

// Runs one step; its failure is logged at error level as "<what>: <error>"
// and rethrown unchanged.
void Logged(const Base& base, std::string_view what, const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    base.logger.Errorf("{}: {}", what, e.what());
    // A bare throw keeps the exception's type, from which callers can still derive an error code.
    throw;
  }
}

rollback::Collection UndoList(const Base& base) {
  return rollback::NewCollection(rollback::WithLogger(base.logger), rollback::WithAbortOnError(true));
}

// Runs the guarded steps; on failure rolls the list back and rethrows.
void Guarded(rollback::Collection& undo, const std::function<void()>& steps) {
  try {
    steps();
  } catch (...) {
    undo.Rollback();
    throw;
  }
}

}  // namespace

void BackgroundBackup(const Base& base, const std::shared_ptr<consolebackup::Service>& svc,
                      const BackupSpawner& spawn) {
  if (!svc || !base.db) return;
  // Captures copies instead of a reference to base, since the task owning base may be destroyed
  // before the work runs.
  auto work = [svc, db = base.db, logger = base.logger] {
    try {
      orvane::backup::BackupOption opt;
      opt.with_full_data = false;
      opt.timestamp = std::chrono::system_clock::now();
      auto data = svc->Backup(opt, *db);
      // Nothing here reads the returned data, so it is cancelled at once when a cancel function
      // came with it.
      if (data.cancel) data.cancel();
    } catch (const std::exception& e) {
      // Caught inside the work: on a detached thread an escaping exception would end the process,
      // and with a spawner that runs in place it would fail a task whose steps had succeeded.
      logger.Errorf("failed to backup db snapshots: {}", e.what());
    }
  };
  if (spawn) {
    spawn(std::move(work));
  } else {
    // No owner to join it: the work holds the service and database it uses.
    std::thread(std::move(work)).detach();
  }
}

void SnapshotTakeTask::Run() {
  // This copy supplies the id for the registration. The callback asks the core again and so gets
  // the row as the steps left it.
  const model::Snapshot snapshot = core->Snapshot();
  ReportOutcome([&](const std::exception_ptr& err) { Call(callback, err, {core->Snapshot()}); }, [&] {
    const std::string drive_path = DrivePathOf(*core);
    std::function<void()> unregister;
    if (op_center) {
      // When this throws, release does not exist yet and no later step has run, so only the
      // callback follows.
      unregister = Registered("register take-drive-snapshot",
                              [&] { return op_center->RegisterTakeDriveSnapshot(drive_path, snapshot.basic.id); });
    }
    // Released before the callback.
    Defer release([&] {
      if (unregister) unregister();
    });
    // Runs after the registration, so a busy drive never triggers it.
    if (start_hook) start_hook();
    base.logger.Debugf("start taking snapshot of {}", core->DriveName());
    auto undo = UndoList(base);
    // Logged encloses Guarded, so the rollback has finished before the failure is logged.
    Logged(base, "failed to take snapshot", [&] {
      Guarded(undo, [&] {
        if (core->IsStoragePoolFull()) throw errors::ErrStoragePoolFull();
        core->CheckRetention();
        // The undo is listed before the database step, so a failed insert takes the new drive
        // snapshot back. If this call itself throws, there is nothing to undo.
        undo.Append(core->AddZDCSnapshot());
        core->AddDBSnapshotWithRetention();
        try {
          // The snapshot and its record both exist by now, so a metadata failure is kept away from
          // Guarded, which would roll the snapshot back.
          core->WriteSnapshotMetadata();
        } catch (const std::exception& e) {
          base.logger.Warnf("failed to write snapshot metadata: {}", e.what());
        }
      });
    });
    base.logger.Infof("snapshot {} of {} is completed", core->Snapshot().basic.id.String(), core->DriveName());
    // Still inside the steps: a spawner that runs in place finishes the backup before the drive is
    // unregistered.
    BackgroundBackup(base, data_svc, spawn);
  });
}

void SnapshotDeleteTask::Run() {
  ReportOutcome([&](const std::exception_ptr& err) { Call(callback, err, {core->Snapshot()}); }, [&] {
    base.logger.Debugf("start deleting snapshot {} of {}", core->Snapshot().basic.id.String(), core->DriveName());
    // There is no undo list here: a failure just skips the backup and goes to the callback and the
    // caller.
    Logged(base, "failed to delete snapshot", [&] { core->DeleteSnapshot(prioritized); });
    base.logger.Infof("snapshot {} of {} is deleted", core->Snapshot().basic.id.String(), core->DriveName());
    BackgroundBackup(base, data_svc, spawn);
  });
}

void SnapshotsDeleteTask::Run() {
  ReportOutcome([&](const std::exception_ptr& err) { Call(callback, err, Copies(core->Snapshots())); }, [&] {
    base.logger.Debugf("start deleting snapshots of {}", core->DriveName());
    Logged(base, "failed to delete snapshots", [&] { core->DeleteSnapshots(force); });
    base.logger.Infof("snapshots of {} is deleted", core->DriveName());
    BackgroundBackup(base, data_svc, spawn);
  });
}

void SnapshotRestoreTask::Run() {
  // Copied up front, so the callback reports the snapshot as it was before the restore.
  const model::Snapshot snapshot = core->Snapshot();
  // Any other value skips the deletion, the final progress and the cleanup.
  const bool zfs = file_system_type == "ZFS";
  std::exception_ptr result;
  {
    // Built first and so destroyed last: a successful ZFS run ends with unregister, final
    // progress, cleanup, callback. It also fires when the registration is refused.
    Defer report([&] { Call(callback, result, {snapshot}); });
    try {
      const std::string drive_path = DrivePathOf(*core);
      // Registered before the newer snapshots go: a refusal deletes nothing.
      std::function<void()> unregister;
      if (op_center) {
        unregister = Registered("register op",
                                [&] { return op_center->RegisterRestoreFromSnapshot(drive_path, snapshot.basic.id); });
      }
      // Destroyed last first: release, then the final progress, then the cleanup.
      int deleted = 0;
      // Declared ahead of release to fix the destruction order, but left empty unless the file
      // system is ZFS.
      std::optional<Defer> cleanup;
      std::optional<Defer> final_progress;
      if (zfs) {
        cleanup.emplace([&] {
          // The cleanup also follows a failed restore.
          try {
            core->CleanupDriveSnapshots();
          } catch (const std::exception& e) {
            base.logger.Errorf("failed to cleanup drive snapshots at post restore: {}", e.what());
          }
          base.logger.Infof("drive snapshots cleanup at post restore for {} is completed", core->DriveName());
        });
        final_progress.emplace([&] {
          // Only a successful restore reports final progress; deleted is read when this runs, not
          // when it is set up.
          if (result) return;
          try {
            core->ReportDeleteRestoreFinalProgress(deleted);
          } catch (...) {
          }
        });
      }
      Defer release([&] {
        if (unregister) unregister();
      });
      // The outcome is known only after the steps below; the deferred steps
      // read it, so it is set before they run.
      try {
        if (zfs) {
          core::ProgressQueue progress;
          // The core puts the count while it is still deleting, so a second thread takes it and
          // the getter can show it during the deletion. A queue closed without a number gives 0.
          std::thread receiver([&] {
            auto n = progress.Take();
            total_del_cnt_.store(n.value_or(0));
          });
          try {
            deleted = core->DeleteMoreRecentSnapshots(progress);
          } catch (const std::exception& e) {
            // Closing comes before joining, or the receiver could wait forever for a number that
            // was never put.
            progress.Close();
            receiver.join();
            base.logger.Errorf("failed to delete more recent drive snapshots: {}", e.what());
            // Ends the task before RestoreSnapshot, as newer snapshots may still be there.
            throw;
          }
          progress.Close();
          receiver.join();
        }
        base.logger.Debugf("start restoring the {}", core->DriveName());
        try {
          core->RestoreSnapshot();
        } catch (const std::exception& e) {
          base.logger.Errorf("failed to restore drive: {}", e.what());
          throw;
        }
        base.logger.Infof("{} is restored", core->DriveName());
        if (recycle_mgr) {
          try {
            recycle_mgr->MigrateByPath(drive_path, kRecycleTriggerSnapshotRestore);
          } catch (const std::exception& e) {
            // The drive is already restored, so a failed migration does not fail the task.
            base.logger.Warnf("samba recycle migrate after restore ({}): {}", drive_path, e.what());
          }
        }
      } catch (...) {
        // Set here because the deferred steps run while the exception unwinds, before the outer
        // catch; otherwise final_progress would take the run for a success.
        result = std::current_exception();
        throw;
      }
    } catch (...) {
      // Needed for a failing drive path or registration, which the inner catch does not cover.
      result = std::current_exception();
    }
  }
  if (result) std::rethrow_exception(result);
}

void SnapshotsCleanupTask::Run() {
  base.logger.Debugf("start cleaning up leagacy snapshots for {} of storage pool {}", core->DriveType(),
                     core->StoragePoolID());
  // This kind has no callback, so the exception leaving Run is its only report of failure.
  Logged(base, fmt::format("failed to cleanup snapshots of storage pool {}", core->StoragePoolID()),
         [&] { core->CleanupSnapshots(); });
  base.logger.Infof("snapshot cleanup for {} of storage pool {} is completed", core->DriveType(),
                    core->StoragePoolID());
  BackgroundBackup(base, data_svc, spawn);
}

void SnapshotSettingUpsertTask::Run() {
  ReportOutcome([&](const std::exception_ptr& err) { Call(callback, err, Copies(core->Snapshots())); }, [&] {
    base.logger.Debugf("start upserting snapshot setting of {}", core->DriveName());
    auto undo = UndoList(base);
    Logged(base, "failed to upsert snapshot setting", [&] {
      Guarded(undo, [&] {
        // The schedule changes first because it has an undo; if the database step then fails, the
        // rollback puts the previous schedule back.
        undo.Append(core->UpsertSnapshotSchedule());
        core->UpsertDBSnapshotSettingWithRetention();
      });
    });
    base.logger.Infof("upsert snapshot setting of {} is completed", core->DriveName());
    BackgroundBackup(base, data_svc, spawn);
  });
}

void SnapshotSettingDeleteTask::Run() {
  base.logger.Debugf("start deleting snapshot setting of {}", core->DriveName());
  auto undo = UndoList(base);
  Logged(base, "failed to delete snapshot setting", [&] {
    Guarded(undo, [&] {
      // Same order as the upsert: the schedule is removed first and set again if the database step
      // fails.
      undo.Append(core->DeleteSnapshotSchedule());
      core->DeleteDBSnapshotSettingWithRetention();
    });
  });
  base.logger.Infof("delete snapshot setting of {} is completed", core->DriveName());
  BackgroundBackup(base, data_svc, spawn);
}

}  // namespace sundrel::snapshot::task

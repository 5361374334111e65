#pragma once

// Putting a drive back to one of its snapshots. Where the storage can only
// roll back to the newest snapshot, the newer ones are removed first, and
// clients follow the progress of that removal.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/model/drivepath/path.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/core/core.h"

namespace sundrel::snapshot::core {

// The client notices of a restore. `percent` is a share of the whole restore.
class RestoreNotifier {
 public:
  virtual ~RestoreNotifier() = default;
  // To every client: restores are disabled (true) or enabled again (false).
  virtual void RestoreTrigger(bool disabled) = 0;
  // To the drive's user; the drive is named by the storage profile id.
  virtual void PersonalProgress(const model::Uuid& user_id, const model::Uuid& storage_profile_id, int total,
                                int remaining, double percent) = 0;
  // To the administrators and the drive's members.
  virtual void SharedProgress(const model::Uuid& shared_drive_id, int total, int remaining, double percent) = 0;
  // The summary of removed and failed snapshots.
  virtual void PersonalDeletion(const model::Uuid& user_id, const model::Uuid& storage_profile_id, int succeeded,
                                int failed) = 0;
  virtual void SharedDeletion(const model::Uuid& shared_drive_id, int succeeded, int failed) = 0;
};

// Writes one log line per notice and sends nothing.
std::shared_ptr<RestoreNotifier> NewLoggingRestoreNotifier(vask::logger::Logger logger);

// One number handed from a removal to its reader. Put waits until the number
// is taken or the reader stops; Take gives none once the queue is closed
// without a number.
class ProgressQueue {
 public:
  void Put(int n);
  void Close();
  std::optional<int> Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> value_;
  bool closed_ = false;
  bool taken_ = false;
};

class SnapshotRestoreCore {
 public:
  virtual ~SnapshotRestoreCore() = default;
  // Removes every snapshot of the drive taken after the restored one,
  // locked or not: the rows and their removal targets in one transaction,
  // then each one's data at once. Puts their number into `progress` and
  // closes it on every path. Returns the number removed.
  virtual int DeleteMoreRecentSnapshots(ProgressQueue& progress) = 0;
  // Has the daemon restore the snapshot over the live drive, the replaced
  // drive deferred, while a shared lock on the snapshot's row holds off its
  // deletion.
  virtual void RestoreSnapshot() = 0;
  // The last progress (100) and restores enabled again.
  virtual void ReportDeleteRestoreFinalProgress(int removed) = 0;
  // Deletes the drive's rows whose snapshot folder is gone, as a rollback
  // to an older snapshot leaves them.
  virtual void CleanupDriveSnapshots() = 0;
  virtual std::string DriveName() const = 0;
  virtual std::string DrivePath() const = 0;
  virtual const model::Snapshot& Snapshot() const = 0;
};

// `helper` is the one of the snapshot to restore.
std::unique_ptr<SnapshotRestoreCore> NewPersonalDriveSnapshotRestoreCore(CoreDeps deps,
                                                                         model::PersonalDriveSnapshot row,
                                                                         model::drivepath::PathHelper helper,
                                                                         std::shared_ptr<RestoreNotifier> notifier);
std::unique_ptr<SnapshotRestoreCore> NewSharedDriveSnapshotRestoreCore(CoreDeps deps, model::SharedDriveSnapshot row,
                                                                       model::drivepath::PathHelper helper,
                                                                       std::shared_ptr<RestoreNotifier> notifier);

}  // namespace sundrel::snapshot::core

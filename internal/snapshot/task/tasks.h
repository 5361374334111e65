#pragma once

// The seven snapshot task kinds. Each fixes the order of its core's steps,
// what is undone when a step fails, which failures only get logged, and how
// the outcome is reported: through the completion callback, which is the
// only way the outcome of a background task reaches its submitter. After a
// success every kind but the restore refreshes the console backup's copy of
// the drive kind's snapshot records in the background.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/consolebackup/data_service.h"
#include "internal/model/schedule/snapshot.h"
#include "internal/snapshot/core/cleanup.h"
#include "internal/snapshot/core/delete.h"
#include "internal/snapshot/core/restore.h"
#include "internal/snapshot/core/setting.h"
#include "internal/snapshot/core/take.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "internal/snapshot/task/scheduler.h"

namespace sundrel::snapshot::task {

using interfaces::Callback;

// The drives busy with an encryption change or a snapshot operation. A
// registration throws when the drive is busy (or, for a restore, when the
// snapshot cannot be restored into the drive); it gives the function that
// releases the drive again.
class OpCenter {
 public:
  virtual ~OpCenter() = default;
  virtual std::function<void()> RegisterTakeDriveSnapshot(const std::string& drive_path,
                                                          const model::Uuid& snapshot_id) = 0;
  virtual std::function<void()> RegisterRestoreFromSnapshot(const std::string& drive_path,
                                                            const model::Uuid& snapshot_id) = 0;
};

// The SMB recycle bin of a drive follows its restored contents.
class RecycleMigrator {
 public:
  virtual ~RecycleMigrator() = default;
  virtual void MigrateByPath(const std::string& drive_path, std::string_view trigger) = 0;
};

// Starts the refresh of the console backup's snapshot records; an empty
// function starts a detached thread. Tests run it in place.
using BackupSpawner = std::function<void(std::function<void()>)>;

// Refreshes the console backup's copy of the drive kind's snapshot records
// in the background (nothing without a service or handle); a failure is
// only logged. The caller does not wait for it.
void BackgroundBackup(const Base& base, const std::shared_ptr<consolebackup::Service>& svc,
                      const BackupSpawner& spawn);

struct SnapshotTakeTask final : Task {
  Base base;
  client::Daemon* zdc = nullptr;  // carried for the cores; unused by the steps
  std::unique_ptr<core::SnapshotTakeCore> core;
  std::shared_ptr<OpCenter> op_center;
  Callback callback;
  std::shared_ptr<consolebackup::Service> data_svc;
  std::function<void()> start_hook;  // may be empty
  BackupSpawner spawn;

  void Run() override;
  TaskType Type() const override { return kSnapshotTakeTask; }
};

struct SnapshotDeleteTask final : Task {
  Base base;
  std::unique_ptr<core::SnapshotDeleteCore> core;
  Callback callback;
  bool prioritized = false;
  std::shared_ptr<consolebackup::Service> data_svc;
  BackupSpawner spawn;

  void Run() override;
  TaskType Type() const override { return kSnapshotDeleteTask; }
};

struct SnapshotsDeleteTask final : Task {
  Base base;
  std::unique_ptr<core::SnapshotsDeleteCore> core;
  bool force = false;
  Callback callback;
  std::shared_ptr<consolebackup::Service> data_svc;
  BackupSpawner spawn;

  void Run() override;
  TaskType Type() const override { return kSnapshotsDeleteTask; }
};

// On ZFS a drive can only roll back to its newest snapshot: the newer ones
// are deleted first. The drive is registered with the operation centre
// before anything is deleted, so a refused or failing registration deletes
// nothing.
struct SnapshotRestoreTask final : Task {
  Base base;
  std::unique_ptr<core::SnapshotRestoreCore> core;
  std::shared_ptr<RecycleMigrator> recycle_mgr;  // may be empty
  std::shared_ptr<OpCenter> op_center;
  Callback callback;
  std::string file_system_type;  // "ZFS" or "Btrfs"

  void Run() override;
  TaskType Type() const override { return kSnapshotRestoreTask; }
  // 0 until a restore on ZFS has learnt how many newer snapshots it deletes.
  int GetTotalDeleteSnapshotCount() const { return total_del_cnt_.load(); }

 private:
  std::atomic<int> total_del_cnt_{0};
};

struct SnapshotsCleanupTask final : Task {
  Base base;
  std::unique_ptr<core::SnapshotsCleanupCore> core;
  std::shared_ptr<consolebackup::Service> data_svc;
  BackupSpawner spawn;

  void Run() override;
  TaskType Type() const override { return kSnapshotsCleanupTask; }
};

struct SnapshotSettingUpsertTask final : Task {
  Base base;
  std::unique_ptr<core::SnapshotSettingUpsertCore> core;
  Callback callback;
  std::shared_ptr<consolebackup::Service> data_svc;
  BackupSpawner spawn;

  void Run() override;
  TaskType Type() const override { return kSnapshotSettingUpsertTask; }
};

struct SnapshotSettingDeleteTask final : Task {
  Base base;
  std::unique_ptr<core::SnapshotSettingDeleteCore> core;
  std::shared_ptr<consolebackup::Service> data_svc;
  BackupSpawner spawn;

  void Run() override;
  TaskType Type() const override { return kSnapshotSettingDeleteTask; }
};

// The trigger text of the recycle-bin migration after a restore.
inline constexpr std::string_view kRecycleTriggerSnapshotRestore = "SnapshotRestore";

}  // namespace sundrel::snapshot::task

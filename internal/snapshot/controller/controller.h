#pragma once

// The drive snapshot controllers: the one entry point of every operation on
// the snapshots of one drive. A controller is built per request from the
// drive's path helper and changes nothing by itself: each change becomes an
// operation core and a task handed to the task scheduler under the drive's
// key. Takes also keep the drive's run record and, with hard retention on,
// make room first when the drive or the console is at its limit.
//
//   auto ctl = NewPersonalDriveController(deps, user_id, helper, job);
//   ctl->TakeSnapshot(ctx, model::kTriggerManual, snapshot, {interfaces::WithCallback(done)});

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/consolebackup/data_service.h"
#include "internal/model/drivepath/path.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/core/core.h"
#include "internal/snapshot/core/restore.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "internal/snapshot/schedule/schedule_manager.h"
#include "internal/snapshot/task/scheduler.h"
#include "internal/snapshot/task/tasks.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::snapshot::controller {

// Snapshots in the whole console (totals plus queued deletions) from which
// every take first makes room.
inline constexpr std::int64_t kSystemSnapshotLimit = 4096;

// The remainder of a hard retention: un-pauses the drive and takes the
// snapshot that started it. Throws its failure.
using HardRetentionHook = std::function<void()>;

// The pending hard retentions by drive key, one map shared by every
// controller of both kinds; at most one per drive.
class HardRetentionHooks {
 public:
  // Stores the hook unless the key has one; gives the token of the stored
  // hook, none when the key was taken.
  std::optional<std::uint64_t> InsertIfAbsent(const std::string& key, HardRetentionHook hook);
  // Removes the key's hook only while it is the one of the token.
  bool RemoveIf(const std::string& key, std::uint64_t token);
  // Runs the key's hook, if any, and removes it whatever its result; the
  // hook's failure is rethrown. False when the key had none.
  bool RunAndRemove(const std::string& key);
  bool Has(const std::string& key) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 0;
  std::map<std::string, std::pair<std::uint64_t, HardRetentionHook>> m_;
};

// What every controller is built with; one set for the program, made by the
// snapshot manager.
struct Deps {
  std::shared_ptr<interfaces::OverviewManager> overview;  // the manager itself
  std::shared_ptr<vask::database::DB> db;
  client::Daemon* zdc = nullptr;  // outlives the controllers
  std::shared_ptr<task::Scheduler> scheduler;
  std::shared_ptr<schedule::ScheduleManager> schedules;
  // The console backup's services of the two drive kinds' snapshot records.
  std::shared_ptr<consolebackup::Service> personal_data_svc;
  std::shared_ptr<consolebackup::Service> shared_data_svc;
  std::shared_ptr<cleaner::ResourceCleaner> cleaner;
  std::shared_ptr<task::OpCenter> op_center;
  bool hard_retention = false;
  std::shared_ptr<HardRetentionHooks> hooks;
  // The names queued in the subvolume cleaner; throws when they cannot be read.
  std::function<std::vector<std::string>()> subvol_items;
  std::shared_ptr<core::RestoreNotifier> notifier;
  std::shared_ptr<task::RecycleMigrator> recycle;  // may be empty
  std::string file_system_type;                    // "ZFS" or "Btrfs"
  vask::logger::Logger logger;
  core::Limits limits;
  core::Spawner spawn;  // background work of cores and backups; empty: detached threads
  // The pools' service paths, which outlive the controllers; required.
  const zdpath::ServicePaths* service_paths = nullptr;
};

class PersonalDriveController : public interfaces::DriveController,
                                public interfaces::DriveSettingController,
                                public interfaces::DriveSummaryController {};

class SharedDriveController : public interfaces::DriveController, public interfaces::DriveSettingController {};

// `helper` is one of the drive (or of one of its snapshots); `job` is the
// drive's scheduled job, handed to the setting cores.
std::shared_ptr<PersonalDriveController> NewPersonalDriveController(Deps deps, const model::Uuid& user_id,
                                                                    model::drivepath::PathHelper helper,
                                                                    std::function<void()> job);
std::shared_ptr<SharedDriveController> NewSharedDriveController(Deps deps, const model::Uuid& shared_drive_id,
                                                                model::drivepath::PathHelper helper,
                                                                std::function<void()> job);

// The drive a restore is running on (globally exclusive restores only).
struct RestoreInfo {
  int delete_count = 0;  // newer snapshots that restore deletes
  model::Uuid owner;     // nil when none or when the key is no id
};
// Throws "get restore task: ..." when the scheduler has no answer (see
// IsAcceptableRestoreInfoError) and "invalid restore task" for a running
// task of another kind (then `owner` is still filled through `owner_out`).
RestoreInfo GetDeleteRestoreSnapshotInfo(task::Scheduler& scheduler, model::Uuid* owner_out = nullptr);
// "not found" and "global exclusive not enabled": no restore is running.
bool IsAcceptableRestoreInfoError(const std::exception& e);

struct DeletionCounts {
  std::map<model::Uuid, std::int64_t> personal;
  std::map<model::Uuid, std::int64_t> shared;
};
// The queued deferred deletions by drive; names of another form are skipped.
// "get subvol cleaner items: ..." when the items cannot be read.
DeletionCounts GetSnapshotDeletionCountMap(const std::function<std::vector<std::string>()>& items);

}  // namespace sundrel::snapshot::controller

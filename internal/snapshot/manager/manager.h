#pragma once

// The snapshot manager: the one object through which the program reaches
// drive snapshots. It owns the task scheduler, the schedules over the cron
// manager, the scheduled-job getters, the pending hard retentions and the
// restore mismatches; it hands out a controller per request and runs the
// housekeeping (resets of every schedule, the routine, pool recovery, the
// continuation of hard retention) and the overviews.
//
//   auto mgr = NewManager(deps, SettingsFromSection(section));
//   mgr->Reset();
//   auto ctl = mgr->DriveController(helper);

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/consolebackup/data_service.h"
#include "internal/eventcenter/center.h"
#include "internal/model/file_resource.h"
#include "internal/model/user.h"
#include "internal/snapshot/cleaner/cleaner.h"
#include "internal/snapshot/core/restore.h"
#include "internal/snapshot/interfaces/interfaces.h"
#include "internal/snapshot/schedule/jobs.h"
#include "internal/snapshot/task/tasks.h"
#include "vask/config/section.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"
#include "vask/observer/subject/subject.h"

namespace sundrel::cron {
class Manager;
}

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::snapshot::manager {

// Section "snapshot". The program carries no defaults: a missing key reads
// as zero (false for the flag). A zero run history disables pruning.
struct Settings {
  std::chrono::nanoseconds run_max_history{0};
  int schedule_overview_max_past = 0;
  int schedule_overview_max_future = 0;
  int schedule_overview_past = 0;
  int schedule_overview_future = 0;
  int schedule_busy_day_threshold = 0;
  bool hard_retention = false;
};
Settings SettingsFromSection(const vask::config::Section& section);

// The provision state of a provisioned pool.
inline constexpr int kProvisioned = 2;

// What the manager is built with. Empty functions are skipped where the
// text below says so.
struct Deps {
  std::shared_ptr<vask::database::DB> db;
  client::Daemon* zdc = nullptr;  // outlives the manager
  std::shared_ptr<consolebackup::Service> personal_data_svc;
  std::shared_ptr<consolebackup::Service> shared_data_svc;
  std::shared_ptr<cleaner::ResourceCleaner> cleaner;
  std::shared_ptr<task::OpCenter> op_center;
  std::shared_ptr<core::RestoreNotifier> notifier;
  std::shared_ptr<task::RecycleMigrator> recycle;  // may be empty
  std::shared_ptr<eventcenter::EventCenter> events;
  // The cron manager of the drive schedules; empty: one is made.
  std::shared_ptr<cron::Manager> cron;
  std::string file_system_type;  // "ZFS" or "Btrfs"
  vask::logger::Logger logger;   // "snapshotManager"
  // The pools' service paths, which outlive the manager; required.
  const zdpath::ServicePaths* service_paths = nullptr;

  // The console system: whether it is set up, and its time-zone name.
  std::function<bool()> is_setup;
  std::function<std::string()> timezone;
  // Whether the last console restore succeeded (true when there is no
  // restore record); throws when the record cannot be read.
  std::function<bool()> last_restore_succeeded;
  // The ids of every pool, and the provision state of one.
  std::function<std::vector<std::string>()> pool_ids;
  std::function<int(const std::string& pool_id)> provision_state;
  // The names queued in the subvolume cleaner.
  std::function<std::vector<std::string>()> subvol_items;
  // The full names of the directory's users by id.
  std::function<std::map<model::Uuid, model::UserFullName>()> user_full_names;

  // What scheduled runs report to.
  schedule::Reports reports;

  // The pause between the set-up checks of the pool-ready hook.
  std::chrono::milliseconds setup_retry_delay{3000};
  core::Spawner spawn;  // background work of cores and backups; empty: detached threads
};

class Manager : public interfaces::Manager {
 public:
  // A shared drive's status changed: "active" turns its schedule on,
  // "deactivated" off. Failures are logged.
  virtual void OnSharedDriveStatusChanged(const model::Uuid& shared_drive_id, const std::string& name,
                                          const std::string& status) = 0;
  // The task scheduler, for callers that must know who runs.
  virtual std::shared_ptr<task::Scheduler> Scheduler() = 0;
  virtual std::shared_ptr<core::ScheduleManager> ScheduleManager() = 0;
};

// Follows the shared drives' status changes on their change subject (one
// subscriber for the manager's life): only "update" events with a status
// change reach OnSharedDriveStatusChanged.
void OnSharedDriveChanged(const std::shared_ptr<Manager>& manager, vask::observer::subject::Observable& subject);

// Cannot fail; a zero run history is warned about once.
std::shared_ptr<Manager> NewManager(Deps deps, Settings settings);

}  // namespace sundrel::snapshot::manager

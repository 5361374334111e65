#pragma once

// Data scrubbing: when a pool is scrubbed, one run record per scrub with its
// outcome, the error list of damaged files of ZFS scrubs, system events and
// client notifications. The storage service does the scrubbing itself; the
// manager follows its scrub events and its pools (the start-up walk, pool
// events, recovery of runs after a restart, default schedules of new pools,
// a 10-minute wait for missing storage).
//
//   auto m = std::make_shared<Manager>(ManagerDeps{.db = db, .storage = svc, .scheduler = sched, ...});
//   m->Init();                               // logged by the caller on failure
//   m->StartScrub(ctx, "p1", "manual", user_id, admin_name);
//
// The refusals of the operations are the errors of errors.h (by code), the
// storage service's not-found error for an unknown pool, and the errors of
// the storage service and the database as they come. Event handlers,
// scheduled fires and timers log and go on.

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cron/clock.h"
#include "internal/datascrubbing/repository.h"
#include "internal/datascrubbing/scheduler.h"
#include "internal/model/file_resource.h"
#include "internal/storage/model.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace vask::database {
class DB;
}  // namespace vask::database
namespace vask::observer::subscriber {
class Closable;
}  // namespace vask::observer::subscriber
namespace sundrel::storage {
class Service;
}  // namespace sundrel::storage
namespace sundrel::cron {
class Scheduler;
}  // namespace sundrel::cron

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::datascrubbing {

// The client notifications of the manager (pushed to the drive
// administrators by the implementation).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void StatusChanged(int pool_number, const std::string& pool_id, const std::string& old_status,
                             const std::string& new_status) = 0;
  virtual void ScheduleSkipped(int pool_number, const std::string& pool_id) = 0;
};

// The firmware reads of the scrub results; each throws when its tool fails.
struct ScrubTools {
  // (discovered, uncorrectable) mismatch bytes of an LVM/Btrfs device.
  std::function<std::pair<std::int64_t, std::int64_t>(const std::string& device)> scrub_stat;
  // (repaired bytes, error count) of a ZFS pool's last scan.
  std::function<std::pair<std::int64_t, std::int64_t>(const std::string& pool_id)> zfs_scrub_stat;
  // (error count, absolute paths of the damaged files) of a ZFS pool.
  std::function<std::pair<std::int64_t, std::vector<std::string>>(const std::string& pool_id)> zfs_pool_errors;
  // The devices of the pool's raid5/raid6 data groups whose resync is frozen.
  std::function<std::vector<std::string>(const storage::Pool& pool)> frozen_devices;
};
// The reads through the storage package's firmware helpers.
ScrubTools FirmwareScrubTools();

// A damaged file as the error list shows it: the drive it lies in and its
// path below the drive folder.
struct ErrorFileDrive {
  bool shared = false;     // else a personal drive
  std::string name;        // the shared drive's folder, or the owner's user name
  bool snapshot = false;
  std::string rest;        // the path below the drive folder
};
// None for a path of no shared or personal drive.
using ParseErrorFileFn = std::function<std::optional<ErrorFileDrive>(std::string_view os_path)>;
// Over the drive paths of `paths`, which outlive the function.
ParseErrorFileFn DrivePathErrorFiles(const zdpath::ServicePaths& paths);

struct ManagerDeps {
  std::shared_ptr<vask::database::DB> db;
  vask::logger::Logger logger;  // topic "dataScrubbing"
  // Of the section "dataScrubbing"; an error list lies at
  // <service path>/<reports_dir>/<run id>/<error_list_filename>.
  std::string reports_dir;
  std::string error_list_filename;
  std::string fs_type;  // "ZFS" or "Btrfs"
  std::shared_ptr<storage::Service> storage;
  std::shared_ptr<Scheduler> scheduler;
  // Null: nothing is pushed.
  std::shared_ptr<Notifier> notifier;
  // The directory's users by account name; throws when they cannot be read.
  std::function<std::map<std::string, model::UserFullName>()> user_full_names;
  // Reports one system event message; null: nothing is reported.
  std::function<void(std::unique_ptr<google::protobuf::Message>)> report;
  // The pool's service path; throws for a pool id that is not one name.
  std::function<std::string(const std::string& pool_id)> service_path;
  ParseErrorFileFn parse_error_file;
  ScrubTools tools;
  // The wait for a pool whose storage is missing, and the clock it runs on
  // (the system clock when null).
  std::chrono::nanoseconds pending_recovery_delay = std::chrono::minutes(10);
  std::shared_ptr<cron::TimeWrapper> clock;
};

struct DataScrubbingInfo {
  std::string schedule_status;  // "idle", "inProgress", "paused"
  model::DataScrubbingSchedule schedule;
  bool schedule_enabled = false;
  std::optional<TaskRun> last_finished_run;
  std::optional<model::Time> next_run;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
};

struct ErrorListInfo {
  std::string abs_path;
  std::string reports_dir;  // the pool's reports folder, which abs_path lies below
  TaskRun run;
};

// The default schedule of a new pool on `today` (local time): every 6
// months on today's day of the month at 00:00, starting today.
model::DataScrubbingSchedule DefaultScrubSchedule(std::chrono::system_clock::time_point today);

class Manager {
 public:
  // Subscribes to the scrub progress and completion events at once.
  explicit Manager(ManagerDeps deps);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The start-up walk, the schedules of every pool, then the pool events.
  void Init();
  void OnTimezoneChanged();
  void ReapplySchedules();

  DataScrubbingInfo GetDataScrubbing(const vask::ctx::Context& ctx, const std::string& pool_id);
  DataScrubbingInfo UpdateSchedule(const vask::ctx::Context& ctx, const std::string& pool_id,
                                   const model::DataScrubbingSchedule& schedule);
  void StartScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& trigger,
                  const std::string& user_id, const std::string& admin_name);
  void PauseScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                  const std::string& admin_name);
  void ResumeScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                   const std::string& admin_name);
  void CancelScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                   const std::string& admin_name);
  // Throws "invalid run ID: ..." and "requested path \"...\" does not match
  // stored error list path"; none for a run without an error list.
  std::optional<ErrorListInfo> GetErrorListInfo(const std::string& pool_id, const std::string& run_id,
                                                const std::string& filename);

  // The scheduler's fire function.
  void OnScheduledFire(const std::string& pool_id);

 private:
  struct PoolRef {
    std::string name;  // "Storage Pool <n>", empty when unknown
    int number = 0;
  };
  PoolRef PoolNameAndNumber(const std::string& pool_id);
  std::optional<storage::Pool> FindPool(const std::string& pool_id, std::string* error);
  // The pool as the storage lists it; the storage's not-found error naming
  // the pool when it lists none of that id, and its own failure unchanged.
  storage::Pool RequirePool(const std::string& pool_id);
  // "idle" with the error text when the view cannot be read. Right after an
  // action the status it changed to, until the pool's own status moves on.
  std::string DeriveRuntimeStatus(const std::string& pool_id, bool has_active_run, std::string* error);
  // The storage carries out a scrub action in a task of its own, so the pool
  // reads as before for a while: the action's status stands meanwhile.
  void ExpectStatus(const std::string& pool_id, std::string_view pool_status_before, std::string_view status);
  void ForgetExpectedStatus(const std::string& pool_id);
  void NotifyStatusChanged(const std::string& pool_id, std::string_view old_status, std::string_view new_status,
                           std::optional<int> number = std::nullopt);
  void NotifyScheduleSkipped(const std::string& pool_id);
  void ReportEvent(std::unique_ptr<google::protobuf::Message> m);
  // Pause or resume: the run must be active and the scrub in `from`.
  void SwitchScrub(const vask::ctx::Context& ctx, const std::string& pool_id, std::string_view from,
                   std::string_view to, std::string_view verb, const std::string& user_id,
                   const std::string& admin_name);
  void ReportAdminEvent(std::string_view verb, const std::string& pool_id, const std::string& user_id,
                        const std::string& admin_name);
  void FinalizeRun(TaskRun& run, std::string_view result, std::optional<Report> report);
  std::pair<std::string, Report> CollectScrubStats(const std::vector<std::string>& devices);
  std::pair<std::string, Report> CollectZFSScrubStats(const std::string& pool_id, int pool_number,
                                                      const std::string& run_id);
  std::int64_t WriteErrorList(const std::string& pool_id, int pool_number, const std::string& run_id, Report& report);
  std::vector<std::string> BuildErrorFileDisplayPaths(const std::vector<std::string>& files,
                                                      const std::map<std::string, model::UserFullName>& names);
  std::string ReportsDir(const std::string& pool_id);
  void OnScrubProgress(const std::any& value);
  void OnScrubCompleted(const std::any& value);

  // Pool tracking.
  std::vector<std::string> StartupWalk(const std::vector<storage::Pool>& pools);
  void RecoverPool(const storage::Pool& pool);
  bool PoolHasPausedScrub(const storage::Pool& pool);
  void SubscribeToPoolEvents();
  void OnPoolEvent(const std::any& value);
  void OnPoolDiscovered(const std::string& pool_id);
  void OnPoolAdded(const std::string& pool_id);
  void OnPoolRemoved(const std::string& pool_id);
  void OnPoolStatusDisruptive(const std::string& pool_id, const std::string& status);
  void OnPoolStorageNotFound(const std::string& pool_id);
  void StartPendingRecoveryTimer(const std::string& pool_id);
  // True when the pool had a pending-recovery timer, now stopped.
  bool CancelPendingRecovery(const std::string& pool_id);
  void ForceRecoverPool(const std::string& pool_id);
  bool MarkInitialized(const std::string& pool_id);

  ManagerDeps deps_;
  Repository repo_;
  std::shared_mutex progress_mu_;
  std::map<std::string, std::map<std::string, std::int64_t>> progress_cache_;
  struct ExpectedStatus {
    std::string status;              // the runtime status the action changed to
    std::string pool_status_before;  // the pool's status when it was taken
    cron::Time until;
  };
  std::mutex expected_mu_;
  std::map<std::string, ExpectedStatus> expected_;
  std::mutex init_mu_;
  std::set<std::string> initialized_pools_;
  std::mutex pending_recovery_mu_;
  std::map<std::string, std::uint64_t> pending_recovery_timers_;
  std::vector<std::shared_ptr<vask::observer::subscriber::Closable>> subscriptions_;
  // Last: its timers stop before the rest of the manager goes.
  std::unique_ptr<cron::Scheduler> timers_;
};

}  // namespace sundrel::datascrubbing

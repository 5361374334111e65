#pragma once

// The one scheduler of state-changing snapshot operations. Each operation
// is a task; its kind picks the executor: takes, restores and setting
// upserts run under exclusive pools (one task of the kind per drive at a
// time, and for a globally exclusive pool one in the whole console), every
// other kind runs on a plain executor without exclusion. A second task for
// a busy key is refused at once with "concurrent snapshot operation";
// nothing waits and nothing is queued.
//
//   auto scheduler = NewTaskScheduler(DefaultSchedulerConfig());
//   scheduler->Execute(PersonalDriveTaskOwner(user_id), std::make_shared<SnapshotTakeTask>(...));

#include <chrono>
#include <memory>
#include <string>

#include "internal/model/uuid/uuid.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::snapshot::task {

// The value alone selects the executor; 6 is unused.
using TaskType = int;
inline constexpr TaskType kSnapshotTakeTask = 0;
inline constexpr TaskType kSnapshotSettingUpsertTask = 1;
inline constexpr TaskType kSnapshotDeleteTask = 2;
inline constexpr TaskType kSnapshotsDeleteTask = 3;
inline constexpr TaskType kSnapshotRestoreTask = 4;
inline constexpr TaskType kSnapshotsCleanupTask = 5;
inline constexpr TaskType kSnapshotSettingDeleteTask = 7;

class Task {
 public:
  virtual ~Task() = default;
  // Throws the task's error.
  virtual void Run() = 0;
  virtual TaskType Type() const = 0;
};

// What every task kind carries first.
struct Base {
  std::shared_ptr<vask::database::Executor> db;  // the program's handle, for the background backup of snapshot records
  vask::logger::Logger logger;
};

struct RunConfig {
  bool async_run = false;         // each task in a thread of its own; Execute returns once it started
  bool global_exclusive = false;  // one task in the whole pool, whatever its key
};

struct SchedulerConfig {
  RunConfig snapshot_take;
  RunConfig snapshot_restore;
  RunConfig snapshot_setting_upsert;
};

// Takes in the background; restores and setting changes in the caller's thread.
SchedulerConfig DefaultSchedulerConfig();
// As the default, but restores in the background and one in the console.
SchedulerConfig ZFSSchedulerConfig();
// The ZFS configuration for "ZFS", the default one otherwise.
SchedulerConfig SchedulerConfigFor(const std::string& file_system_type);

struct OwnerTask {
  std::string key;
  std::shared_ptr<Task> task;  // null: registered, but its task not set yet or ended
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs the task under the key. A task run in the caller's thread throws
  // its own error; one started in the background throws nothing. A busy
  // key throws "concurrent snapshot operation" and the task does not run.
  virtual void Execute(const std::string& key, std::shared_ptr<Task> task) = 0;
  // The task running in a globally exclusive pool. Throws "global exclusive
  // not enabled" for a pool without global exclusion (and for a kind that
  // has no pool), and "owner: not found" (code not found) when nothing runs.
  virtual OwnerTask GetGlobalExclusiveOwnerTask(TaskType type) = 0;
  virtual const SchedulerConfig& Config() const = 0;
  // Waits, at most `limit`, until every task started in the background has
  // ended, its completion callback and its key's release included; whether
  // none runs any more. Tasks started meanwhile are waited for too. The
  // program's teardown calls it before the objects the callbacks reach go.
  // The scheduler's destructor waits for them without a limit (so its last
  // holder must not be one of its tasks).
  virtual bool Wait(std::chrono::milliseconds limit) = 0;
};

std::shared_ptr<Scheduler> NewTaskScheduler(const SchedulerConfig& config);

// Text of the error of a pool without global exclusion.
inline constexpr std::string_view kGlobalExclusiveNotEnabled = "global exclusive not enabled";
inline constexpr std::string_view kCodeGlobalExclusiveNotEnabled = "snapshot.global_exclusive_not_enabled";

// Keys: a drive's tasks run under its id in canonical text form (the owner's
// user id for a personal drive, the shared drive's id for a shared drive).
std::string PersonalDriveTaskOwner(const model::Uuid& user_id);
std::string SharedDriveTaskOwner(const model::Uuid& shared_drive_id);
// The key of the pool cleanup (a plain task; plain executors ignore keys).
inline constexpr std::string_view kManagerTaskOwner = "manager";
// The drive id of a key; the nil id for a key that is no id.
model::Uuid GetUserOrSharedDriveOwnerID(const std::string& key);

}  // namespace sundrel::snapshot::task

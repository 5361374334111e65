#pragma once

// Task encryption of the Microsoft 365 backup: the outcome latches of
// migrations and batches, the API view of a migration, and the service-wide
// migration slot with the pool-wide decryption waiters.
//
// At most one migration (the rewriting of a task's sealed packs into the
// other form) runs in the whole service. A task takes the slot before its
// migration starts and gives it back when the migration ends in any way:
// completed, failed, or cut short because the task was closed.
//
//   MigrationLocker locker(logger);
//   locker.AcquireMigrationSlotBlocking(task_id, stop);   // waits its turn
//   ...
//   locker.ReleaseMigrationSlot(task_id);

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/protect/m365backup/service/errors.h"
#include "internal/protect/repository/v2/migration.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::protect::m365backup::service {

inline constexpr std::string_view kTargetEncrypt = "encrypt";
inline constexpr std::string_view kTargetDecrypt = "decrypt";
inline std::string TargetState(bool encrypt) { return std::string(encrypt ? kTargetEncrypt : kTargetDecrypt); }

vask::errors::Error MigrationError(std::string_view code);
// The error itself when it is the project's, else one of kind internal
// with its text.
vask::errors::Error AsError(const std::exception& e);

// A value set once and read by every waiter; later sets are dropped.
template <typename T>
class Latch {
 public:
  // False when a value was already set.
  bool Set(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }
  bool IsSet() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }
  T Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  // None when `stop` was requested first.
  std::optional<T> Wait(std::stop_token stop) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return value_.has_value(); });
    return value_;
  }
  std::optional<T> WaitFor(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return value_.has_value(); });
    return value_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  std::optional<T> value_;
};

// The outcome of one migration: none when it completed, else why not.
using MigrationOutcome = std::optional<vask::errors::Error>;
using MigrationDone = Latch<MigrationOutcome>;

// The API view of a task's persisted migration.
struct MigrationStateResponse {
  std::string status;
  double progress = 0;
  std::string target_state;
  std::optional<std::int64_t> eta;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> last_error;
};

// Progress 1 for a run without packs; the estimate only while in progress.
MigrationStateResponse ToMigrationStateResponse(const repository::v2::MigrationState& s);

// One task of a batch; the pool is named only by a pool-wide decryption.
struct TaskBatchInfo {
  std::string task_id;
  std::string task_name;
  std::string storage_pool_id;
};
struct TaskMigrationResult {
  std::string task_id;
  std::string task_name;
  std::string target_state;
  MigrationOutcome error;
};
// In the order the outcomes arrived.
struct TaskBatchResult {
  std::vector<TaskMigrationResult> succeeded;
  std::vector<TaskMigrationResult> failed;
};
// `started` is set once every task of the batch has started its migration
// or failed to; `result` once every migration has ended.
struct BatchQueues {
  std::shared_ptr<Latch<bool>> started;
  std::shared_ptr<Latch<TaskBatchResult>> result;
};

// The migration slot and the per-pool decryption bookkeeping; in memory
// only.
class MigrationLocker {
 public:
  explicit MigrationLocker(vask::logger::Logger logger) : logger_(std::move(logger)) {}

  // Takes the slot for the task, waiting while another task holds it; the
  // holder asking again keeps it. "migration cancelled" when `stop` fires.
  void AcquireMigrationSlotBlocking(const std::string& task_id, std::stop_token stop);
  // Gives the slot back when the task holds it.
  void ReleaseMigrationSlot(const std::string& task_id);
  std::string CurrentTaskID();

  void StartDecryption(const std::string& task_id, const std::string& pool_id);
  // Records the end of the task's decryption; the last one of a waited
  // pool wakes the waiter with `outcome` (none: every decryption ended).
  // True when nobody waits for the pool and no task of it is recorded, so
  // that the pool's key may be offered for deletion.
  bool CompleteDecryption(const std::string& task_id, const std::string& pool_id);
  // Ends the pool's wait at once with the error (the password stays).
  void AbortDecryption(const std::string& task_id, const std::string& pool_id, const vask::errors::Error& why);
  // The pool's waiter, or null when none of its tasks is recorded.
  std::shared_ptr<MigrationDone> WaitForDecryption(const std::string& pool_id);
  // Ends the pool's wait with "decryption wait aborted" and forgets its tasks.
  void CancelDecryptionWait(const std::string& pool_id);

 private:
  void EndWait(const std::string& pool_id, MigrationOutcome outcome);

  std::mutex mu_;
  std::condition_variable_any slot_cv_;
  vask::logger::Logger logger_;
  bool taken_ = false;
  std::string current_task_id_;
  std::map<std::string, std::set<std::string>> decrypting_tasks_;
  std::map<std::string, std::shared_ptr<MigrationDone>> decryption_waiters_;
  // Why a pool's decryption ended early before anyone waited for it.
  std::map<std::string, vask::errors::Error> aborted_;
};

// Background routines stopped together: Stop requests every routine's stop
// and waits for them, and Token is stopped from then on.
using BackgroundWorkers = vask::workers::TaskGroup;

}  // namespace sundrel::protect::m365backup::service

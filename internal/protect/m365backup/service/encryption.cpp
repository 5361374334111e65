// Task encryption at the level of the service: the migration slot, batches
// of migrations, the handlers of every migration's end, the pool encryption
// manager's operations (decrypt a pool before its password goes, pending
// encrypted data, resume after an unlock), and the reconciliation of each
// task's flag with what its repository holds.

#include <fmt/format.h>

#include "internal/protect/m365backup/service/service.h"
#include "internal/protect/repository/v2/index/errors.h"
#include "vask/database/db.h"
#include "vask/database/errors.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {
namespace {

using vask::errors::Error;
using vask::errors::Kind;
namespace repo = repository::v2;

// Sorts the codes by what the caller can do: a conflict with a newer request, or a service that is
// not ready. Any code not named here counts as a cancellation, so a new code of another nature
// needs its own line.
Kind KindOfCode(std::string_view code) {
  if (code == kErrMigrationReversed) return Kind::kConflict;
  if (code == kErrRepositoryNotInitialized || code == kErrNoStorageEncryptionManager) return Kind::kUnavailable;
  return Kind::kCanceled;
}

}  // namespace

// The code serves as message and as code, so the log shows it and a caller can test for it with
// Has, as the batch does for a reversed migration.
Error MigrationError(std::string_view code) { return Error(KindOfCode(code), std::string(code), std::string(code)); }

Error AsError(const std::exception& e) {
  // An Error keeps its kind and code. Any other exception keeps only its text and becomes
  // internal.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(Kind::kInternal, e.what());
}

// ---- the slot and the pool-wide decryption waits ----

void MigrationLocker::AcquireMigrationSlotBlocking(const std::string& task_id, std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The slot is not counted: a task that holds it passes again, and one release frees it. So a
  // migration from plain to encrypted can be turned round without waiting for its own slot to come
  // free.
  if (taken_ && current_task_id_ == task_id) {
    logger_.Debugf("task {} already holds migration slot (reversal)", task_id);
    return;
  }
  // The wait returns false only if the stop came while the slot was still taken. A slot that is
  // free is granted even when the stop has already been requested.
  if (!slot_cv_.wait(lock, stop, [&] { return !taken_; })) throw MigrationError(kErrMigrationCancelled);
  taken_ = true;
  current_task_id_ = task_id;
  logger_.Infof("task {} acquired migration slot", task_id);
}

void MigrationLocker::ReleaseMigrationSlot(const std::string& task_id) {
  {
    std::lock_guard lock(mu_);
    // Only the holder can free the slot. If task a holds it and b releases, the slot stays with a
    // and a warning is logged.
    if (!taken_ || current_task_id_ != task_id) {
      logger_.Warnf("task {} tried to release slot but current is {}", task_id, current_task_id_);
      return;
    }
    taken_ = false;
    current_task_id_.clear();
    // Said under the lock, so that the log never shows the next task's
    // acquisition before this release.
    logger_.Infof("task {} released migration slot", task_id);
  }
  // Every waiter is woken and tests again under the lock. One of them takes the slot and the
  // others go back to sleep.
  slot_cv_.notify_all();
}

std::string MigrationLocker::CurrentTaskID() {
  std::lock_guard lock(mu_);
  // Returned by value, so the caller holds a copy that later changes of the holder do not affect.
  return current_task_id_;
}

void MigrationLocker::StartDecryption(const std::string& task_id, const std::string& pool_id) {
  std::lock_guard lock(mu_);
  auto& set = decrypting_tasks_[pool_id];
  // A new pool-wide decryption forgets how an earlier, unwaited one ended.
  if (set.empty() && !decryption_waiters_.count(pool_id)) aborted_.erase(pool_id);
  // A set, so a task registered twice counts once and one CompleteDecryption is enough to remove
  // it.
  set.insert(task_id);
  logger_.Debugf("pool {}: task {} started decrypting (count={})", pool_id, task_id, set.size());
}

void MigrationLocker::EndWait(const std::string& pool_id, MigrationOutcome outcome) {
  // The caller must hold mu_. Without a waiter nothing happens. The entry is erased after the
  // outcome is set, but those who took the shared pointer still receive it, and the next wait of
  // the pool starts with a fresh one.
  auto it = decryption_waiters_.find(pool_id);
  if (it == decryption_waiters_.end()) return;
  it->second->Set(std::move(outcome));
  decryption_waiters_.erase(it);
}

// True only if no task of the pool is left and nobody was waiting, in which case the caller may
// offer the key's deletion. Example with a and b registered: a gives false; b gives true without a
// waiter, but with one it ends the wait and gives false, leaving the next step to whoever waited.
// A pool with no registered task and no waiter also gives true.
bool MigrationLocker::CompleteDecryption(const std::string& task_id, const std::string& pool_id) {
  std::lock_guard lock(mu_);
  // Read before EndWait erases the waiter. Read afterwards, it would be false and the result would
  // wrongly offer the key as well.
  const bool had_waiter = decryption_waiters_.count(pool_id) > 0;
  auto it = decrypting_tasks_.find(pool_id);
  if (it != decrypting_tasks_.end()) {
    it->second.erase(task_id);
    logger_.Debugf("pool {}: task {} completed decrypting (count={})", pool_id, task_id, it->second.size());
    if (it->second.empty()) {
      if (had_waiter) {
        logger_.Infof("pool {}: all M365 decryption migrations completed", pool_id);
        EndWait(pool_id, std::nullopt);
      }
      decrypting_tasks_.erase(it);
    }
  }
  // Looked up again, because the iterator above is no longer valid once its entry has been erased.
  auto now = decrypting_tasks_.find(pool_id);
  return !had_waiter && (now == decrypting_tasks_.end() || now->second.empty());
}

void MigrationLocker::AbortDecryption(const std::string& task_id, const std::string& pool_id, const Error& why) {
  std::lock_guard lock(mu_);
  auto it = decrypting_tasks_.find(pool_id);
  // A task that was not registered changes nothing. This also covers a second abort in the same
  // pool, since the first one drops the whole set.
  if (it == decrypting_tasks_.end() || !it->second.count(task_id)) return;
  logger_.Warnf("pool {}: decryption of task {} ended early: {}", pool_id, task_id, why.what());
  // One early end decides for the whole pool. With a waiter the reason is delivered now; otherwise
  // it is kept in aborted_ for the next WaitForDecryption.
  if (decryption_waiters_.count(pool_id)) {
    EndWait(pool_id, why);
  } else {
    aborted_.insert_or_assign(pool_id, why);
  }
  decrypting_tasks_.erase(it);
}

std::shared_ptr<MigrationDone> MigrationLocker::WaitForDecryption(const std::string& pool_id) {
  std::lock_guard lock(mu_);
  // Looked at before the set, because AbortDecryption has removed the set: in the other order an
  // aborted decryption would look like a pool with nothing to wait for. The stored reason is
  // handed out once and then forgotten.
  if (auto a = aborted_.find(pool_id); a != aborted_.end()) {
    auto done = std::make_shared<MigrationDone>();
    done->Set(a->second);
    aborted_.erase(a);
    return done;
  }
  auto it = decrypting_tasks_.find(pool_id);
  // Null means that nothing of the pool is being decrypted, so callers must test the pointer
  // before they wait on it.
  if (it == decrypting_tasks_.end() || it->second.empty()) return nullptr;
  // The index creates an empty pointer on first use, which is then filled. Later callers for the
  // same pool share that object and see the same outcome.
  auto& waiter = decryption_waiters_[pool_id];
  if (!waiter) waiter = std::make_shared<MigrationDone>();
  return waiter;
}

void MigrationLocker::CancelDecryptionWait(const std::string& pool_id) {
  std::lock_guard lock(mu_);
  if (decryption_waiters_.count(pool_id)) {
    logger_.Infof("pool {}: cancelling decryption wait (encryption re-enabled)", pool_id);
    EndWait(pool_id, MigrationError(kErrDecryptionWaitAborted));
  }
  // The set and any stored abort go too, even without a waiter, so that the next decryption of the
  // pool starts from nothing.
  decrypting_tasks_.erase(pool_id);
  aborted_.erase(pool_id);
}

// ---- the service ----

void Service::AcquireMigrationSlot(const vask::ctx::Context& ctx, const std::string&, const std::string& task_id) {
  // The first string parameter is ignored: there is one slot for the tasks of all pools. The
  // context's stop ends the wait for it.
  migration_locker_.AcquireMigrationSlotBlocking(task_id, ctx.StopToken());
}

void Service::ReleaseMigrationSlot(const std::string&, const std::string& task_id) {
  migration_locker_.ReleaseMigrationSlot(task_id);
}

// Connects the task manager's reports to the service. A migration that gets going ends in one of
// three ways, complete, failed or interrupted, and each handler gives the slot back; without that
// the next task would wait on. The handlers capture this, so the manager must not call them after
// the service is gone.
void Service::InstallEncryptionMigrationHandlers() {
  manager_->SetOnEncryptionMigrationComplete(
      [this](const std::string& task_id, const std::string& pool_id, const std::string& target) {
        OnEncryptionMigrationComplete(task_id, pool_id, target);
      });
  manager_->SetOnEncryptionMigrationProgress([this](const std::string& task_id, const std::string& status,
                                                    const std::string& target, std::int64_t left, double fraction) {
    logger_.Debugf("encryption migration progress for task {}: progress={:.2f}, status={}, target_state={}", task_id,
                   fraction, status, target);
    if (on_progress_) on_progress_(task_id, status, target, left, fraction);
  });
  manager_->SetOnEncryptionMigrationFailed([this](const std::string& task_id, const std::string& pool_id,
                                                  const std::string& target, const std::string& error) {
    OnEncryptionMigrationFailed(task_id, pool_id, target, error);
  });
  manager_->SetOnEncryptionMigrationInterrupted(
      [this](const std::string& task_id, const std::string& pool_id, const std::string& target) {
        OnEncryptionMigrationInterrupted(task_id, pool_id, target);
      });
}

void Service::OnEncryptionMigrationComplete(const std::string& task_id, const std::string& pool_id,
                                            const std::string& target) {
  logger_.Infof("encryption migration completed for task {} (pool {}): target_state={}", task_id, pool_id, target);
  if (on_completed_) on_completed_(task_id, pool_id, target);
  // The order of the conditions counts: CompleteDecryption must run for its bookkeeping even when
  // there is no storage encryption manager. The key is offered for deletion only when it reports
  // that the pool has no decryption left and nobody waits.
  if (target == kTargetDecrypt && migration_locker_.CompleteDecryption(task_id, pool_id) && storage_enc_mgr_) {
    storage_enc_mgr_->TryDeleteEncryptionKey(pool_id);
  }
  // Comes last, so the next task cannot take the slot while the key's deletion is still being
  // tried.
  migration_locker_.ReleaseMigrationSlot(task_id);
}

void Service::OnEncryptionMigrationFailed(const std::string& task_id, const std::string& pool_id,
                                          const std::string& target, const std::string& error) {
  logger_.Warnf("encryption migration failed for task {} (pool {}): target_state={}, error={}", task_id, pool_id,
                target, error);
  if (on_failed_) on_failed_(task_id, pool_id, target, error);
  // No key deletion is offered after a failed decryption.
  if (target == kTargetDecrypt) migration_locker_.CompleteDecryption(task_id, pool_id);
  migration_locker_.ReleaseMigrationSlot(task_id);
}

void Service::OnEncryptionMigrationInterrupted(const std::string& task_id, const std::string& pool_id,
                                               const std::string& target) {
  // The worker stopped without calling an end callback: the slot must not
  // stay with a closed task, and a pool password waiting for this
  // decryption stays.
  logger_.Warnf("encryption migration interrupted for task {} (pool {}): target_state={}", task_id, pool_id, target);
  if (target == kTargetDecrypt) {
    // The abort hands the waiter an error. CompleteDecryption would instead remove the task as
    // finished and could end the wait without one.
    migration_locker_.AbortDecryption(task_id, pool_id, MigrationError(kErrMigrationInterrupted));
  }
  migration_locker_.ReleaseMigrationSlot(task_id);
}

// Takes the slot and starts the migration, but does not wait for its end: after a successful
// return the slot stays held until one of the end handlers releases it. The stop token only ends
// the wait for the slot.
std::shared_ptr<MigrationDone> Service::TriggerEncryptionMigration(const std::string& task_id, bool encrypt,
                                                                   std::stop_token stop) {
  // The slot compares ids as text, so the same canonical form has to be used to take it and to
  // release it.
  const std::string id = CanonicalTaskID(task_id);
  try {
    // Opened before the wait, so a task that cannot be opened fails at once instead of after a
    // long queue.
    manager_->OpenTask(id);
  } catch (const std::exception& e) {
    throw Error("open task", e);
  }
  try {
    migration_locker_.AcquireMigrationSlotBlocking(id, stop);
  } catch (const std::exception& e) {
    throw Error("acquire migration slot", e);
  }
  std::shared_ptr<MigrationDone> done;
  try {
    // The wait may have been long: the runtime of now (a task closed
    // meanwhile is opened again).
    std::shared_ptr<Task> task;
    try {
      task = manager_->OpenTask(id);
    } catch (const std::exception& e) {
      throw Error("open task", e);
    }
    try {
      done = task->StartEncryptionMigration(encrypt);
    } catch (const std::exception& e) {
      throw Error("start encryption migration", e);
    }
  } catch (const std::exception&) {
    // No migration has started, so no end handler will come for it, and the slot must be given
    // back here.
    migration_locker_.ReleaseMigrationSlot(id);
    throw;
  }
  logger_.Infof("encryption migration started for task {}: target_encrypted={}", id, encrypt);
  return done;
}

// Gives back two latches at once: started opens when each task has started or failed to start,
// result when each has ended. Different tasks share the single slot, so they run one after
// another: with three of them, started opens only when the third gets the slot, after the first
// two have released it.
BatchQueues Service::EncryptTasksBatch(const std::vector<TaskBatchInfo>& tasks, bool encrypt) {
  BatchQueues q{std::make_shared<Latch<bool>>(), std::make_shared<Latch<TaskBatchResult>>()};
  // Without tasks there is no worker to open the latches, and a caller waiting on them would hang.
  if (tasks.empty()) {
    q.started->Set(true);
    q.result->Set({});
    return q;
  }
  struct Batch {
    std::mutex mu;
    std::size_t to_start;
    std::size_t to_finish;
    TaskBatchResult result;
    BatchQueues q;
  };
  // Shared with the workers, which go on after this function has returned.
  auto batch = std::make_shared<Batch>();
  // Both counts are complete before the first worker starts. Counting up along the way would let a
  // quick worker reach zero while others are still to come.
  batch->to_start = batch->to_finish = tasks.size();
  batch->q = q;
  const std::string target = TargetState(encrypt);
  for (const TaskBatchInfo& info : tasks) {
    // The worker gets its own copy of info, since the caller's vector may be gone by the time it
    // runs.
    encryption_workers_.Start([this, batch, info, encrypt, target](std::stop_token stop) {
      auto started = [&] {
        std::lock_guard lock(batch->mu);
        if (--batch->to_start == 0) batch->q.started->Set(true);
      };
      auto finish = [&](std::optional<MigrationOutcome> outcome) {
        std::lock_guard lock(batch->mu);
        // Without an outcome the task is counted as finished but appears in neither list.
        if (outcome) {
          TaskMigrationResult r{info.task_id, info.task_name, target, *outcome};
          (r.error ? batch->result.failed : batch->result.succeeded).push_back(std::move(r));
        }
        if (--batch->to_finish == 0) batch->q.result->Set(batch->result);
      };
      std::shared_ptr<MigrationDone> done;
      try {
        done = TriggerEncryptionMigration(info.task_id, encrypt, stop);
      } catch (const std::exception& e) {
        if (!encrypt && !info.storage_pool_id.empty()) {
          // DisableEncryptionForPool registered this task before the batch began. As no migration
          // runs, no end handler will remove it, and the pool's waiter would wait for it without
          // end.
          migration_locker_.CompleteDecryption(info.task_id, info.storage_pool_id);
        }
        // A failed start counts as started too, otherwise the latch would stay shut for the whole
        // batch.
        started();
        finish(MigrationOutcome(AsError(e)));
        return;
      }
      started();
      std::optional<MigrationOutcome> got = done->Wait(stop);
      // Wait gives nothing when the workers are stopped before the migration ends, and this is
      // reported as interrupted.
      MigrationOutcome outcome = got ? *got : MigrationOutcome(MigrationError(kErrMigrationInterrupted));
      // A newer migration of the same task replaced this one: its own
      // batch reports it.
      if (outcome && outcome->Has(kErrMigrationReversed)) {
        // Still counted: a batch of two with one reversed opens its result latch with a single
        // entry.
        finish(std::nullopt);
        return;
      }
      finish(std::move(outcome));
    });
  }
  return q;
}

void Service::StartUpdateMigration(const model::M365BackupTask& task, UpdateTaskResult& result) {
  // Encrypting again contradicts a pool-wide decryption somebody may be waiting for, so that wait
  // is ended before the migration starts.
  if (task.encryption_enabled) migration_locker_.CancelDecryptionWait(task.storage_pool_id);
  try {
    BatchQueues q = EncryptTasksBatch({{task.id, task.name, ""}}, task.encryption_enabled);
    // Blocks until the migration has started or failed to start, or until the workers are told to
    // stop. A failed start does not throw here; it arrives through the result latch.
    q.started->Wait(encryption_workers_.Token());
    result.migration_result = q.result;
  } catch (const std::exception& e) {
    logger_.Errorf("failed to start encryption migration for task {}: {}", task.id, e.what());
  }
}

void Service::SaveEncryptionFlag(const std::string& task_id, bool enabled) {
  // Only the flag: the cloud copy's and the scheduler's columns are written
  // by their workers meanwhile.
  const std::int64_t n = store_.GetDB()->Exec(
      "UPDATE m365_backup_tasks SET encryption_enabled = $2, updated_at = now() WHERE id = $1::uuid",
      {task_id, enabled});
  // PostgreSQL counts matched rows, so writing the value a row already has still gives 1. Zero
  // means that the task does not exist.
  if (n == 0) throw vask::database::RecordNotFound();
}

void Service::SyncTaskConfigToVolume(const model::M365BackupTask& task) {
  try {
    // Through the task manager, so that a copy refused by the volume's
    // unmount lock is written once the lock ends.
    manager_->StoreTaskConfig(store_.GetTask(task.id), resolve_pool_path_(task.storage_pool_id));
  } catch (const std::exception& e) {
    logger_.Warnf("failed to sync task {} config to volume db: {}", task.id, e.what());
  }
}

// Also fills existing with the stored row, which the caller goes on to use. Throws if the value
// would change while the pool is locked; repeating the current value passes even then.
bool Service::CheckEncryptionChange(const model::M365BackupTask& task, model::M365BackupTask& existing) {
  try {
    existing = store_.GetTask(task.id);
  } catch (const std::exception& e) {
    throw Error("get existing task", e);
  }
  const bool changed = existing.encryption_enabled != task.encryption_enabled;
  // Uses the pool of the stored row, not the one the caller sent.
  if (changed && PoolLocked(existing.storage_pool_id)) {
    logger_.Warnf("cannot change encryption setting for task {}: storage pool locked", task.id);
    throw repo::ErrorOf(repo::kErrStoragePoolLocked);
  }
  return changed;
}

bool Service::UpdateTaskEncryptionOnly(const model::M365BackupTask& task) {
  model::M365BackupTask existing;
  const bool changed = CheckEncryptionChange(task, existing);
  // Written even if the value is the same, which still moves updated_at. No migration is started
  // here; the result tells the caller whether the setting differs.
  SaveEncryptionFlag(existing.id, task.encryption_enabled);
  if (changed) {
    SyncTaskConfigToVolume(existing);
    if (task.encryption_enabled) migration_locker_.CancelDecryptionWait(existing.storage_pool_id);
  }
  return changed;
}

// Sorts the pool's tasks before anything starts: one migrating towards encryption is reversed, one
// already decrypting is only tracked, an idle one with the flag on is decrypted, and an idle one
// with the flag off is passed over. The tasks found are then registered and started as one batch.
Service::PoolDecryption Service::DisableEncryptionForPool(const vask::ctx::Context&, const std::string& pool_id) {
  logger_.Infof("disabling encryption for all M365 tasks in storage pool {}", pool_id);
  std::vector<model::M365BackupTask> rows;
  try {
    rows = store_.GetTasksByStoragePool(pool_id);
  } catch (const std::exception& e) {
    throw Error("get tasks by storage pool", e);
  }
  std::vector<TaskBatchInfo> listed;
  // False means that the flag could not be saved. The caller then leaves that task out and goes on
  // with the others.
  auto switch_off = [&](const model::M365BackupTask& row) {
    try {
      SaveEncryptionFlag(row.id, false);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to update task {}: {}", row.id, e.what());
      return false;
    }
    SyncTaskConfigToVolume(row);
    return true;
  };
  for (const model::M365BackupTask& row : rows) {
    std::shared_ptr<Task> open = manager_->FindOpenTask(row.id);
    const bool running = open && open->IsMigrationRunning();
    if (running) {
      std::optional<repo::MigrationState> state;
      try {
        state = open->GetMigrationStatus();
      } catch (const std::exception& e) {
        logger_.Warnf("failed to get migration status for task {}: {}", row.id, e.what());
      }
      // An unreadable state is reversed too: decrypting is what is asked.
      if (!state || state->target_encrypted) {
        logger_.Infof("reversing encryption migration for task {}", row.id);
        if (!switch_off(row)) continue;
      } else {
        logger_.Infof("tracking existing decryption for task {}", row.id);
      }
      // A tracked decryption joins the batch as well, so that the pool's wait covers it. If it
      // holds the slot, its second request for it passes at once.
      listed.push_back({row.id, row.name, pool_id});
    } else if (row.encryption_enabled) {
      logger_.Infof("triggering decryption for task {}", row.id);
      if (!switch_off(row)) continue;
      // Saving the flag reaches the database and the pool's copy; a runtime that is already open
      // has to be told separately.
      if (open) open->DisableEncryption();
      listed.push_back({row.id, row.name, pool_id});
    }
  }
  // Nothing was switched or tracked, so there is no decryption to wait for.
  if (listed.empty()) return {};
  // All tasks are registered before the first worker starts. With a and b, a finishing before b
  // was registered would empty the set and count the pool as done too early.
  for (const TaskBatchInfo& t : listed) migration_locker_.StartDecryption(t.task_id, pool_id);
  BatchQueues q = EncryptTasksBatch(listed, false);
  q.started->Wait(encryption_workers_.Token());
  logger_.Infof("triggered decryption for {} tasks in storage pool {}", listed.size(), pool_id);
  // By now some or all tasks may have ended. The second value is then null if none is left, or a
  // wait that has already ended if one was aborted.
  return {true, migration_locker_.WaitForDecryption(pool_id)};
}

bool Service::TaskHasEncryptedData(const model::M365BackupTask& row) {
  // Twice at most: a task opened while its audit was about to run is asked
  // through its runtime.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (std::shared_ptr<Task> open = manager_->FindOpenTask(row.id)) {
      // A running migration counts as encrypted data without a look at the disk, whatever its
      // direction, since its work is not finished.
      return open->IsMigrationRunning() || open->HasEncryptedChunksOnDisk();
    }
    if (std::optional<bool> any = manager_->AuditTaskHasEncryptedChunks(row)) return *any;
  }
  // An error rather than false: the caller would take false as proof that no encrypted data is
  // left.
  throw Error(Kind::kConflict, "task opened and closed during its audit");
}

bool Service::HasPendingEncryptedData(const vask::ctx::Context&, const std::string& pool_id) {
  std::vector<model::M365BackupTask> rows;
  try {
    rows = store_.GetTasksByStoragePool(pool_id);
  } catch (const std::exception& e) {
    throw Error("get tasks by storage pool", e);
  }
  for (const model::M365BackupTask& row : rows) {
    // The flag alone settles it, so the slower disk audit runs only for tasks whose flag is off.
    if (row.encryption_enabled) return true;
    bool any = false;
    try {
      any = TaskHasEncryptedData(row);
    } catch (const std::exception& e) {
      logger_.Warnf("HasPendingEncryptedData: disk audit for task {} failed (refusing password delete): {}", row.id,
                    e.what());
      // One unreadable task fails the whole question instead of being skipped, as its data may
      // still need the password. The kind of the original error is kept.
      throw Error(vask::errors::KindOf(e), fmt::format("disk audit for task {}", row.id), e);
    }
    if (any) {
      logger_.Warnf("HasPendingEncryptedData: task {} has encrypted chunks on disk despite DB flag being disabled",
                    row.id);
      return true;
    }
  }
  return false;
}

std::optional<MigrationStateResponse> Service::GetMigrationStateForAPI(const std::string& task_id) {
  try {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (std::shared_ptr<Task> open = manager_->FindOpenTask(task_id)) return open->GetMigrationStateForAPI();
      // Two levels of optional: the outer one is empty if the task was opened during the audit,
      // the inner one if the task has no migration state.
      std::optional<std::optional<repo::MigrationState>> s = manager_->AuditTaskMigrationState(store_.GetTask(task_id));
      if (!s) continue;  // opened meanwhile
      if (!*s) return std::nullopt;
      return ToMigrationStateResponse(**s);
    }
  } catch (const std::exception& e) {
    logger_.Debugf("no migration state for task {}: {}", task_id, e.what());
  }
  // Reached after an error or after two lost races with an opening task. The caller sees the same
  // answer as for a task without a migration.
  return std::nullopt;
}

// ---- reconciliation and resume ----

Service::DiskAnswer Service::TaskDiskEncryptionState(const model::M365BackupTask& row) {
  // Asks the open runtime if there is one, else the audit. A result of {state, true} is definite;
  // the bare {} is returned while a migration is unfinished or if both attempts met a task being
  // opened.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::shared_ptr<Task> open = manager_->FindOpenTask(row.id);
    if (!open) {
      std::optional<TaskManager::ReconcileAudit> a = manager_->AuditTaskReconcileState(row);
      if (!a) continue;  // opened meanwhile
      if (a->migration_in_progress) return {};
      return {a->state, true};
    }
    if (open->IsMigrationRunning()) return {};
    std::optional<repo::MigrationState> s;
    bool read = true;
    try {
      s = open->GetMigrationStatus();
    } catch (const std::exception&) {
      read = false;
    }
    // Without a migration, or after a completed one, the ordinary disk check is used. A status
    // that cannot be read is treated the same way, so the disk still decides.
    if (!read || !s || s->status == repo::kMigrationCompleted) return {open->EncryptionDiskState(), true};
    // A failed migration may have stopped part-way and left both kinds of chunk, so this case uses
    // the exhaustive check.
    if (s->status == repo::kMigrationFailed) return {open->EncryptionDiskStateExhaustive(), true};
    // The state says unfinished although no worker runs, which is a case for resuming, not for
    // changing the flag.
    return {};
  }
  return {};
}

void Service::ReconcileTaskEncryptionState(const model::M365BackupTask& row) {
  DiskAnswer d;
  try {
    d = TaskDiskEncryptionState(row);
  } catch (const std::exception& e) {
    logger_.Warnf("encryption reconcile: disk audit for task {} failed, leaving flag unchanged: {}", row.id, e.what());
    return;
  }
  // An empty repository says nothing about the setting, so the user's choice stands.
  if (!d.known || d.state == repo::DiskEncryptionState::kEmpty) return;
  // The disk wins over the flag. Example: flag on but the chunks are plain gives want = false, and
  // the flag is switched off. Any known state other than empty and encrypted switches it off too.
  const bool want = d.state == repo::DiskEncryptionState::kEncrypted;
  if (want == row.encryption_enabled) return;
  logger_.Infof("encryption reconcile: task {} flag {} -> {} to match pool {} on-disk state ({})", row.id,
                row.encryption_enabled, want, row.storage_pool_id, repo::DiskEncryptionStateText(d.state));
  try {
    SaveEncryptionFlag(row.id, want);
  } catch (const std::exception& e) {
    logger_.Errorf("encryption reconcile: failed to update task {}: {}", row.id, e.what());
    return;
  }
  SyncTaskConfigToVolume(row);
}

void Service::ReconcileEncryptionStateForPool(const std::string& pool_id) {
  std::vector<model::M365BackupTask> rows;
  try {
    rows = store_.GetTasksByStoragePool(pool_id);
  } catch (const std::exception& e) {
    logger_.Errorf("encryption reconcile: failed to list tasks for pool {}: {}", pool_id, e.what());
    return;
  }
  // Each task handles its own failures, so one unreadable repository does not keep the others from
  // being reconciled.
  for (const model::M365BackupTask& row : rows) ReconcileTaskEncryptionState(row);
}

void Service::ResumeTaskMigrationIfNeeded(const model::M365BackupTask& row) {
  // Tasks of a locked pool are passed over here. ResumePendingMigrationsForPool can take them up
  // once the pool is unlocked.
  if (PoolLocked(row.storage_pool_id)) {
    logger_.Warnf("skipping migration resume for task {}: storage pool locked", row.id);
    return;
  }
  // Remembered before OpenTask below, because afterwards there is no telling who opened the task.
  const bool was_open = manager_->FindOpenTask(row.id) != nullptr;
  if (!was_open) {
    std::optional<TaskManager::ReconcileAudit> a;
    try {
      // The audit answers without opening the task, so that tasks with nothing to resume are not
      // all opened just to find that out.
      a = manager_->AuditTaskReconcileState(row);
    } catch (const std::exception& e) {
      logger_.Warnf("skipping migration resume for task {}: audit failed: {}", row.id, e.what());
      return;
    }
    // None: the task was opened meanwhile, and its runtime answers below.
    if (a && !a->migration_in_progress) return;
  }
  std::shared_ptr<Task> task;
  try {
    task = manager_->OpenTask(row.id);
  } catch (const std::exception& e) {
    logger_.Warnf("failed to open task {} for migration resume check: {}", row.id, e.what());
    return;
  }
  // A task somebody else opened stays open.
  auto close = [&] {
    if (was_open) return;
    try {
      manager_->CloseTask(row.id);
    } catch (const std::exception&) {
    }
  };
  // Returns without closing, even if the task was not open at first: closing it would cut off the
  // migration that is running.
  if (task->IsMigrationRunning()) return;
  std::optional<repo::MigrationState> s;
  try {
    s = task->GetMigrationStatus();
  } catch (const std::exception& e) {
    logger_.Warnf("failed to get migration status for task {}: {}", row.id, e.what());
    close();
    return;
  }
  if (!s || s->status != repo::kMigrationInProgress) {
    close();
    return;
  }
  logger_.Infof("resuming migration for task {} (target encrypted: {})", row.id, s->target_encrypted);
  try {
    // The latches are dropped, so nobody waits here and the loop over tasks goes on. The end is
    // reported through the installed handlers, and the task is left open for its migration.
    EncryptTasksBatch({{row.id, row.name, ""}}, s->target_encrypted);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to resume migration for task {}: {}", row.id, e.what());
  }
}

void Service::ResumePendingMigrations() {
  std::vector<model::M365BackupTask> rows;
  try {
    rows = store_.ListTasks();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to list tasks for migration resume: {}", e.what());
    return;
  }
  // Covers every pool. The migrations resumed here queue for the one slot in their workers, not in
  // this loop.
  for (const model::M365BackupTask& row : rows) ResumeTaskMigrationIfNeeded(row);
}

void Service::ResumePendingMigrationsForPool(const std::string& pool_id) {
  logger_.Infof("checking for pending M365 migrations in storage pool {}", pool_id);
  std::vector<model::M365BackupTask> rows;
  try {
    rows = store_.GetTasksByStoragePool(pool_id);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to get tasks for pool {}: {}", pool_id, e.what());
    return;
  }
  // The same check as for all tasks, limited to one pool. Calling it again does no harm to a
  // migration already running, since such a task is left alone.
  for (const model::M365BackupTask& row : rows) ResumeTaskMigrationIfNeeded(row);
}

}  // namespace sundrel::protect::m365backup::service

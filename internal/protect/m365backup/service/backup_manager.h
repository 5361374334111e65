#pragma once

// The backup loop of one open task: it claims the task's queued user
// backups, runs the OneDrive engine for each with at most `concurrency`
// backups at once, writes the running backups' counters every few seconds,
// finalises each state with its outcome and reports failures. It also
// deletes users' backed-up data in the background on request.
//
//   auto m = TaskBackupManager::Start(task, deps);   // by the task runtime
//   m->Wake();                                       // after queueing states
//   m->CancelBackup(id);
//   m->Close();                                      // waits for every run
//
// No state stays "in progress" for a run that is not running: a run that
// cannot get its Graph client is finalised as failed. A failed or cancelled
// run removes the snapshot row of its version, so no version list offers an
// unfinished version; its item data stay for the next run. A run closed by
// Close stays in progress and is resumed when the task is opened again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/protect/m365backup/backup/backup_context.h"
#include "internal/protect/m365backup/model/records.h"
#include "internal/protect/m365backup/onedrive/backup_manager.h"
#include "internal/protect/m365backup/service/errors.h"
#include "internal/protect/m365backup/service/types.h"
#include "internal/protect/m365backup/store/task_store.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::service {

class Task;

struct BackupManagerTimings {
  // Off, a task runs no backup loop and only its caller claims backups (the
  // tests of the claim itself).
  bool loop = true;
  std::chrono::milliseconds idle_wait = std::chrono::seconds(30);
  std::chrono::milliseconds progress_interval = std::chrono::seconds(5);
  std::chrono::milliseconds deletion_interval = std::chrono::minutes(5);
  // Waits before the retries of a failed finalisation.
  std::vector<std::chrono::milliseconds> finalize_retries = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                             std::chrono::seconds(4)};
};

struct BackupManagerDeps {
  store::TaskStore* store = nullptr;
  vask::logger::Logger logger;
  int concurrency = 5;  // 1..5, anything else 5
  std::function<model::M365BackupTask()> get_task;
  std::function<AppGraphClient()> get_graph_client;
  BackupFailedCallback on_backup_failed;  // may be empty
  // Told after every finalised backup (the cloud copy); may be empty.
  std::function<void(const std::string& task_id, const model::BackupID& id)> on_backup_finalized;
  onedrive::BackupManagerOptions engine_options;
  BackupManagerTimings timings;
};

// The per-run object handed to the engine: its cancellation and counters.
class RunContext : public backup::BackupContext {
 public:
  RunContext(const std::stop_token& parent, model::BackupState state);
  ~RunContext() override;

  const vask::ctx::Context& Context() const override { return ctx_; }
  void IncrementItems(std::int64_t n) override;
  void IncrementErrors(std::int64_t n) override;

  // Cancels with the backup-cancelled cause.
  void Cancel();
  bool CancelledByUser() const;
  // Ends the progress writer; the context counts as done afterwards.
  void Close();
  // Waits until the run that holds this context has ended.
  void WaitDone();
  void MarkDone();

  model::BackupState State() const;
  void SetErrorFilePath(std::string path);
  // Starts writing the counters through `save` every `interval` while a
  // counter changed.
  void StartProgressWriter(std::chrono::milliseconds interval, std::function<void(const model::BackupState&)> save);

 private:
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> parent_cb_;
  vask::ctx::Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  model::BackupState state_;
  bool dirty_ = false;
  bool cancelled_ = false;
  bool done_ = false;
  std::jthread writer_;
};

class TaskBackupManager {
 public:
  static std::unique_ptr<TaskBackupManager> Start(Task& task, BackupManagerDeps deps);
  ~TaskBackupManager();
  TaskBackupManager(const TaskBackupManager&) = delete;
  TaskBackupManager& operator=(const TaskBackupManager&) = delete;

  // Wakes the loop without blocking; wake-ups while one is pending collapse.
  void Wake();
  // Cancels a queued or running backup; for a running one, waits until its
  // engine has returned.
  void CancelBackup(const model::BackupID& id);
  // Marks the user's data for deletion and wakes the deletion worker; an
  // unknown user changes nothing.
  void TriggerUserDataDeletion(const std::string& user_id);
  // Stops claiming, lets every running backup see its cancellation and
  // waits for all of them and for the deletion worker.
  void Close();

  std::size_t ActiveBackups();
  // One deletion pass (the worker's; exposed for callers that need it now).
  void ProcessPendingDeletions();

 private:
  TaskBackupManager(Task& task, BackupManagerDeps deps);

  void Loop(std::stop_token stop);
  void DeletionWorker(std::stop_token stop);
  std::shared_ptr<RunContext> Claim();
  void RunWorker(std::shared_ptr<RunContext> run);
  void Backup(RunContext& run);
  // The drive run; throws what it ended with. `total_size` gets the new total.
  void RunDrive(RunContext& run, const AppGraphClient& graph, std::int64_t& total_size);
  // Stores the outcome (retrying a failed write), and drops the snapshot of
  // a failed or cancelled version.
  void Finalize(model::BackupState& state, const std::string& application_id, const std::exception* cause);
  void DropUnfinishedVersion(const model::BackupState& state);
  void RaiseVersionToEngine(const model::BackupState& state);
  void NotifyFailure(const model::BackupState& state, const std::string& code, const char* what);
  void DeleteUserData(const std::string& user_id, const std::stop_token& stop);
  void DeleteBackupData(const model::BackupID& id);

  Task& task_;
  store::TaskStore* store_;
  vask::logger::Logger logger_;
  int concurrency_;
  std::function<model::M365BackupTask()> get_task_;
  std::function<AppGraphClient()> get_graph_client_;
  BackupFailedCallback on_backup_failed_;
  std::function<void(const std::string&, const model::BackupID&)> on_backup_finalized_;
  onedrive::BackupManagerOptions engine_options_;
  BackupManagerTimings timings_;

  std::stop_source stop_;
  // Serialises claims with cancellations; guards active_.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RunContext>> active_;  // by "type/entity/service"

  // Wake-ups, free slots and finished workers.
  std::mutex signal_mu_;
  std::condition_variable_any signal_cv_;
  bool backup_trigger_ = false;
  bool deletion_trigger_ = false;
  int running_ = 0;
  std::list<std::thread> workers_;
  std::vector<std::thread::id> finished_;

  std::jthread loop_;
  std::jthread deletion_;
  bool closed_ = false;
};

}  // namespace sundrel::protect::m365backup::service

#pragma once

// Carries out the runs of remote backup tasks: one run per task at a time,
// each recorded from "pending" to its end state, at most as many
// transferring at once as the worker has tasks, through the remote type's
// full-sync hook or the sync task worker; the transport's events become run
// states, notifications and the caller's start signal.
//
//   auto started = std::make_shared<StartSignal>();
//   std::thread([&] { exec.Run(vask::ctx::Background(), task, "manual", started); }).detach();
//   if (auto err = started->Wait()) ...  // the run could not start

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/run_events.h"
#include "internal/remotebackup/run_records.h"
#include "internal/remotebackup/sync_worker.h"
#include "vask/ctx/context.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

using ErrorPtr = std::shared_ptr<const vask::errors::Error>;
using EventSink = std::function<void(const SyncEvent&)>;

// What a remote type adds to its runs; each part may be empty.
struct ExecuteHook {
  // Before the rclone transfer: may rewrite the destination, set the
  // overwrite remote and the tuning, add arguments; throws to end the run.
  std::function<void(const vask::ctx::Context& run_ctx, SyncParameters& p)> pre_sync;
  // Carries out the whole run instead; one report per source folder.
  std::function<SyncOutcome(const vask::ctx::Context& parent, const vask::ctx::Context& run_ctx,
                            const model::RemoteBackupTask& task, const model::RemoteBackupTaskRun& run,
                            const EventSink& events)>
      full_sync;
  std::function<void(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task)> check_health;
};
using ExecuteHooks = std::map<std::string, ExecuteHook>;

// The hook of a backend that carries out whole runs itself: its
// CheckHealth(ctx, task) and FullSync(run_ctx, task, run, events).
template <class Backend>
ExecuteHook FullSyncHook(Backend& backend) {
  ExecuteHook h;
  h.check_health = [&backend](const vask::ctx::Context& ctx, const model::RemoteBackupTask& task) {
    backend.CheckHealth(ctx, task);
  };
  h.full_sync = [&backend](const vask::ctx::Context&, const vask::ctx::Context& run_ctx,
                           const model::RemoteBackupTask& task, const model::RemoteBackupTaskRun& run,
                           const EventSink& events) { return backend.FullSync(run_ctx, task, run, events); };
  return h;
}

// The caller's start signal: the first value sent wins (none: the run is
// under way), later ones are dropped, so no sender ever waits.
class StartSignal {
 public:
  void Send(std::optional<vask::errors::Error> err);
  // Until the first value.
  std::optional<vask::errors::Error> Wait();
  bool Sent() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool sent_ = false;
  std::optional<vask::errors::Error> err_;
};

// A task's source folders (file API paths) as folders on disk with the
// names their copies get at the destination; none where a folder cannot
// be resolved.
struct ResolvedSources {
  std::vector<std::optional<SyncSource>> sources;
  std::vector<std::string> drive_names;
};
class SourceResolver {
 public:
  virtual ~SourceResolver() = default;
  virtual ResolvedSources Resolve(const std::vector<std::string>& source_dirs, const model::User& creator) = 0;
};

struct ExecutorDeps {
  vask::logger::Logger log;
  vask::database::Executor* db = nullptr;
  std::shared_ptr<SyncTaskWorker> worker;
  std::shared_ptr<RunReporter> reporter;
  std::function<std::string()> console_name;
  std::shared_ptr<SourceResolver> sources;
  ExecuteHooks hooks;
  int parallel_tasks = 0;  // less than 1: 1
};

class TaskExecutor {
 public:
  explicit TaskExecutor(ExecutorDeps deps);
  ~TaskExecutor();

  // Runs the task to its end; the start signal gets one value as soon as
  // the run is under way or could not start (every way out sends one).
  // Returns the run's error.
  ErrorPtr Run(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task, const std::string& trigger,
               const std::shared_ptr<StartSignal>& started);
  // Stops the task's run with "backup task stopped" or the given cause; a
  // newest run left "in-progress" without an active run is failed.
  void Stop(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task);
  void StopWithErr(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task,
                   const vask::errors::Error& cause);
  // Stops and waits until the run has left the executor; throws the
  // context's error when it ends first.
  void StopAndWait(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task,
                   const vask::errors::Error& cause);
  // Holds every run at admission and at its end until Unfreeze; the run
  // ids of the runs inside.
  std::set<std::string> Freeze();
  void Unfreeze();
  bool IsRunning(const model::Uuid& task_id);

  void StartWorker();
  void StopWorker();
  // Fails the pending and in-progress runs that no active run owns ("ncs"
  // tasks aside) with "internal error".
  void CheckTaskRuns(const vask::ctx::Context& ctx);

  TaskRunRecorder& Recorder() { return recorder_; }

 private:
  struct Info {
    std::mutex cancel_mu;
    bool canceled = false;
    std::optional<vask::errors::Error> cancel_err;
    std::shared_ptr<std::stop_source> cancel;
    std::mutex run_mu;
    std::optional<model::Uuid> run_id;
    std::mutex done_mu;
    std::condition_variable_any done_cv;  // waits that a stop request cuts short
    bool done = false;
  };
  std::shared_ptr<Info> SetSyncInfo(const model::Uuid& id);
  std::shared_ptr<Info> GetSyncInfo(const model::Uuid& id);
  void ClearSyncInfo(const model::Uuid& id);
  // Takes away what a run no longer under way left cut off at its
  // destination (see RemoveInterruptedFiles), unless the task runs again.
  void RemoveStaleRunLeftovers(const model::RemoteBackupTaskRun& run);
  SyncOutcome Sync(const vask::ctx::Context& parent, const vask::ctx::Context& run_ctx,
                   model::RemoteBackupTaskRun& run, const std::shared_ptr<StartSignal>& started,
                   const model::RemoteBackupTask& task);

  ExecutorDeps d_;
  TaskRunRecorder recorder_;
  std::mutex map_mu_;
  bool frozen_ = false;
  std::condition_variable frozen_cv_;
  std::map<model::Uuid, std::shared_ptr<Info>> infos_;
  // The concurrency slots.
  std::mutex slot_mu_;
  std::condition_variable_any slot_cv_;  // waits that a stop request cuts short
  int free_slots_;
};

}  // namespace sundrel::remotebackup

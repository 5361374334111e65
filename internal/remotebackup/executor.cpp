/*
 * Runs backup tasks, at most one run per task and a limited number at the same time. Run enters
 * the task in infos_, creates the run record, lets Sync do the transfer, closes the record, and
 * only then takes the task out of the map again. Sync passes its events through a queue to a
 * subscriber thread, which marks the record as in progress and gives the caller its start signal.
 * Stopping goes through the task's map entry, which holds the stop source and the reason. Freeze
 * holds back every lookup and change of the map until Unfreeze, so cleanup of a dead run's files
 * cannot meet a new run.
 */
#include "internal/remotebackup/executor.h"

#include <thread>

#include <fmt/format.h>

#include "internal/model/combined_error.h"
#include "internal/model/schedule/remote_backup_store.h"
#include "internal/model/task_run.h"
#include "internal/remotebackup/bounded_queue.h"
#include "internal/remotebackup/drive_validation.h"
#include "internal/remotebackup/errors.h"
#include "internal/remotebackup/interrupted_files.h"
#include "internal/remotebackup/naming.h"

namespace sundrel::remotebackup {

namespace errs = vask::errors;
namespace db = vask::database;
using namespace std::chrono_literals;

namespace {

// Call this only once the context is known to have ended: without a stop request it reports a
// timeout, even for a context that is still live.
errs::Error ContextErr(const vask::ctx::Context& ctx) {
  if (ctx.StopToken().stop_requested()) return errs::Error(errs::Kind::kCanceled, "context canceled");
  return errs::Error(errs::Kind::kTimeout, "context deadline exceeded");
}

// Copies into a plain errs::Error, so a derived error such as a combined one loses its members
// here; an existing ErrorPtr is better handed on as it is.
ErrorPtr Share(const errs::Error& e) { return std::make_shared<errs::Error>(e); }

}  // namespace

// The first signal wins and later ones are dropped. That lets Run send one on its way out without
// knowing whether the subscriber has already reported the start.
void StartSignal::Send(std::optional<errs::Error> err) {
  {
    std::lock_guard lk(mu_);
    if (sent_) return;
    sent_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

// Returns a copy of the stored result, so a late or repeated call gets the same answer at once. No
// value means that no error came before the start was signalled.
std::optional<errs::Error> StartSignal::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return sent_; });
  return err_;
}

bool StartSignal::Sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

// Both other initialisers read d_, so it has to be declared before them in the class. At least one
// slot is kept: with parallel_tasks at 0, every run would otherwise queue until it was stopped or
// timed out.
TaskExecutor::TaskExecutor(ExecutorDeps deps)
    : d_(std::move(deps)), recorder_(*d_.db, d_.log), free_slots_(std::max(1, d_.parallel_tasks)) {}

TaskExecutor::~TaskExecutor() = default;

// Lookup and insertion happen under one lock, so of two simultaneous runs of a task exactly one
// gets in and the other throws ErrTaskAlreadyRunning.
std::shared_ptr<TaskExecutor::Info> TaskExecutor::SetSyncInfo(const model::Uuid& id) {
  std::unique_lock lk(map_mu_);
  frozen_cv_.wait(lk, [&] { return !frozen_; });
  if (infos_.contains(id)) throw ErrTaskAlreadyRunning();
  auto info = std::make_shared<Info>();
  infos_[id] = info;
  return info;
}

// Null when the task has no run. The shared pointer stays usable after ClearSyncInfo has erased
// the entry, which StopAndWait depends on.
std::shared_ptr<TaskExecutor::Info> TaskExecutor::GetSyncInfo(const model::Uuid& id) {
  std::unique_lock lk(map_mu_);
  frozen_cv_.wait(lk, [&] { return !frozen_; });
  const auto it = infos_.find(id);
  return it == infos_.end() ? nullptr : it->second;
}

bool TaskExecutor::IsRunning(const model::Uuid& task_id) { return GetSyncInfo(task_id) != nullptr; }

void TaskExecutor::ClearSyncInfo(const model::Uuid& id) {
  std::shared_ptr<Info> info;
  {
    std::unique_lock lk(map_mu_);
    frozen_cv_.wait(lk, [&] { return !frozen_; });
    const auto it = infos_.find(id);
    if (it == infos_.end()) return;
    info = it->second;
    infos_.erase(it);
    // The run's context is released; the cancellation lock is not taken.
    if (info->cancel) info->cancel->request_stop();
  }
  {
    // Setting the flag under done_mu keeps a waiter in StopAndWait from missing the notification
    // between its test and its sleep. The entry has left the map by now, so a waiter that returns
    // can start the task again.
    std::lock_guard lk(info->done_mu);
    info->done = true;
  }
  info->done_cv.notify_all();
}

ErrorPtr TaskExecutor::Run(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task,
                           const std::string& trigger, const std::shared_ptr<StartSignal>& started) {
  const model::Uuid& id = task.basic.id;
  std::shared_ptr<Info> info;
  try {
    info = SetSyncInfo(id);
  } catch (const errs::Error& e) {
    // The map entry belongs to the other run, so this path must not go through finish, which would
    // erase it. No run record is written for the refused run.
    d_.log.Warnf("task {} is already running: {}", id.String(), e.what());
    started->Send(e);
    return Share(e);
  }
  // Every way out from here leaves the map and gives the caller a signal.
  const auto finish = [&](ErrorPtr err) {
    ClearSyncInfo(id);
    if (err) {
      started->Send(*err);
    } else {
      started->Send(std::nullopt);
    }
    return err;
  };

  auto cancel = std::make_shared<std::stop_source>();
  const vask::ctx::Context run_ctx = ctx.WithStopToken(cancel->get_token());
  // The run has its own stop source, so Stop can end it without touching the caller's context;
  // this link passes the caller's stop on. If the caller has already stopped, the callback fires
  // right here.
  std::stop_callback link(ctx.StopToken(), [cancel] { cancel->request_stop(); });
  bool canceled = false;
  {
    // A stop may arrive after SetSyncInfo but before the source exists, and then leaves just the
    // canceled flag. Reading the flag and publishing the source under one lock means that either
    // this code sees the flag or StopWithErr sees the source.
    std::lock_guard lk(info->cancel_mu);
    canceled = info->canceled;
    info->cancel = cancel;
  }
  if (canceled) {
    cancel->request_stop();
    const auto e = ContextErr(run_ctx);
    d_.log.Warnf("failed to run task {}: {}", id.String(), e.what());
    return finish(Share(e));
  }
  model::RemoteBackupTaskRun run;
  try {
    run = recorder_.CreateTaskRun(trigger, id);
  } catch (const std::exception& e) {
    cancel->request_stop();
    return finish(Share(errs::Error("create task run", e)));
  }
  {
    // From here on Freeze can report the run's id, and CheckTaskRuns can tell this live run from a
    // stale record of the same task.
    std::lock_guard lk(info->run_mu);
    info->run_id = run.run.basic.id;
  }

  SyncOutcome out;
  try {
    out = Sync(ctx, run_ctx, run, started, task);
  } catch (const std::exception&) {
    // An exception becomes the run's outcome, so that the record is still closed and the finish
    // notification still goes out.
    out.err = Share(errs::FromCurrent());
  }
  // Puts the reason given to StopWithErr in place of the error the cancellation caused. A run that
  // finished without error despite a late stop keeps its success.
  if (out.err) {
    std::lock_guard lk(info->cancel_mu);
    if (info->canceled && info->cancel_err) out.err = Share(*info->cancel_err);
  }
  // A source drive isolated during the run can surface as almost any transfer error, so the drives
  // are checked again after a failure. The first error's text is kept inside the new one, and a
  // failed check leaves the outcome as it was.
  if (out.err && !Is(*out.err, kSrcNFSIsolated) && !Is(*out.err, kNcsDriveNFSIsolated)) {
    try {
      if (IsSourceDirsNFSIsolated(*d_.db, task.source_dirs)) {
        d_.log.Infof("task {} failed with source drive now NFS isolated (original error: {})", id.String(),
                     out.err->what());
        out.err = Share(WithOriginal(ErrSrcNFSIsolated(), out.err->what()));
      }
    } catch (const std::exception& e) {
      d_.log.Warnf("failed to check NFS isolation after backup error for task {}: {}", id.String(), e.what());
    }
  }
  // The record must be closed before finish clears the map entry: an in-progress record without an
  // entry looks stale to StopWithErr and CheckTaskRuns, which would mark it failed.
  recorder_.SetTaskRunFinished(run, out.reports, out.err.get(), task);
  if (d_.reporter) d_.reporter->SendFinishNotifAndEvents(out.err.get(), task, run);
  return finish(out.err);
}

SyncOutcome TaskExecutor::Sync(const vask::ctx::Context& parent, const vask::ctx::Context& run_ctx,
                               model::RemoteBackupTaskRun& run, const std::shared_ptr<StartSignal>& started,
                               const model::RemoteBackupTask& task) {
  const std::string id = task.basic.id.String();
  // The subscriber writes the record's state; the transports get a copy.
  const model::RemoteBackupTaskRun run_copy = run;
  // Atomic because this thread and the subscriber both use it.
  std::atomic<bool> is_started{false};
  BoundedQueue<SyncEvent> events(1000);
  std::thread subscriber([&] {
    while (auto ev = events.Pop()) {
      switch (ev->type) {
        case SyncEventType::kError:
          // Before the start, an error answers the waiting caller; after it, the error travels in
          // the outcome alone.
          if (!is_started && ev->err) started->Send(*ev->err);
          break;
        case SyncEventType::kStats:
          if (d_.reporter) {
            d_.reporter->SendProgressNotif(ev->stats.eta, ev->stats.bytes, ev->stats.speed, ev->stats.progress,
                                           task);
          }
          break;
        case SyncEventType::kSyncing:
        case SyncEventType::kQueueing:
          // Queueing counts as a start, so a run that waits for a slot releases its caller at once
          // and the later kSyncing changes nothing. The record is updated before the signal, so a
          // woken caller finds it in progress.
          if (!is_started) {
            recorder_.SetTaskRunInProgress(run);
            if (d_.reporter) d_.reporter->SendStartNotif(task);
            started->Send(std::nullopt);
            is_started = true;
          }
          break;
        default:
          break;
      }
    }
  });
  bool holds_slot = false;
  // Ends the subscriber and gives back the slot on each way out. It is declared after the queue
  // and the thread and so destroyed before them, which matters because destroying a joinable
  // std::thread terminates the program.
  struct Cleanup {
    TaskExecutor* self;
    bool& holds;
    BoundedQueue<SyncEvent>& q;
    std::thread& sub;
    ~Cleanup() {
      if (holds) {
        {
          std::lock_guard lk(self->slot_mu_);
          ++self->free_slots_;
        }
        self->slot_cv_.notify_all();
      }
      // Pop ends the subscriber's loop only once the queue is closed, so joining first would hang.
      // After the join nothing else writes to run, and Run can read it again.
      q.Close();
      sub.join();
    }
  } cleanup{this, holds_slot, events, subscriber};
  const EventSink emit = [&events](const SyncEvent& e) { events.Push(e); };
  const auto event = [&](SyncEventType t, std::optional<errs::Error> err = std::nullopt) {
    SyncEvent ev;
    ev.type = t;
    ev.err = std::move(err);
    emit(ev);
  };
  SyncOutcome out;
  const std::string& type = task.remote.type;

  try {
    if (IsDestinationDirNFSIsolated(*d_.db, task.destination_dir, type)) {
      d_.log.Warnf("task {}: destination drive is NFS isolated, skipping backup", id);
      // The caller is told that the run started; the isolation shows up in the finished record and
      // the notification instead.
      is_started = true;
      started->Send(std::nullopt);
      out.err = Share(ErrDstNFSIsolated());
      return out;
    }
  } catch (const std::exception& e) {
    d_.log.Warnf("task {}: failed to check destination NFS isolation, proceeding: {}", id, e.what());
  }

  {
    std::unique_lock lk(slot_mu_);
    if (free_slots_ == 0) {
      // The lock is released so that slot_mu_ is not held while pushing to the queue. A slot freed
      // in between is not lost, as the wait tests has_slot before sleeping.
      lk.unlock();
      event(SyncEventType::kQueueing);
      lk.lock();
      // Woken by a slot given back or by the run's stop; a deadline ends it
      // by time.
      const auto has_slot = [&] { return free_slots_ > 0; };
      if (const auto deadline = run_ctx.Deadline()) {
        slot_cv_.wait_until(lk, run_ctx.StopToken(), *deadline, has_slot);
      } else {
        slot_cv_.wait(lk, run_ctx.StopToken(), has_slot);
      }
    }
    if (free_slots_ == 0) {
      lk.unlock();
      const auto e = ContextErr(run_ctx);
      // This point is reached only after kQueueing was pushed, so the subscriber has signalled the
      // start by then and does not pass this error to the caller.
      event(SyncEventType::kError, e);
      out.err = Share(e);
      return out;
    }
    --free_slots_;
    // Set only after a slot was really taken, so Cleanup cannot give back one that belongs to
    // another run.
    holds_slot = true;
  }

  const auto hook = d_.hooks.find(type);
  // A full_sync hook replaces everything below, including the source isolation checks, and has to
  // emit its own start event.
  if (hook != d_.hooks.end() && hook->second.full_sync) {
    d_.log.Infof("execute remote backup task {} via fullSync hook, trigger: {}", id, run_copy.run.trigger);
    return hook->second.full_sync(parent, run_ctx, task, run_copy, emit);
  }
  if (type == "ncs") {
    d_.log.Errorf("task {}: ncs backend not registered; cannot execute", id);
    event(SyncEventType::kError, ErrNcsBackendNotRegistered());
    out.err = Share(ErrNcsBackendNotRegistered());
    return out;
  }

  ResolvedSources resolved;
  if (d_.sources) resolved = d_.sources->Resolve(task.source_dirs, task.created_by);
  // Keeps both lists in step with task.source_dirs by index, even without a resolver or with a
  // short answer; missing entries are default values.
  resolved.sources.resize(task.source_dirs.size());
  resolved.drive_names.resize(task.source_dirs.size());
  const std::string console = d_.console_name ? d_.console_name() : std::string();
  SyncParameters p;
  p.task = task;
  p.task_run = run_copy;
  p.remote_name = task.remote.id;
  p.destination = GenFinalDestination(type, task.destination_dir, task.name, console);
  p.keep_data = task.keep_destination_data;
  out.reports.resize(task.source_dirs.size());
  // Maps the worker's source positions back to the task's. With three directories and the second
  // isolated it holds 0 and 2, so the worker's report 1 lands in out.reports[2].
  std::vector<std::size_t> taking_part;
  bool skipped = false;
  for (std::size_t i = 0; i < task.source_dirs.size(); ++i) {
    bool isolated = false;
    try {
      isolated = IsSourceDirsNFSIsolated(*d_.db, {task.source_dirs[i]});
    } catch (const std::exception& e) {
      // A failed check does not hold up the backup; the directory takes part as if it were not
      // isolated.
      d_.log.Warnf("task {}: failed to check NFS isolation for source {}, treating as non-isolated: {}", id,
                   task.source_dirs[i], e.what());
    }
    if (isolated) {
      d_.log.Warnf("task {}: skipping NFS isolated source dir {}", id, task.source_dirs[i]);
      out.reports[i].finished = true;
      out.reports[i].general_err = ErrSrcNFSIsolated();
      skipped = true;
      continue;
    }
    p.sources.push_back(resolved.sources[i]);
    p.src_drive_names.push_back(resolved.drive_names[i]);
    taking_part.push_back(i);
  }
  if (taking_part.empty()) {
    is_started = true;
    started->Send(std::nullopt);
    out.err = Share(ErrSrcNFSIsolated());
    return out;
  }
  if (hook != d_.hooks.end() && hook->second.pre_sync) {
    try {
      hook->second.pre_sync(run_ctx, p);
    } catch (const std::exception& e) {
      const errs::Error err("pre sync", e);
      d_.log.Errorf("task {}: pre sync failed: {}", id, err.what());
      event(SyncEventType::kError, err);
      out.err = Share(err);
      return out;
    }
  }
  d_.log.Infof("execute remote backup task {}, trigger: {}", id, run_copy.run.trigger);
  SyncOutcome worker = d_.worker->Sync(run_ctx, emit, p);
  // Reports are copied before the error is looked at, so a failed run keeps what its jobs
  // reported. The second bound covers a worker that returns fewer reports than it had sources.
  for (std::size_t k = 0; k < taking_part.size() && k < worker.reports.size(); ++k) {
    out.reports[taking_part[k]] = std::move(worker.reports[k]);
  }
  if (worker.err) {
    d_.log.Errorf("failed to execute remote backup task {}: {}", id, worker.err->what());
    out.err = worker.err;
    return out;
  }
  // Even when all the other sources succeeded, the run ends with an error, because one directory
  // was left out.
  if (skipped) {
    out.err = Share(ErrSrcNFSIsolated());
    return out;
  }
  d_.log.Infof("executed remote backup task {} successfully", id);
  return out;
}

void TaskExecutor::Stop(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task) {
  StopWithErr(ctx, task, ErrTaskStopped());
}

// For a live run this sets the reason and requests the stop, without waiting; Run then closes the
// record itself. With no live run, a record left in progress is closed here.
void TaskExecutor::StopWithErr(const vask::ctx::Context&, const model::RemoteBackupTask& task,
                               const errs::Error& cause) {
  const auto info = GetSyncInfo(task.basic.id);
  if (info) {
    std::shared_ptr<std::stop_source> cancel;
    {
      std::lock_guard lk(info->cancel_mu);
      info->canceled = true;
      info->cancel_err = cause;
      cancel = info->cancel;
    }
    // Flag and reason are stored before the stop, so the woken run finds them. The request is made
    // outside cancel_mu because stop callbacks run on the calling thread.
    if (cancel) cancel->request_stop();
  }
  auto last = recorder_.GetLastTaskRun(task.basic.id);
  if (!last || info) return;
  const std::string& st = last->run.status;
  if (st == model::kRunStatusPending || st == model::kRunStatusFailed || st == model::kRunStatusSucceeded ||
      st == model::kRunStatusPartiallySuccessful) {
    return;
  }
  // An unknown status is logged and then treated like an interrupted run.
  if (st != model::kRunStatusInProgress) {
    d_.log.Errorf("invalid run status of task {}: {}", task.basic.id.String(), st);
  }
  RemoveStaleRunLeftovers(*last);
  recorder_.SetTaskRunFailedWithoutJobReports(*last, cause);
  if (d_.reporter) d_.reporter->SendFinishNotifAndEvents(&cause, task, *last);
}

void TaskExecutor::StopAndWait(const vask::ctx::Context& ctx, const model::RemoteBackupTask& task,
                               const errs::Error& cause) {
  // Fetched before the stop, since the run may leave the map right after it and there would be
  // nothing left to wait on.
  const auto info = GetSyncInfo(task.basic.id);
  StopWithErr(ctx, task, cause);
  if (!info) return;
  std::unique_lock lk(info->done_mu);
  const auto done = [&] { return info->done; };
  if (const auto deadline = ctx.Deadline()) {
    info->done_cv.wait_until(lk, ctx.StopToken(), *deadline, done);
  } else {
    info->done_cv.wait(lk, ctx.StopToken(), done);
  }
  // The caller's context ended first; the run has been told to stop but may still be winding down.
  if (!info->done) throw ContextErr(ctx);
}

// Blocks SetSyncInfo, GetSyncInfo and ClearSyncInfo until Unfreeze, so a holder that calls one of
// them, or Freeze again, waits for itself. Runs under way carry on but cannot leave the map. The
// returned ids leave out runs whose record id is not set yet.
std::set<std::string> TaskExecutor::Freeze() {
  std::unique_lock lk(map_mu_);
  frozen_cv_.wait(lk, [&] { return !frozen_; });
  frozen_ = true;
  std::set<std::string> ids;
  for (const auto& [task, info] : infos_) {
    std::lock_guard rl(info->run_mu);
    if (info->run_id) ids.insert(info->run_id->String());
  }
  return ids;
}

void TaskExecutor::Unfreeze() {
  {
    std::lock_guard lk(map_mu_);
    frozen_ = false;
  }
  frozen_cv_.notify_all();
}

void TaskExecutor::StartWorker() {
  if (d_.worker) d_.worker->Start();
}

void TaskExecutor::StopWorker() {
  if (d_.worker) d_.worker->Stop();
  if (d_.reporter) d_.reporter->Wait();
}

void TaskExecutor::CheckTaskRuns(const vask::ctx::Context&) {
  std::vector<model::RemoteBackupTaskRun> runs;
  try {
    d_.db->Find(model::RemoteBackupTaskRunsTable(), runs,
                db::Where{"id IN (SELECT r.id FROM remote_backup_task_runs r JOIN remote_backup_tasks t "
                          "ON t.id = r.task_id WHERE r.status IN ($1, $2) AND t.remote_type <> $3) "
                          "ORDER BY updated_at ASC",
                          {std::string(model::kRunStatusPending), std::string(model::kRunStatusInProgress),
                           std::string("ncs")}});
  } catch (const std::exception& e) {
    d_.log.Errorf("failed to get unfinished task runs: {}", e.what());
    throw errs::Error("get unfinished task runs", e);
  }
  {
    std::unique_lock lk(map_mu_);
    frozen_cv_.wait(lk, [&] { return !frozen_; });
    // Only the record of the live run itself is dropped from the list. If a task has an old
    // unfinished record A and is now running as B, A stays in and is marked failed.
    std::erase_if(runs, [&](const model::RemoteBackupTaskRun& r) {
      const auto it = infos_.find(r.task_id);
      if (it == infos_.end()) return false;
      std::lock_guard rl(it->second->run_mu);
      return it->second->run_id == r.run.basic.id;
    });
  }
  for (auto& r : runs) {
    // What the stale run's jobs had in flight goes first: a check cut off
    // here finds the run again.
    RemoveStaleRunLeftovers(r);
    recorder_.SetTaskRunFailedWithoutJobReports(r, ErrInternalError());
  }
}

void TaskExecutor::RemoveStaleRunLeftovers(const model::RemoteBackupTaskRun& run) {
  if (!d_.worker) return;
  // No run is admitted meanwhile; a task with a run under way now is left
  // alone: that run rewrites what the stale one cut off, and its own files
  // are not to be touched.
  Freeze();
  // Unfreezes on every way out, including an exception; otherwise no run could start or finish
  // again.
  struct Thaw {
    TaskExecutor* e;
    ~Thaw() { e->Unfreeze(); }
  } thaw{this};
  {
    // Reads the map directly because GetSyncInfo would wait for the freeze held by this very call.
    std::lock_guard lk(map_mu_);
    if (infos_.contains(run.task_id)) return;
  }
  RemoveInterruptedFiles(d_.worker->Settings().export_log_dir, run.run.basic.id.String(), d_.log);
}

}  // namespace sundrel::remotebackup

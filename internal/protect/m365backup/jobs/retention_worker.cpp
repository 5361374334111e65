/*
 * Applies retention on a background thread, one pass at start and one after each period. A pass
 * walks from tasks to their backup states, and each state is enforced on its own, so a failure is
 * logged and counted while the others go on. Enforcement first decides from the stored snapshots,
 * locks and policy which versions go, and opens the task runtime only when there are some. The
 * stop token travels inside the context, which is how stopping reaches a pass under way.
 */
#include "internal/protect/m365backup/jobs/retention_worker.h"

#include <fmt/format.h>

#include "internal/protect/m365backup/retention/policy.h"
#include "internal/protect/m365backup/schedule/schedule.h"
#include "internal/protect/m365backup/store/task_db.h"
#include "vask/ctx/sleep.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::jobs {

namespace {

using vask::errors::Error;

void CheckContext(const vask::ctx::Context& ctx) {
  if (ctx.Done()) throw Error(vask::errors::Kind::kCanceled, "context canceled");
}

// Closes the data deletion when the enforcement of a target ends.
struct CloseOnExit {
  DataDeletion* d;
  ~CloseOnExit() {
    try {
      // A destructor that lets an exception out ends the process, and this one may run while
      // another error unwinds the stack, so whatever Close throws is dropped here.
      if (d) d->Close();
    } catch (...) {
    }
  }
};

}  // namespace

// A null zone falls back to the local zone and an unset clock to the system clock, so later code
// can use both without checking.
RetentionWorker::RetentionWorker(store::TaskStore& store, TaskManager& tasks, vask::logger::Logger logger,
                                 const date::time_zone* zone, Clock now, std::chrono::milliseconds period)
    : store_(store),
      tasks_(tasks),
      logger_(logger.WithField("component", "retention_worker")),
      zone_(zone ? zone : schedule::LocalZone()),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })),
      period_(period) {}

// Joins the thread before the members its pass uses are destroyed.
RetentionWorker::~RetentionWorker() { Stop(); }

void RetentionWorker::Start() {
  // A second call while the loop exists does nothing; assigning a new thread would stop and join
  // the old one first. After Stop the thread is no longer joinable, so the worker can be started
  // again.
  if (loop_.joinable()) return;
  loop_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  logger_.Info("retention worker started");
}

void RetentionWorker::Stop() {
  if (!loop_.joinable()) return;
  loop_.request_stop();
  // Waits for the pass to wind down, so it must be called from a thread other than the loop's own.
  loop_.join();
  logger_.Info("retention worker stopped");
}

void RetentionWorker::Loop(std::stop_token stop) {
  const vask::ctx::Context ctx = vask::ctx::Background().WithStopToken(stop);
  do {
    // An exception leaving the thread function would end the process; caught here, a failed pass
    // only waits for the next period.
    try {
      EnforceAll(ctx);
    } catch (const std::exception& e) {
      // A failure after a stop request is taken as the effect of the stop and is not logged as an
      // error.
      if (!stop.stop_requested()) logger_.Errorf("retention enforcement failed: {}", e.what());
    }
  } while (!vask::ctx::SleepOrStop(stop, period_));
}

RetentionSummary RetentionWorker::EnforceAll(const vask::ctx::Context& ctx) {
  CheckContext(ctx);
  std::vector<model::M365BackupTask> tasks;
  try {
    tasks = store_.ListTasks();
  } catch (const std::exception& e) {
    throw Error("list tasks", e);
  }
  RetentionSummary sum;
  for (const model::M365BackupTask& task : tasks) {
    // Skipped before any counting, so the summary's tasks are only those with a policy.
    if (retention::IsZero(task.retention_policy)) continue;
    std::vector<model::BackupState> states;
    try {
      states = store::TaskDB(store_.GetDB(), task.id).GetAllBackupStates();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get backup states for task {}: {}", task.id, e.what());
      ++sum.errors;
      // Leaves the task out of the tasks count, whereas failures of single states below still let
      // it count.
      continue;
    }
    for (const model::BackupState& state : states) {
      try {
        Enforce(ctx, task, state);
        // Also counts a state that had nothing to drop, since Enforce returns normally then.
        ++sum.deletions;
      } catch (const std::exception& e) {
        logger_.Errorf("failed to enforce retention for task {} state {}: {}", task.id, state.id, e.what());
        ++sum.errors;
      }
    }
    ++sum.tasks;
  }
  logger_.Infof("retention enforcement completed: tasks={}, deletions={}, errors={}", sum.tasks, sum.deletions,
                sum.errors);
  return sum;
}

// Decides first and deletes afterwards; errors are rethrown with the name of the step that failed.
// The policy is dereferenced below, so the task passed in must have one.
void RetentionWorker::Enforce(const vask::ctx::Context& ctx, const model::M365BackupTask& task,
                              const model::BackupState& state) {
  // Read once, so that every snapshot is judged against the same moment.
  const auto now = now_();
  const model::BackupID id = state.GetBackupID();
  const std::string service = model::String(id.service);
  std::vector<model::Snapshot> snapshots;
  try {
    snapshots = store::TaskDB(store_.GetDB(), task.id).ListSnapshots(id);
  } catch (const std::exception& e) {
    throw Error("list snapshots", e);
  }
  // A version whose backup still runs is neither kept nor dropped: the
  // policy counts only versions whose backup ended, so a run that then fails
  // never costs a complete version. The state is read after the snapshots:
  // a run claimed in between has no snapshot in the list.
  model::BackupState now_state;
  try {
    now_state = store_.GetBackupState(ctx, task.id, id.entity_type, id.entity_id, id.service);
  } catch (const std::exception& e) {
    throw Error("get backup state", e);
  }
  if (now_state.status == model::Status::kInProgress || now_state.status == model::Status::kResumed) {
    // With version 7 running, 7 and anything above it leave the list, and the policy sees 6 as the
    // newest.
    std::erase_if(snapshots, [&](const model::Snapshot& s) { return s.version >= now_state.latest_version; });
  }
  if (snapshots.empty()) return;
  std::vector<model::ProtectionLock> locks;
  try {
    locks = store_.ListProtectionLocks(task.id);
  } catch (const std::exception& e) {
    throw Error("list protection locks", e);
  }
  std::vector<retention::SnapshotInfo> infos;
  // Kept versions are needed too, because they are what bounds the gaps between the dropped ones.
  std::vector<std::uint64_t> all;
  for (const model::Snapshot& s : snapshots) {
    infos.push_back({s.version, s.created_at});
    all.push_back(s.version);
  }
  std::vector<retention::TimePoint> lock_times;
  for (const model::ProtectionLock& l : locks) lock_times.push_back(l.time);
  const std::vector<std::uint64_t> doomed =
      retention::VersionsToDelete(infos, *task.retention_policy, lock_times, now, zone_);
  // Returning here means that a target with nothing to drop never opens its task.
  if (doomed.empty()) return;

  logger_.Infof("deleting {} snapshots for entity {} service {}", doomed.size(), id.entity_id, service);
  std::shared_ptr<ServiceTask> runtime;
  try {
    runtime = tasks_.OpenTask(task.id);
  } catch (const std::exception& e) {
    throw Error("open task", e);
  }
  std::unique_ptr<DataDeletion> deletion;
  try {
    deletion = runtime->GetServiceRetentionManager(id.entity_id, id.service);
  } catch (const std::exception& e) {
    throw Error("get service retention failed", e);
  }
  // Declared after the deletion it points to, so it is destroyed first and Close runs on a live
  // object, on normal return and on a throw alike.
  CloseOnExit closer{deletion.get()};

  // The data of each gap goes before its snapshot rows, so an interruption
  // leaves rows that the next pass chooses again.
  for (const retention::Gap& gap : retention::Gaps(all, doomed)) {
    // Checked between gaps, where the rows of the finished gaps are already gone and the next gap
    // is still whole.
    CheckContext(ctx);
    logger_.Infof("deleting data in range ({}, {}) for entity {} service {}", gap.low, gap.high, id.entity_id,
                  service);
    try {
      // Both bounds are versions outside the deletion: with 1 to 6 stored and 1, 2 and 4 doomed,
      // the gaps are (0, 3) and (3, 5).
      deletion->DeleteDataInVersionRange(ctx, gap.low, gap.high);
    } catch (const std::exception& e) {
      throw vask::errors::Wrapf(e, "delete data in range ({}, {})", gap.low, gap.high);
    }
    try {
      runtime->DeleteSnapshotsByVersions(id.entity_type, id.entity_id, id.service, gap.versions);
    } catch (const std::exception& e) {
      throw Error("delete snapshots from postgresql", e);
    }
  }

  logger_.Infof("recalculating total size for entity {} service {} after retention", id.entity_id, service);
  std::int64_t size = 0;
  try {
    // Asked only after the last gap, so the size reflects all the deletions; an error in a gap
    // skips this and leaves the stored size as it was.
    size = deletion->GetTotalSize(ctx);
  } catch (const std::exception& e) {
    throw Error("get total size failed", e);
  }
  try {
    runtime->UpdateTotalSize(id.entity_type, id.entity_id, id.service, size);
  } catch (const std::exception& e) {
    throw Error("update total size failed", e);
  }
  logger_.Infof("total size recalculated successfully for entity {} service {}", id.entity_id, service);
}

}  // namespace sundrel::protect::m365backup::jobs

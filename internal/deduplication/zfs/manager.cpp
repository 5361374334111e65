/*
 * Keeps each deduplication estimate in three places: a map of live tasks guarded by mu_, a
 * database row that outlives the task, and a job on the worker pool. Creation takes the map slot,
 * inserts the row, then queues the job, and a failure on the way gives the slot back. Progress
 * lives only in the task, so reads and published updates join the row with the map entry. Methods
 * copy the shared_ptr under mu_ and release it before cancelling or touching the database, because
 * a finishing job and the update callback need the same lock.
 */
#include "internal/deduplication/zfs/manager.h"

#include <nlohmann/json.hpp>

#include "internal/deduplication/zfs/errors.h"
#include "internal/model/uuid/uuid.h"
#include "internal/shareddriveevent/event.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::deduplication::zfs {

namespace {

// The savings and ratio may be NULL, and FromRow reads them without a check, hence the COALESCE to
// 0. finished_at keeps its NULL, which FromRow tests for.
constexpr std::string_view kColumns =
    "id, drive_id, status, created_at, finished_at, COALESCE(estimated_savings, 0) AS estimated_savings, "
    "COALESCE(deduplication_ratio, 0) AS deduplication_ratio";

Estimation FromRow(const vask::database::Row& row) {
  Estimation e;
  e.task_id = row.Get<std::string>("id");
  e.drive_id = row.Get<std::string>("drive_id");
  e.status = row.Get<std::string>("status");
  e.created_at = row.Get<vask::database::TimePoint>("created_at");
  if (!row.IsNull("finished_at")) e.finished_at = row.Get<vask::database::TimePoint>("finished_at");
  e.estimated_savings = row.Get<std::int64_t>("estimated_savings");
  e.deduplication_ratio = row.Get<double>("deduplication_ratio");
  return e;
}

vask::errors::Error Coded(vask::errors::Kind kind, std::string_view code) {
  return vask::errors::Error(kind, std::string(code), std::string(code));
}

}  // namespace

nlohmann::ordered_json ToJSON(const Estimation& e) {
  nlohmann::ordered_json j;
  j["taskId"] = e.task_id;
  j["driveId"] = e.drive_id;
  j["status"] = e.status;
  j["createdAt"] = vask::timeutil::FormatRFC3339(e.created_at);
  if (e.finished_at) j["finishedAt"] = vask::timeutil::FormatRFC3339(*e.finished_at);
  j["estimatedSavings"] = e.estimated_savings;
  j["deduplicationRatio"] = e.deduplication_ratio;
  j["progress"] = e.progress;
  return j;
}

// Zero or a negative limit falls back to kDefaultMaxTasks, which also keeps the casts to size_t
// from wrapping. A limit of 5 gives 5 workers and 10 queue places.
Manager::Manager(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, int max_tasks)
    : logger_(std::move(logger)),
      db_(std::move(db)),
      max_tasks_(max_tasks > 0 ? max_tasks : kDefaultMaxTasks),
      updated_(vask::observer::subject::New()) {
  // As many workers as tasks may run, each kept once started; twice as many
  // tasks may wait.
  pool_ = std::make_unique<vask::workers::WorkerPool>(vask::workers::WorkerPool::Options{
      .max_workers = static_cast<std::size_t>(max_tasks_), .max_queued = static_cast<std::size_t>(max_tasks_) * 2});
}

// Both steps run while the members still exist, which matters because the jobs and the subscribers
// capture this.
Manager::~Manager() {
  Close();
  for (const auto& s : subscriptions_) s->Close();
}

// A task lives only in memory, so a row still "running" at start-up has nobody to finish it. Call
// this before creating tasks, as it would delete the rows of live ones too. A database failure is
// only logged.
void Manager::Start() {
  try {
    db_->Exec("DELETE FROM zfs_deduplication_ratio_estimations WHERE status = $1", {std::string(kStatusRunning)});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to cleanup running tasks: {}", e.what());
  }
}

std::vector<std::shared_ptr<Task>> Manager::RegisteredTasks() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Task>> tasks;
  for (const auto& [id, t] : running_tasks_) tasks.push_back(t);
  return tasks;
}

void Manager::Close() {
  if (!pool_) return;
  for (const auto& t : RegisteredTasks()) t->Cancel();
  pool_->Close();
  // Queued tasks were dropped with the queue: nothing is registered now.
  std::unique_lock lock(mu_);
  // A dropped job never reaches its own Unregister, so its entry has to be cleared here.
  running_tasks_.clear();
}

// The job holds its own shared_ptr, so the task, and the id referenced from it, stay valid after a
// delete has taken it out of the map. A std::exception from Execute is caught, so the slot is
// freed on failure as well.
void Manager::Submit(std::shared_ptr<Task> task) {
  const auto outcome = pool_->TrySubmit([this, task] {
    logger_.Debugf("deduplication-ratio-estimation-task-worker-{} runs task {}",
                   vask::workers::WorkerPool::CurrentWorker(), task->GetID());
    const auto& id = task->GetID();
    try {
      task->Execute(pool_->StopToken());
    } catch (const std::exception& error) {
      if (vask::errors::HasCode(error, kErrTaskCancelled)) {
        logger_.Warnf("task id: {} cancelled", id);
      }
      logger_.Errorf("task id: {} failed: {}", id, error.what());
    }
    logger_.Debugf("task id: {} completed", id);
    Unregister(id);
  });
  if (outcome != vask::workers::WorkerPool::Submit::kAccepted) {
    throw vask::errors::Error(vask::errors::Kind::kUnavailable, std::string(kErrWorkerPoolFull),
                              std::string(kErrWorkerPoolFull));
  }
}

// Erasing an id that is gone does nothing, so a delete and the ending job may both call this for
// one task.
void Manager::Unregister(const std::string& task_id) {
  std::unique_lock lock(mu_);
  running_tasks_.erase(task_id);
}

std::shared_ptr<Task> Manager::CreateDeduplicationRatioEstimationTask(const std::string& pool_id,
                                                                      const std::string& drive_id,
                                                                      zdpath::DrivePathPtr drive_path) {
  auto task = std::make_shared<Task>(logger_, db_, model::Uuid::NewRandom().String(), pool_id, drive_id,
                                     std::move(drive_path), [this](const std::string& id) { OnTaskUpdated(id); });
  auto fail = [](const std::exception& cause) {
    return vask::errors::Wrapf(cause, "failed to enqueue deduplication ratio estimation task");
  };
  {
    // Checks and insertion share one exclusive lock, so two callers cannot both take the last slot
    // or the same pool. Queued tasks count as well as running ones: with a limit of 100, the 100th
    // is accepted and the next refused.
    std::unique_lock lock(mu_);
    for (const auto& [id, t] : running_tasks_) {
      if (t->GetPoolID() == pool_id) throw fail(Coded(vask::errors::Kind::kConflict, kErrDatasetHasRunningTask));
    }
    if (static_cast<int>(running_tasks_.size()) >= max_tasks_) {
      throw fail(Coded(vask::errors::Kind::kUnavailable, kErrTaskReachLimit));
    }
    running_tasks_[task->GetID()] = task;
  }
  // The row must exist before the job is queued: a worker may start at once, and OnTaskUpdated
  // reads the row by id.
  try {
    db_->Exec(
        "INSERT INTO zfs_deduplication_ratio_estimations (id, drive_id, status, created_at, updated_at) "
        "VALUES ($1, $2, $3, now(), now())",
        {task->GetID(), drive_id, std::string(kStatusRunning)});
  } catch (const std::exception& e) {
    Unregister(task->GetID());
    throw fail(e);
  }
  try {
    Submit(task);
  } catch (const std::exception& e) {
    Unregister(task->GetID());
    // A task that never runs is no running task.
    try {
      db_->Exec("UPDATE zfs_deduplication_ratio_estimations SET status = $1, updated_at = now() WHERE id = $2",
                {std::string(kStatusFailed), task->GetID()});
    } catch (const std::exception& db_error) {
      // The caller still gets the queueing error, not this one. The row then stays "running" until
      // the next Start deletes it.
      logger_.Warnf("update task when finished failed: update db failed: {}", db_error.what());
    }
    throw fail(e);
  }
  return task;
}

std::vector<Estimation> Manager::GetDeduplicationRatioEstimations(const TaskQuery& query) {
  std::string sql = "SELECT " + std::string(kColumns) + " FROM zfs_deduplication_ratio_estimations WHERE true";
  std::vector<vask::database::Value> args;
  // Each value is appended before its placeholder is written, so args.size() is its number. With a
  // status and a limit but no drive, the text has status = $1 and LIMIT $2.
  if (!query.status.empty()) {
    args.emplace_back(query.status);
    sql += " AND status = $" + std::to_string(args.size());
  }
  if (!query.drive_id.empty()) {
    args.emplace_back(query.drive_id);
    sql += " AND drive_id = $" + std::to_string(args.size());
  }
  // The id breaks ties between equal creation times, so pages cut by limit and offset keep one
  // order.
  sql += " ORDER BY created_at DESC, id";
  if (query.limit > 0) {
    args.emplace_back(query.limit);
    sql += " LIMIT $" + std::to_string(args.size());
  }
  if (query.offset > 0) {
    args.emplace_back(query.offset);
    sql += " OFFSET $" + std::to_string(args.size());
  }
  std::vector<Estimation> out;
  // The query runs before the lock is taken, so a slow database does not hold up tasks that
  // register or end.
  const auto rows = db_->Query(sql, args);
  std::shared_lock lock(mu_);
  for (const auto& row : rows) {
    auto e = FromRow(row);
    if (auto it = running_tasks_.find(e.task_id); it != running_tasks_.end()) e.progress = it->second->GetProgress();
    out.push_back(std::move(e));
  }
  return out;
}

// Only registered tasks are found: once a task has ended, its id gives kErrTaskNotFound even
// though its row remains.
void Manager::DeleteDeduplicationRatioEstimationTask(const std::string& task_id) {
  std::shared_ptr<Task> task;
  {
    std::shared_lock lock(mu_);
    if (auto it = running_tasks_.find(task_id); it != running_tasks_.end()) task = it->second;
  }
  if (!task) throw Coded(vask::errors::Kind::kNotFound, kErrTaskNotFound);
  task->Cancel();
  Unregister(task_id);
}

// Runs as the callback of a task. An update from a task no longer registered is dropped, and a
// missing row is logged and not published, so subscribers never get a half-filled Estimation.
void Manager::OnTaskUpdated(const std::string& task_id) {
  std::shared_ptr<Task> task;
  {
    std::shared_lock lock(mu_);
    if (auto it = running_tasks_.find(task_id); it != running_tasks_.end()) task = it->second;
  }
  if (!task) return;
  Estimation e;
  try {
    auto row = db_->QueryRow("SELECT " + std::string(kColumns) + " FROM zfs_deduplication_ratio_estimations WHERE id = $1",
                             {task_id});
    if (!row) throw vask::errors::NotFound("record not found");
    e = FromRow(*row);
  } catch (const std::exception& err) {
    logger_.Warnf("failed to get estimate: {}", err.what());
    return;
  }
  e.progress = task->GetProgress();
  updated_->Update(std::move(e));
}

std::shared_ptr<vask::observer::subject::Observable> Manager::OnDeduplicationRatioEstimationUpdated() {
  return updated_;
}

std::unique_ptr<vask::observer::subject::Registrations> Manager::OnSharedDriveChanged(
    std::shared_ptr<vask::observer::subject::Observable> changes) {
  auto registrations = std::make_unique<vask::observer::subject::Registrations>(std::move(changes));
  auto s = vask::observer::subscriber::NewClosable([this](const std::any& value) {
    const auto* e = std::any_cast<shareddriveevent::Event>(&value);
    if (e == nullptr || e->action != shareddriveevent::Action::kDelete) return;
    OnSharedDriveDeleted(e->shared_drive.basic.id.String());
  });
  registrations->Register(s);
  // Kept so the destructor can close the subscriber, whose lambda uses this.
  subscriptions_.push_back(std::move(s));
  return registrations;
}

void Manager::OnSharedDriveDeleted(const std::string& drive_id) {
  logger_.Debugf("delete deduplication ratio estimation tasks when shared drive {} deleted", drive_id);
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, t] : running_tasks_) {
      if (t->GetDriveID() == drive_id) tasks.push_back(t);
    }
  }
  // Cancelling comes before the delete, which matches on the drive alone and so takes the rows
  // whatever status they hold. The map entries are left for each job's own Unregister.
  for (const auto& t : tasks) t->Cancel();
  try {
    db_->Exec("DELETE FROM zfs_deduplication_ratio_estimations WHERE drive_id = $1", {drive_id});
  } catch (const std::exception& e) {
    logger_.Errorf("failed delete record of deduplication ratio estimation tasks: {}", e.what());
  }
}

}  // namespace sundrel::deduplication::zfs

/*
 * Records the life of one snapshot run as a row in the run table of its drive kind. Create picks
 * the id and inserts the row as pending; the Set methods then change that row through Update, so
 * Create has to come first. Database failures are logged with run type and target and then
 * rethrown.
 */
#include "internal/snapshot/runs/runs.h"

#include <chrono>

#include <fmt/format.h>

#include "internal/model/task_run.h"
#include "internal/snapshot/errors/errors.h"
#include "vask/errors/error.h"

namespace sundrel::snapshot::runs {

using vask::database::Value;

RunWriter::RunWriter(std::string run_type, vask::logger::Logger logger,
                     std::shared_ptr<vask::database::Executor> db, model::Uuid target)
    : run_type_(std::move(run_type)), logger_(std::move(logger)), db_(std::move(db)), target_(target) {}

// Table and column names cannot be bound as SQL parameters, so they are formatted into the
// statements; they come from fixed literals here and in KeyColumn.
std::string_view RunWriter::Table() const {
  return Personal() ? "personal_drive_snapshot_runs" : "shared_drive_snapshot_runs";
}
std::string_view RunWriter::KeyColumn() const { return Personal() ? "user_id" : "shared_drive_id"; }

void RunWriter::Create(std::string_view trigger) {
  try {
    run_id_ = model::Uuid::NewRandom();
  } catch (const std::exception& e) {
    logger_.Errorf("failed to generate id for snapshot run of {} {}: {}", run_type_, target_.String(), e.what());
    throw;
  }
  try {
    // Thrown inside the try block so that an unknown run type is logged like a failed insert. The
    // later methods return silently for such a type.
    if (!Known()) throw vask::errors::Invalid("invalid run type");
    db_->Exec(fmt::format("INSERT INTO {} (id, created_at, updated_at, trigger, status, error_codes, {}) "
                          "VALUES ($1, now(), now(), $2, $3, '', $4)",
                          Table(), KeyColumn()),
              {run_id_.String(), std::string(trigger), std::string(model::kRunStatusPending), target_.String()});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to create snapshot run of {} {}: {}", run_type_, target_.String(), e.what());
    throw;
  }
}

void RunWriter::Update(std::string_view what, std::string_view assignments, std::vector<Value> args) {
  if (!Known()) return;
  try {
    // The run id goes in front as $1, so the callers' assignments count from $2: SetFailed passes
    // status as $2 and error codes as $3.
    args.insert(args.begin(), Value(run_id_.String()));
    db_->Exec(fmt::format("UPDATE {} SET {}, updated_at = now() WHERE id = $1", Table(), assignments), args);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to set snapshot run of {} {} to {}: {}", run_type_, target_.String(), what, e.what());
    throw;
  }
}

void RunWriter::SetInProgress() {
  Update("in-progress", "status = $2, started_at = now()", {std::string(model::kRunStatusInProgress)});
}

void RunWriter::SetSucceeded(const model::Uuid& snapshot_id) {
  // A nil id means there is no snapshot to link, so the snapshot_id column is left as it is.
  if (snapshot_id.IsNil()) {
    Update("succeeded", "status = $2, finished_at = now()", {std::string(model::kRunStatusSucceeded)});
    return;
  }
  Update("succeeded", "status = $2, finished_at = now(), snapshot_id = $3",
         {std::string(model::kRunStatusSucceeded), snapshot_id.String()});
}

void RunWriter::SetFailed(const std::exception_ptr& err) {
  Update("failed", "status = $2, finished_at = now(), error_codes = $3",
         {std::string(model::kRunStatusFailed), errors::ToErrCode(err)});
}

// Marks runs of this target still pending or in progress as failed. This writer's own row is
// excluded by id, so the call can follow Create without ending the current run.
void RunWriter::FixInvalidRunStatus() {
  if (!Known()) return;
  const auto invalid = vask::errors::Internal("invalid status");
  std::int64_t n = 0;
  try {
    n = db_->Exec(fmt::format("UPDATE {} SET status = $1, finished_at = now(), updated_at = now(), error_codes = $2 "
                              "WHERE status IN ($3, $4) AND id <> $5 AND {} = $6",
                              Table(), KeyColumn()),
                  {std::string(model::kRunStatusFailed), errors::ToErrCode(&invalid),
                   std::string(model::kRunStatusPending), std::string(model::kRunStatusInProgress), run_id_.String(),
                   target_.String()});
  } catch (const std::exception& e) {
    logger_.Errorf("failed to fix invalid snapshot run status of {} {}: {}", run_type_, target_.String(), e.what());
    throw;
  }
  // n is the number of rows changed; finding none is the normal case and is not logged.
  if (n > 0) logger_.Warnf("fixed {} invalid snapshot run status of {} {}", n, run_type_, target_.String());
}

}  // namespace sundrel::snapshot::runs

#pragma once

// The data-scrubbing tables: one schedule row per pool
// (`data_scrubbing_configs`) and one row per scrub run
// (`data_scrubbing_task_runs`). Every statement is parameterised; database
// errors are thrown as they come.
//
//   Repository repo(db);
//   TaskRun run{.pool_id = "p1"};
//   run.run.trigger = "manual";
//   run.run.status = "pending";
//   repo.CreateRun(run);
//   auto active = repo.GetActiveRun("p1");   // the newest pending or in-progress run

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/pooljob/pool_job.h"
#include "internal/model/task_run.h"

namespace vask::database {
class DB;
}  // namespace vask::database

namespace sundrel::datascrubbing {

// The results of a finished run.
inline constexpr std::string_view kScrubOptimal = "optimal";
inline constexpr std::string_view kScrubRepaired = "repaired";
inline constexpr std::string_view kScrubCritical = "critical";
inline constexpr std::string_view kScrubInterrupted = "interrupted";
inline constexpr std::string_view kScrubAbortedManual = "aborted_manual";
inline constexpr std::string_view kScrubAbortedSkipped = "aborted_skipped";

// The state clients see; derived from the pool's status, never stored.
inline constexpr std::string_view kRuntimeIdle = "idle";
inline constexpr std::string_view kRuntimeInProgress = "inProgress";
inline constexpr std::string_view kRuntimePaused = "paused";

// What a scrub found, stored as JSON: "inconsistencyBytes" (left out when
// 0), "discoveredMismatchBytes", "uncorrectableMismatchBytes",
// "errorListPath" (left out when empty; "<run id>/<file name>").
struct Report {
  std::int64_t inconsistency_bytes = 0;
  std::int64_t discovered_mismatch_bytes = 0;
  std::int64_t uncorrectable_mismatch_bytes = 0;
  std::string error_list_path;
  bool operator==(const Report&) const = default;
};
std::string EncodeReport(const Report& report);
// Throws kind invalid for text that is not a report object.
Report DecodeReport(std::string_view json);

struct TaskRun {
  model::TaskRun run;
  std::string pool_id;
  std::string scrub_status;  // empty until the run ends
  std::optional<Report> report;

  bool IsActive() const {
    return run.status == model::kRunStatusPending || run.status == model::kRunStatusInProgress;
  }
};

class Repository {
 public:
  explicit Repository(std::shared_ptr<vask::database::DB> db) : db_(std::move(db)) {}

  // The pool's row; without one a config holding only the pool id (its
  // schedule disabled).
  model::DataScrubbingConfig GetConfig(const std::string& pool_id);
  // Inserts, or replaces the schedule of the pool's row (id and creation
  // time stay).
  void UpsertConfig(model::DataScrubbingConfig& config);
  std::vector<model::DataScrubbingConfig> AllConfigs();

  // Gives the run a new id when it has none.
  void CreateRun(TaskRun& run);
  // Saves every field of the run.
  void UpdateRun(TaskRun& run);
  std::optional<TaskRun> GetRun(const model::Uuid& id);
  // The newest pending or in-progress run of the pool.
  std::optional<TaskRun> GetActiveRun(const std::string& pool_id);
  // The succeeded or failed run of the pool that finished last.
  std::optional<TaskRun> GetLatestFinishedRun(const std::string& pool_id);

 private:
  std::optional<TaskRun> One(std::string_view where, const std::string& arg);

  std::shared_ptr<vask::database::DB> db_;
};

}  // namespace sundrel::datascrubbing

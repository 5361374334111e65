#pragma once

// The data-scrubbing routes of one pool: the schedule, the four run actions
// and the error-list download, over the data-scrubbing manager's interface,
// and the scrubbing state the storage view and the schedule update answer.
//
//   Deps{..., .data_scrubbing = manager};  // null: the routes are not registered
//
// The manager's refusals are told apart by their codes (errors.h), never by
// their texts; the client sees the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/storagev2/errors.h"
#include "internal/model/basic.h"
#include "internal/model/pooljob/pool_job.h"
#include "vask/ctx/context.h"

namespace sundrel::api::storagev2 {

struct DataScrubbingReport {
  std::int64_t inconsistency_bytes = 0;
  std::int64_t discovered_mismatch_bytes = 0;
  std::int64_t uncorrectable_mismatch_bytes = 0;
  std::string error_list_path;  // relative: "<run id>/<file name>"
};

struct DataScrubbingTaskRun {
  std::string id;  // a UUID in canonical text
  model::Time created_at{};
  model::Time finished_at{};
  std::string pool_id;
  std::string scrub_status;  // "optimal", "repaired", "critical", "interrupted"...
  std::optional<DataScrubbingReport> report;
};

struct DataScrubbingInfo {
  std::string schedule_status;  // "idle", "inProgress" or "paused"
  model::DataScrubbingSchedule schedule;
  bool schedule_enabled = false;
  std::optional<DataScrubbingTaskRun> last_finished_run;
  std::optional<model::Time> next_run;
  std::int64_t progress = 0;
  std::int64_t estimate = 0;
};

struct ErrorListInfo {
  std::string absolute_path;
  // The pool's reports folder, which absolute_path lies below.
  std::string reports_dir;
  DataScrubbingTaskRun run;
};

// Not found errors carry the kind not found; "validation failed" the storage
// service's validation identity (storage::ErrValidationFailed).
class DataScrubbing {
 public:
  virtual ~DataScrubbing() = default;
  virtual DataScrubbingInfo GetDataScrubbing(const vask::ctx::Context& ctx, const std::string& pool_id) = 0;
  virtual DataScrubbingInfo UpdateSchedule(const vask::ctx::Context& ctx, const std::string& pool_id,
                                           const model::DataScrubbingSchedule& schedule) = 0;
  virtual void StartScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& trigger,
                          const std::string& user_id, const std::string& user_name) = 0;
  virtual void PauseScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                          const std::string& user_name) = 0;
  virtual void ResumeScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                           const std::string& user_name) = 0;
  virtual void CancelScrub(const vask::ctx::Context& ctx, const std::string& pool_id, const std::string& user_id,
                           const std::string& user_name) = 0;
  // Throws for a run id that is not a UUID and for a path that is not the
  // stored one; none when the run has no error list.
  virtual std::optional<ErrorListInfo> GetErrorListInfo(const std::string& pool_id, const std::string& run_id,
                                                        const std::string& filename) = 0;
};

// The "dataScrubbing" record of the view and of the schedule update.
nlohmann::ordered_json ToDataScrubResp(const DataScrubbingInfo& info);

// "DataScrubbing_p1_Mar-07-2025_14-03-09_errors.txt" (the time in UTC).
std::string ErrorListDownloadName(const std::string& pool_id, model::Time created_at, const std::string& filename);

// `attachment; filename="<name>"; filename*=UTF-8''<percent-encoded name>`:
// quotes, backslashes and control bytes of the quoted form are replaced by
// "_", so no name can break the header or add a parameter.
std::string AttachmentDisposition(std::string_view name);

}  // namespace sundrel::api::storagev2

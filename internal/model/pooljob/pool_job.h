#pragma once

// Background jobs on storage pools: data scrubbing schedules, cleanup runs,
// deduplication ratio estimations, raised alerts and the last restore result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/model/basic.h"
#include "vask/database/db.h"

namespace date {
class time_zone;
}

namespace sundrel::model {

// Scheduled scrubbing of one pool; columns schedule_*.
struct DataScrubbingSchedule {
  bool enable = false;
  int frequency_months = 0;
  std::string monthdays;     // days 1..28 and "L"
  std::string start_date;    // "YYYY-MM-DD" or empty
  std::string first_run_time;  // "HH:MM"

  bool IsWeeklyBased() const { return false; }
  std::vector<int> GetWeekdays() const { return {}; }
  std::pair<std::vector<int>, bool> GetMonthdays() const;
  // Whether the schedule runs in the month of t (in the zone; local time
  // when none is given).
  bool ActiveInMonth(Time t, const date::time_zone* zone = nullptr) const;
  // Whether t lies before the start of the start date in the zone (local
  // time when none); false when the date is empty or malformed.
  bool BeforeStartDate(Time t, const date::time_zone* zone = nullptr) const;
  bool operator==(const DataScrubbingSchedule&) const = default;
};

// Table data_scrubbing_configs: one row per pool.
struct DataScrubbingConfig {
  Basic basic;
  std::string pool_id;
  DataScrubbingSchedule schedule;
};

// Inserts or replaces the config of its pool.
void SaveDataScrubbingConfig(vask::database::Executor& db, DataScrubbingConfig& config);
// None when the pool has no config.
std::optional<DataScrubbingConfig> GetDataScrubbingConfig(vask::database::Executor& db, std::string_view pool_id);
std::int64_t DeleteDataScrubbingConfig(vask::database::Executor& db, std::string_view pool_id);

// Table cleanups: one row per cleanup run; created_at is its start.
struct Cleanup {
  Basic basic;
  Time finished_at{};
  View ToBrief() const { return {{"startedAt", TimeOrNull(basic.created_at)}, {"finishedAt", TimeOrNull(finished_at)}}; }
  View ToDetail() const { return ToBrief(); }
};
void CreateCleanup(vask::database::Executor& db, Cleanup& cleanup);
void FinishCleanup(vask::database::Executor& db, Cleanup& cleanup, Time finished_at);
// The newest run, if any.
std::optional<Cleanup> LastCleanup(vask::database::Executor& db);

inline constexpr std::string_view kDedupStatusRunning = "running";
inline constexpr std::string_view kDedupStatusSucceeded = "succeeded";
inline constexpr std::string_view kDedupStatusFailed = "failed";
inline constexpr std::string_view kDedupStatusCancelled = "cancelled";

struct ZFSDeduplicationRatioEstimationDTO {
  std::string id;
  std::string drive_id;
  std::string status;
  std::string created_at;
  std::string finished_at;
  std::int64_t estimated_savings = 0;
  double deduplication_ratio = 0;
  std::uint32_t progress = 0;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = ZFSDeduplicationRatioEstimationDTO;
    return vask::meta::Record("ZFSDeduplicationRatioEstimationDTO", F("ID", "taskId", &R::id),
                              F("DriveID", "driveId", &R::drive_id), F("Status", "status", &R::status),
                              F("CreatedAt", "createdAt", &R::created_at),
                              F("FinishedAt", "finishedAt,omitempty", &R::finished_at),
                              F("EstimatedSavings", "estimatedSavings", &R::estimated_savings),
                              F("DeduplicationRatio", "deduplicationRatio", &R::deduplication_ratio),
                              F("Progress", "progress", &R::progress));
  }
};

// Table zfs_deduplication_ratio_estimations: one row per estimation job.
struct ZFSDeduplicationRatioEstimation {
  std::string id;
  std::string drive_id;
  std::string status;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> finished_at;
  std::int64_t estimated_savings = 0;
  double deduplication_ratio = 0;
  std::uint32_t progress = 0;  // not stored: from the running task

  ZFSDeduplicationRatioEstimationDTO ToDTO() const;
};
void CreateZFSDeduplicationRatioEstimation(vask::database::Executor& db, ZFSDeduplicationRatioEstimation& e);
// Saves status, finish time and results; updated_at becomes now.
void SaveZFSDeduplicationRatioEstimation(vask::database::Executor& db, ZFSDeduplicationRatioEstimation& e);
// Jobs of a drive, newest first; an empty status means any.
std::vector<ZFSDeduplicationRatioEstimation> FindZFSDeduplicationRatioEstimations(vask::database::Executor& db,
                                                                                  std::string_view drive_id,
                                                                                  std::string_view status = {});

// Table ongoing_alerts: a key's presence is the state.
struct OngoingAlert {
  std::string key;
  Time created_at{};
};
// Adds the key; true when it was not raised before.
bool RaiseOngoingAlert(vask::database::Executor& db, std::string_view key);
bool IsOngoingAlert(vask::database::Executor& db, std::string_view key);
// True when the key was raised.
bool ClearOngoingAlert(vask::database::Executor& db, std::string_view key);

// Table system_restore_results.
struct SystemRestoreResult {
  Basic basic;
  bool is_success = false;
  std::string error_message;
};
void CreateSystemRestoreResult(vask::database::Executor& db, SystemRestoreResult& result);
std::optional<SystemRestoreResult> LastSystemRestoreResult(vask::database::Executor& db);

}  // namespace sundrel::model

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/model/basic.h"

namespace sundrel::model {

// What started a run.
inline constexpr std::string_view kTriggerSchedule = "schedule";
inline constexpr std::string_view kTriggerManual = "manual";
// The marker run written while all cloud storage data of a task is deleted.
inline constexpr std::string_view kTriggerWipe = "wipe";

inline constexpr std::string_view kRunStatusPending = "pending";
inline constexpr std::string_view kRunStatusInProgress = "in-progress";
inline constexpr std::string_view kRunStatusSucceeded = "succeeded";
inline constexpr std::string_view kRunStatusFailed = "failed";
inline constexpr std::string_view kRunStatusPartiallySuccessful = "partially-successful";
inline constexpr std::string_view kRunStatusCancelled = "cancelled";
inline constexpr std::string_view kRunStatusDeleted = "deleted";
inline constexpr std::string_view kRunStatusDeleting = "deleting";

bool IsRunStatusFinished(std::string_view status);

// Who triggered a run, for notifications: "schedule" or the user's id.
std::string TriggeredBy(const Uuid& user_id);

// One run of a scheduled or manual job; embedded by the snapshot runs and
// the remote backup runs.
struct TaskRun {
  Basic basic;
  std::string trigger;
  std::string status;
  std::vector<std::string> error_codes;
  Time started_at{};   // zero: not started
  Time finished_at{};  // zero: not finished

  bool IsFinished() const { return IsRunStatusFinished(status); }
  // createdAt, startedAt, updatedAt, finishedAt (null when zero) and status.
  View Overview() const;
};

}  // namespace sundrel::model

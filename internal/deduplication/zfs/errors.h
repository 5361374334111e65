#pragma once

// The error values of the deduplication estimates; each error carries its
// text as its code, so callers test for one with vask::errors::Is.

#include <string_view>

namespace sundrel::deduplication::zfs {

inline constexpr std::string_view kErrWorkerPoolFull = "worker pool is full";
inline constexpr std::string_view kErrTaskReachLimit = "task reach limit";
inline constexpr std::string_view kErrDatasetHasRunningTask = "dataset already has a running task";
inline constexpr std::string_view kErrTaskNotFound = "task not found";
inline constexpr std::string_view kErrTaskCancelled = "task is cancelled";
inline constexpr std::string_view kErrParseDedupRatio = "failed to parse dedup ratio from output";

}  // namespace sundrel::deduplication::zfs

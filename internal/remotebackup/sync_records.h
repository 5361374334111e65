#pragma once

// What transports report while a run copies, and the outcome of one
// transfer job (one source folder).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vask/errors/error.h"

namespace sundrel::remotebackup {

enum class SyncEventType { kQueueing, kSyncing, kStats, kError, kSuccess };
std::string_view SyncEventTypeName(SyncEventType t);  // "queueing", "syncing", ...

struct SyncStats {
  std::chrono::nanoseconds eta{0};
  double speed = 0;     // bytes per second
  double progress = 0;  // percent of the whole run
  std::int64_t bytes = 0;
};

struct SyncEvent {
  SyncEventType type = SyncEventType::kStats;
  std::optional<vask::errors::Error> err;  // set for kError
  SyncStats stats;
};

struct JobReport {
  bool finished = false;
  bool started = false;
  bool has_checks = false;
  bool has_transfers = false;
  bool success = false;
  std::optional<vask::errors::Error> general_err;
  std::vector<vask::errors::Error> rclone_errs;
  std::vector<vask::errors::Error> skip_errs;
  std::string export_log;

  // The run error codes of every error of the report, each once.
  std::vector<std::string> ErrorCodes() const;
};

}  // namespace sundrel::remotebackup

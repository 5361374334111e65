#pragma once

// One transfer job of a run: one rclone process copying one source folder to
// the task's destination. The runner reads rclone's JSON log from its
// standard error (statistics become progress events, warnings and errors
// become the job's errors and skips and go to the job's export log), stops
// the process when the run or the worker stops (interrupt, then kill after
// the kill delay) and fills the job's report.
//
//   JobRunner runner(log, settings, drive_locked);
//   for (std::size_t i = 0; i < req.entries.size(); ++i) runner.Run(worker_ctx, req, i);
//   // req.reports[i] now tells how job i went

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/uuid/uuid.h"
#include "internal/remotebackup/sync_records.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

struct JobRunnerSettings {
  std::string executable;  // rcloneExecutable
  std::string config;      // rcloneConfigFile
  std::chrono::milliseconds kill_delay{0};
  std::chrono::milliseconds stats_interval{0};
  std::string log_dir;  // exportLogDir
};

// A destination given by its whole configuration instead of a stored
// remote: the process gets it through its environment only.
struct OverwriteRemoteParams {
  std::string typ;  // rclone backend type
  std::string name;
  std::map<std::string, std::string> params;
};

struct SyncEntry {
  std::string src_fs;  // a local folder
  std::string dst_fs;  // remote name, colon, path
};

// What one run hands the runner; reports[i] belongs to the job at index i.
struct JobRequest {
  model::Uuid task_id;
  std::string remote_type;
  model::Uuid task_run_id;
  vask::ctx::Context ctx;  // the run's
  std::vector<SyncEntry> entries;
  std::vector<std::string> source_paths;  // shown in the start line, beside entries
  std::optional<int> transfers, multi_thread_streams;
  bool keep_data = false;
  std::vector<std::string> extra_args;
  std::optional<OverwriteRemoteParams> overwrite_remote;
  // Set for a destination in a drive of this console: the folder the job
  // may write beneath; rclone then runs where every other mount is
  // read-only, and a job that cannot be confined does not start.
  std::string writable_root;
  std::function<void(const SyncEvent&)> emit;  // may be empty
  std::vector<JobReport> reports;
};

// One message of rclone's JSON log.
struct RcloneLogMessage {
  std::string level, msg, object, object_type, time;
  std::int64_t size = 0;
  bool has_stats = false;
  std::int64_t bytes = 0, checks = 0, total_bytes = 0, transfers = 0;
  double speed = 0;
  std::vector<std::string> transferring;  // the names of the statistics' transfers in flight

  // Keys matched without regard to letter case; throws for a line that is
  // no JSON object.
  static RcloneLogMessage Parse(std::string_view line);
  std::string ErrorString() const;  // "[level] (type, object): msg"
  std::string Line() const;         // "YYYY-MM-DD hh:mm:ss (type, object): msg\n"
  std::string FormatTime() const;
};

bool IsStorageFull(std::string_view msg);
bool IsRateLimitExceeded(std::string_view msg);
std::optional<vask::errors::Error> CheckS3PermissionAndCap(std::string_view msg);

class JobRunner {
 public:
  // Throws when the drive holding a path cannot be judged; none: unlocked.
  using DriveLocked = std::function<bool(const std::string& path)>;
  JobRunner(vask::logger::Logger logger, JobRunnerSettings settings, DriveLocked drive_locked = {});

  // Carries out job i of the request and fills req.reports[i] (the list is
  // grown to the entries' count when shorter).
  void Run(const vask::ctx::Context& worker, JobRequest& req, std::size_t i) const;

  // The rclone argument vector (program first) and the environment of job i;
  // no environment: the service's own.
  std::vector<std::string> BuildArgs(const JobRequest& req, std::size_t i) const;
  std::optional<std::vector<std::string>> BuildEnv(const JobRequest& req) const;
  // Throws "source folder not found", "source is locked", "source is not a
  // folder" (a link is no folder).
  void CheckSource(const std::string& path) const;

 private:
  vask::logger::Logger logger_;
  JobRunnerSettings s_;
  DriveLocked drive_locked_;
};

}  // namespace sundrel::remotebackup

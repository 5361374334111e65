#pragma once

// The pool of worker tasks that carries out the rclone transfers of runs:
// a run's Sync checks its destination, makes one job per source folder and
// hands the whole run to the first free worker task, which runs the jobs
// one after another through the job runner.
//
//   SyncTaskWorker worker(log, rc, settings, locks);
//   worker.Start();
//   auto out = worker.Sync(run_ctx, emit, params);  // out.reports[i]: source i
//   worker.Stop();

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/model/schedule/remote_backup.h"
#include "internal/remotebackup/drive_validation.h"
#include "internal/remotebackup/job_runner.h"
#include "internal/remotebackup/sync_records.h"
#include "pkg/rclone/client.h"
#include "vask/ctx/context.h"
#include "vask/files/fd.h"
#include "vask/logger/logger.h"

namespace sundrel::remotebackup {

// A source folder of a run: its folder on disk and its path inside its
// drive ("" for the drive's root folder).
struct SyncSource {
  std::string full_path;
  std::string resource_path;
};

// What one run's transfer needs; a destination's pre-sync hook completes it.
struct SyncParameters {
  model::RemoteBackupTask task;
  model::RemoteBackupTaskRun task_run;
  std::string remote_name;                          // "task-<id>"
  std::vector<std::optional<SyncSource>> sources;   // none: not resolved
  std::vector<std::string> src_drive_names;         // beside sources
  std::string destination;
  std::optional<int> multi_thread_streams, transfers;
  std::optional<OverwriteRemoteParams> overwrite_remote;
  bool keep_data = false;
  std::vector<std::string> extra_args;
  // Set by a destination in a drive of this console: the only folder the
  // jobs may write beneath.
  std::string writable_root;
};

struct SyncTaskWorkerSettings {
  std::string export_log_dir;
  int parallel_tasks = 0;  // less than 1: 1
  std::chrono::milliseconds connection_timeout{0};
  std::string rclone_executable, rclone_config_file;
  std::chrono::milliseconds rclone_kill_delay{0}, stats_interval{0};
};

struct SyncOutcome {
  std::vector<JobReport> reports;
  // Several job errors come as a model::CombinedError, kept whole here.
  std::shared_ptr<const vask::errors::Error> err;
};

// "task-1:a/b" gives "task-1" and "a/b"; no colon: "invalid dstFs".
std::pair<std::string, std::string> ParseDestinationFs(std::string_view dst_fs);

// One entry per source: the folder on disk and "<remote>:<destination>/<drive
// name>[/<last element of the resource path>]"; both empty for a source
// that was not resolved.
std::vector<SyncEntry> SyncRunEntries(const SyncParameters& p);

class SyncTaskWorker {
 public:
  using Emit = std::function<void(const SyncEvent&)>;
  // Whether the drive holding a folder on disk is a USB drive; throws when
  // the path names no drive. Required.
  using IsUSBPath = std::function<bool(const std::string& path)>;

  SyncTaskWorker(vask::logger::Logger logger, std::shared_ptr<rclone::RcloneClient> rc,
                 SyncTaskWorkerSettings settings, DriveLockTest* locks, JobRunner::DriveLocked source_locked,
                 IsUSBPath is_usb);
  ~SyncTaskWorker();
  SyncTaskWorker(const SyncTaskWorker&) = delete;
  SyncTaskWorker& operator=(const SyncTaskWorker&) = delete;

  // Starts the worker tasks once; a stopped worker does not start again.
  void Start();
  // Ends the worker tasks after their current job's stop (the jobs watch
  // the worker too); requests not yet taken come back "backup task stopped".
  void Stop();

  // Checks the destination, runs every job and reports "syncing" when a
  // worker task took the run, then "error" or "success" through emit. A
  // request that no worker task takes because the worker stopped fails
  // "backup task stopped" with empty reports.
  SyncOutcome Sync(const vask::ctx::Context& ctx, const Emit& emit, const SyncParameters& p);

  // The export log folder, the run id and the name joined.
  std::string LogFileFullPath(const model::Uuid& task_run_id, const std::string& name) const;
  // A run's export log opened for reading: only "<digits>.log", opened
  // beneath the run's folder with no link followed; anything else, a link
  // or what is no plain file, is "error list file not found".
  vask::files::UniqueFd OpenLogFile(const model::Uuid& task_run_id, const std::string& name) const;
  const SyncTaskWorkerSettings& Settings() const { return s_; }
  int ParallelTasks() const { return parallel_; }

  // Throws "destination folder not found", "destination is not a folder",
  // "destination drive is locked" or the rclone error mapped.
  void CheckDestinationLocal(const std::string& destination) const;
  void CheckDestination(const vask::ctx::Context& ctx, const std::string& remote_name,
                        const std::string& destination, const std::string& remote_type = "") const;

  // The client that reaches the remotes of one type instead of the
  // worker's own (the credential-injecting clients of the cloud types,
  // whose stored remotes hold no secret); set before Start.
  void UseClientFor(const std::string& remote_type, std::shared_ptr<rclone::RcloneClient> rc);

 private:
  struct Request {
    JobRequest job;
    bool taken = false, running = false;
  };
  void Work();

  vask::logger::Logger logger_;
  std::shared_ptr<rclone::RcloneClient> rc_;
  std::map<std::string, std::shared_ptr<rclone::RcloneClient>> typed_rc_;  // UseClientFor
  SyncTaskWorkerSettings s_;
  int parallel_;
  DriveLockTest* locks_;
  IsUSBPath is_usb_;
  JobRunner runner_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
  bool started_ = false, stopped_ = false;
  std::stop_source stop_;
  std::vector<std::thread> tasks_;
};

}  // namespace sundrel::remotebackup

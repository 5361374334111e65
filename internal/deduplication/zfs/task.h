#pragma once

// One deduplication estimate: "sudo zdb -S <dataset> --progress" on the
// drive's dataset, its progress read from standard error, its result stored
// in the task's row of zfs_deduplication_ratio_estimations.
//
// The command runs in a process group of its own. The group is signalled
// only while the command is known to run: the process id is cleared under
// the task's lock once the command has ended (waitid with WNOWAIT) and
// before it is reaped, so a signal never reaches a process that reused the
// id. Cancel blocks until Execute has returned.

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/zdpath/drive_path.h"
#include "vask/database/db.h"
#include "vask/logger/logger.h"

namespace sundrel::deduplication::zfs {

// Task states as stored.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCancelled = "cancelled";

// The dataset of a drive: "<pool>/.sundrel" and the drive's path below its
// service path, each component in unpadded URL-safe base64 ("P/.sundrel/
// TWVkaWE" for the shared drive Media). "pool id is empty", "drive path is
// nil".
std::string GetDatasetName(const std::string& pool_id, const zdpath::DrivePath* drive_path);

class Task {
 public:
  using OnUpdated = std::function<void(const std::string& task_id)>;

  Task(vask::logger::Logger logger, std::shared_ptr<vask::database::DB> db, std::string id, std::string pool_id,
       std::string drive_id, zdpath::DrivePathPtr drive_path, OnUpdated on_updated);
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Runs the estimate to its end; the row ends "succeeded", "failed" or
  // "cancelled". Throws on every outcome but success (kErrTaskCancelled
  // when the command was killed or the task cancelled before it ran).
  void Execute(std::stop_token stop);
  // Kills the command's process group while it runs ("sudo pkill -9 -g
  // PID"), cancels the task and waits for Execute to return. Never fails.
  void Cancel();

  const std::string& GetID() const { return id_; }
  const std::string& GetPoolID() const { return pool_id_; }
  const std::string& GetDriveID() const { return drive_id_; }
  unsigned GetProgress() const { return progress_.load(); }

 private:
  void Finish(std::string_view status, bool finished, std::int64_t savings, double ratio);
  // SIGKILL to the running command's group; the caller holds mu_.
  void KillGroupLocked();

  vask::logger::Logger logger_;
  std::shared_ptr<vask::database::DB> db_;
  const std::string id_;
  const std::string pool_id_;
  const std::string drive_id_;
  zdpath::DrivePathPtr drive_path_;
  OnUpdated on_updated_;

  std::atomic<unsigned> progress_{0};
  std::stop_source cancel_;
  std::mutex mu_;
  std::condition_variable done_;
  pid_t pid_ = 0;  // the running command's group, 0 when none runs
  bool executing_ = false;
};

}  // namespace sundrel::deduplication::zfs

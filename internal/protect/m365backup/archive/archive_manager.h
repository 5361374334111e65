#pragma once

// Zip archives of backed-up OneDrive items, built in the background. A job
// archives a selection of items (or a whole drive) of one user's backup at
// one version into "<dir>/<archive id>/<name>.zip"; the client follows it by
// its notifications or its status, downloads the zip and may delete it.
//
//   Archives archives(options);                        // owned by the start-up
//   ArchiveManager& m = archives.Manager();
//   std::string id = m.CreateArchive(vask::ctx::Background(), req, on_progress, on_done, service);
//   ArchiveProgress p = m.GetArchiveStatus(id);        // "in_progress", 0.42
//   auto [path, name] = m.GetArchivePath(id);          // once "completed"
//   m.DeleteArchive(id);
//
// At most `max_running` jobs build at once; the others wait "pending", and
// a request that would make more than `max_pending` wait is refused
// (kErrTooManyArchiveRequests). The zip is written under a temporary name
// and renamed to its own name only once it is complete and on disk, so a
// folder without a finished zip is a job of an earlier run that never
// completed: it reads "failed" and the clean-up removes it. A job fails
// "insufficient space" when the staging file system falls below
// `min_free_bytes` free, and removes its folder. Each folder records the
// task its archive was made from (RemoveTaskArchives). Jobs live in memory;
// after a restart only the staged folders remain.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/archive/jobs/job_table.h"
#include "internal/archive/jobs/staged_file.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace sundrel::protect::m365backup::service {
class Service;
}

namespace sundrel::protect::m365backup::archive {

inline constexpr std::string_view kDefaultArchiveDir = "/srv/.sundrel/.m365-archives";
inline constexpr std::string_view kArchiveDirSetting = "archiveDir";
inline constexpr std::uint64_t kMinFreeBytes = 1ull << 30;
inline constexpr int kMaxRunningArchives = 2;
inline constexpr int kMaxPendingArchives = 32;
inline constexpr std::chrono::milliseconds kProgressInterval{500};
inline constexpr std::chrono::hours kArchiveRetention{72};
inline constexpr std::chrono::hours kCleanupInterval{1};
// The file a folder's task id is kept in, and the name the zip is written
// under until it is complete; neither ends in ".zip".
inline constexpr std::string_view kTaskRecordName = ".task";
inline constexpr std::string_view kPartialName = sundrel::archive::jobs::kPartialName;

enum class ArchiveStatus { kPending, kInProgress, kCompleted, kFailed };
std::string_view StatusText(ArchiveStatus s);

// What a status query answers; `error_message` is empty unless failed.
struct ArchiveProgress {
  std::string status;
  double progress = 0;
  std::string error_message;
};

// One job started in this process: its names and its status record.
class ArchiveTask {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  ArchiveTask(std::string id, std::string task_id, std::string archive_path, std::string archive_name);

  void UpdateProgress(double fraction);
  // "completed" and "failed" also set the completion time.
  void SetStatus(ArchiveStatus status);
  // Status "failed" with the error's text.
  void SetError(const std::string& error);
  // Status, error text (empty unless failed) and fraction.
  std::tuple<ArchiveStatus, std::string, double> GetProgress() const;

  const std::string& ID() const { return id_; }
  const std::string& TaskID() const { return task_id_; }
  const std::string& ArchivePath() const { return archive_path_; }
  const std::string& ArchiveName() const { return archive_name_; }
  TimePoint CreatedAt() const { return record_.CreatedAt(); }
  std::optional<TimePoint> CompletedAt() const { return record_.EndedAt(); }

 private:
  const std::string id_;
  const std::string task_id_;
  const std::string archive_path_;
  const std::string archive_name_;
  sundrel::archive::jobs::Record record_;
};

// (fraction from 0 to 1, archive id) and (error or null, archive id).
using ProgressCallback = std::function<void(double fraction, const std::string& archive_id)>;
using CompletionCallback = std::function<void(const std::exception* error, const std::string& archive_id)>;

// Turns counts into the job's fraction: counting takes the first 5 %
// (0.05 x (1 - e^(-n / 2000)) for n items counted), writing the rest. Every
// fraction is stored in the task; the callback hears at most one every
// `interval`, and always the final 1.
class ArchiveProgressCalculator {
 public:
  static constexpr double kPrepareWeight = 0.05;
  static constexpr double kPrepareSmoothing = 2000;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  ArchiveProgressCalculator(ArchiveTask& task, ProgressCallback callback,
                            std::chrono::milliseconds interval = kProgressInterval, Clock now = {});

  void UpdatePrepareProgress(std::int64_t items_counted);
  void UpdateArchiveProgress(std::int64_t written, std::int64_t total);
  // Stores the fraction and passes it on when the last one passed on is
  // at least the interval old.
  void Report(double fraction);
  // Stores 1 and passes it on.
  void Finish();

 private:
  ArchiveTask& task_;
  ProgressCallback callback_;
  std::chrono::milliseconds interval_;
  Clock now_;
  std::optional<std::chrono::steady_clock::time_point> last_sent_;
};

struct ArchiveRequest {
  std::string task_id;
  std::string user_id;
  std::uint64_t version = 0;
  std::vector<std::string> item_ids;  // in this order; ignored for the whole drive
  bool whole_drive = false;
  std::string archive_name;           // ".zip" is appended when missing
};

struct ArchiveManagerOptions {
  std::string dir = std::string(kDefaultArchiveDir);
  vask::logger::Logger logger;
  int max_running = kMaxRunningArchives;
  int max_pending = kMaxPendingArchives;
  std::uint64_t min_free_bytes = kMinFreeBytes;
  std::chrono::milliseconds progress_interval = kProgressInterval;
  std::chrono::milliseconds retention = kArchiveRetention;
  std::chrono::milliseconds cleanup_interval = kCleanupInterval;
  // Runs the clean-up at once and then every interval, from construction.
  bool start_cleanup = true;
  // The free bytes of the file system holding a path; unset: statvfs.
  std::function<std::uint64_t(const std::string& path)> free_bytes;
};

// The zip file name of a requested name: ".zip" appended unless the name
// is longer than 4 bytes and ends in ".zip".
std::string ArchiveFileName(std::string_view name);
// One file name: not empty, "." or "..", no "/", "\" or NUL, and with its
// ".zip" at most 255 bytes.
bool ValidArchiveName(std::string_view name);
// The canonical lower-case text of a UUID, or none.
std::optional<std::string> CanonicalArchiveID(std::string_view text);
// A random (version 4) UUID in canonical text.
std::string NewArchiveID();
// Removes, beneath `dir`, the staged folders recorded for any of the tasks;
// returns how many. Failures are logged.
int RemoveStagedArchivesOfTasks(const std::string& dir, const std::vector<std::string>& task_ids,
                                const vask::logger::Logger& logger);

class ArchiveManager {
 public:
  explicit ArchiveManager(ArchiveManagerOptions options);
  // Cancels every job and waits for them and for the clean-up routine.
  ~ArchiveManager();
  ArchiveManager(const ArchiveManager&) = delete;
  ArchiveManager& operator=(const ArchiveManager&) = delete;

  // Makes the folder and records a "pending" job that runs in the
  // background under `ctx`; returns its id. An invalid name fails
  // kErrInvalidArchiveName, a full waiting line kErrTooManyArchiveRequests,
  // the folder "create archive dir: ...". The callbacks may be empty; they
  // run on the job's thread. A job whose archive is deleted while it runs
  // is cancelled and calls neither again.
  std::string CreateArchive(const vask::ctx::Context& ctx, const ArchiveRequest& request, ProgressCallback progress,
                            CompletionCallback completion, service::Service& svc);
  // kErrArchiveNotFound when neither a job nor a folder has the id.
  ArchiveProgress GetArchiveStatus(const std::string& archive_id);
  // The zip's path and name; kErrArchiveNotReady for a job not completed.
  std::pair<std::string, std::string> GetArchivePath(const std::string& archive_id);
  // Cancels a running job and waits for it, forgets it and removes its
  // folder; kErrArchiveNotFound when no folder is left.
  void DeleteArchive(const std::string& archive_id);
  // Removes folders older than the retention whose names are archive ids,
  // and folders of earlier runs without a finished zip.
  void CleanupExpiredArchives();
  // Cancels the task's jobs and waits until they have ended.
  void CancelTaskArchives(const std::string& task_id);
  // Cancels and waits for the tasks' jobs, then removes their folders.
  void RemoveTaskArchives(const std::vector<std::string>& task_ids);

  const std::string& Dir() const { return options_.dir; }
  // Jobs waiting for a builder and jobs building.
  std::pair<int, int> Load() const;

 private:
  struct Job;
  void Run(Job& job, service::Service& svc);
  void Build(Job& job, service::Service& svc);
  void Fail(Job& job, const std::exception& e);
  // Cancels the jobs chosen and waits for them to end.
  void CancelAndWait(const std::function<bool(const Job&)>& which, bool forget);
  std::uint64_t FreeBytes(const std::string& path) const;
  // The finished zip's name in a staged folder, none without one;
  // kErrArchiveNotFound without the folder.
  std::optional<std::string> StagedZip(const std::string& archive_id) const;
  std::string FolderPath(const std::string& id) const { return options_.dir + "/" + id; }

  ArchiveManagerOptions options_;
  vask::logger::Logger logger_;
  std::jthread cleanup_;
  // The jobs; their threads are joined by the destructor before the members go.
  sundrel::archive::jobs::Table jobs_;
};

// The program's one manager of these archives, owned by the start-up: made
// on the first request with the options given here (so the hourly clean-up
// starts with the first archive), destroyed with the holder.
class Archives {
 public:
  explicit Archives(ArchiveManagerOptions options) : options_(std::move(options)) {}
  Archives(const Archives&) = delete;
  Archives& operator=(const Archives&) = delete;

  ArchiveManager& Manager();
  // Removes the staged archives of the tasks: through the manager when it
  // has been made (its jobs are cancelled first), else in the configured
  // folder directly.
  void RemoveArchivesOfTasks(const std::vector<std::string>& task_ids);
  // Cancels the task's running jobs, when the manager has been made.
  void CancelArchivesOfTask(const std::string& task_id);

 private:
  ArchiveManager* Made();

  const ArchiveManagerOptions options_;
  std::mutex mu_;
  std::unique_ptr<ArchiveManager> manager_;
};

}  // namespace sundrel::protect::m365backup::archive

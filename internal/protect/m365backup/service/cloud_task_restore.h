#pragma once

// The cloud restore of a whole task: every user with data of the task in
// the cloud is restored to one version by the per-user cloud restore, a few
// users at once. A task has at most one such restore; its reservation in
// the tracker is also how it is cancelled.
//
//   auto r = restores.ReserveTaskRestore(vask::ctx::Background(), task_id);  // 409 text on conflict
//   restores.Launch(std::move(r), task_id, 7, cb);  // releases the reservation at the end
//   restores.RestoreTracker().Cancel(task_id);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/protect/m365backup/cloud/cloud_backup.h"
#include "vask/ctx/context.h"
#include "vask/logger/logger.h"
#include "vask/workers/task_group.h"

namespace sundrel::protect::m365backup::service {

// The running cloud restores by task. Each entry carries a token of its
// own, so a late release of a cancelled restore never frees a newer
// reservation of the same task.
class CloudRestoreTracker {
 public:
  // The entry's token; "cloud restore already in progress for task %s"
  // (kind conflict) when the task has one.
  std::uint64_t Add(const std::string& task_id, std::function<void()> cancel);
  // Removes the entry when it is still the one of `token`.
  void Remove(const std::string& task_id, std::uint64_t token);
  // Cancels and removes the task's entry; false when it has none.
  bool Cancel(const std::string& task_id);
  bool Running(const std::string& task_id);
  // Cancels every entry.
  void CancelAll();

 private:
  struct Entry {
    std::uint64_t token = 0;
    std::function<void()> cancel;
  };
  std::mutex mu_;
  std::map<std::string, Entry> jobs_;
  std::uint64_t next_ = 0;
};

struct CloudRestoreReservation {
  // Ends with the parent, a Cancel of the tracker or the release.
  vask::ctx::Context ctx;
  // Removes the reservation (only its own) and cancels its context.
  std::function<void()> release;
};

class TaskCloudRestorer {
 public:
  // The user ids of the task with data in the cloud.
  using UserLister = std::function<std::vector<std::string>(const vask::ctx::Context&, const std::string& task_id)>;
  // One user's restore; throws its failure.
  using UserRestore =
      std::function<void(const vask::ctx::Context&, const std::string& task_id, const std::string& user_id,
                         std::uint64_t version, const cloud::CloudRestoreStatusCallback& callback)>;

  // `concurrency` is read at each run (1..5; another value gives 5).
  TaskCloudRestorer(UserLister list_users, UserRestore restore_user, std::function<int()> concurrency,
                    vask::logger::Logger logger);
  // Stops and waits for the restores started by Launch.
  ~TaskCloudRestorer();

  CloudRestoreTracker& RestoreTracker() { return tracker_; }
  // Throws the tracker's conflict.
  CloudRestoreReservation ReserveTaskRestore(const vask::ctx::Context& ctx, const std::string& task_id);
  // Restores every cloud user of the task, at most `concurrency` at once;
  // one user's failure neither stops nor cancels the others. Throws the
  // first user's failure, else "context canceled" after a cancel. No user:
  // returns at once without a report.
  void ExecuteTaskCloudRestoreLocked(const vask::ctx::Context& ctx, const std::string& task_id, std::uint64_t version,
                                     const cloud::CloudRestoreStatusCallback& callback);
  // Reserves, runs and releases.
  void ExecuteTaskCloudRestore(const vask::ctx::Context& ctx, const std::string& task_id, std::uint64_t version,
                               const cloud::CloudRestoreStatusCallback& callback);
  // Runs ExecuteTaskCloudRestoreLocked under the reservation in a routine
  // of its own and releases it at the end; a failure is logged with the
  // task id ("task cloud restore failed: ...").
  void Launch(CloudRestoreReservation reservation, const std::string& task_id, std::uint64_t version,
              cloud::CloudRestoreStatusCallback callback);
  // Resumes one user's restore cut short by a stop, under the reservation,
  // without reports; failures are logged. The reservation is released at
  // the end.
  void LaunchResume(CloudRestoreReservation reservation, const std::string& task_id, const std::string& user_id,
                    std::uint64_t version);
  // Cancels every restore and waits for the launched routines (the
  // service's stop).
  void Shutdown();

 private:
  UserLister list_users_;
  UserRestore restore_user_;
  std::function<int()> concurrency_;
  vask::logger::Logger logger_;
  CloudRestoreTracker tracker_;
  // Starts `body` in a routine of its own.
  void Run(std::function<void()> body);
  // The launched routines. Last: they use everything above, so they are
  // joined first.
  vask::workers::TaskGroup runs_;
};

}  // namespace sundrel::protect::m365backup::service

// The whole-task cloud restore: the tracker of running restores, the
// reservation, and the run over the task's cloud users with a fixed number
// of places.

#include "internal/protect/m365backup/service/cloud_task_restore.h"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "internal/protect/m365backup/cloud/keys.h"
#include "internal/protect/m365backup/service/service.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::service {

namespace errs = vask::errors;

namespace {

// A child of `parent` that also ends by its own cancel; the cancel keeps
// the link to the parent alive.
struct Child {
  vask::ctx::Context ctx;
  // Each copy of this function shares ownership of the stop source and of the link, so ctx follows
  // the parent only while some copy of cancel exists.
  std::function<void()> cancel;
};
Child WithCancel(const vask::ctx::Context& parent) {
  // Both objects are on the heap because the returned cancel is copied into the tracker and into a
  // reservation, and each copy must act on the same source.
  auto src = std::make_shared<std::stop_source>();
  auto link = std::make_shared<std::optional<std::stop_callback<std::function<void()>>>>();
  if (parent.StopToken().stop_possible()) {
    // A stop_callback built on a token that has already stopped runs at once, so a child of an
    // ended parent starts out ended.
    link->emplace(parent.StopToken(), std::function<void()>([src] { src->request_stop(); }));
  }
  return {parent.WithStopToken(src->get_token()), [src, link] { src->request_stop(); }};
}

errs::Error Canceled() {
  return errs::Error(errs::Kind::kCanceled, "context canceled", std::string(errs::codes::kContextCanceled));
}

}  // namespace

std::uint64_t CloudRestoreTracker::Add(const std::string& task_id, std::function<void()> cancel) {
  std::lock_guard lock(mu_);
  // The check and the insert share one lock, so of two simultaneous requests for a task exactly
  // one gets the entry. A refused request throws before the counter moves.
  if (jobs_.count(task_id)) {
    throw errs::Conflict(fmt::format("cloud restore already in progress for task {}", task_id));
  }
  // Counting starts at 1, so 0, the default of an Entry, is not handed out as a token.
  const std::uint64_t token = ++next_;
  jobs_[task_id] = {token, std::move(cancel)};
  return token;
}

void CloudRestoreTracker::Remove(const std::string& task_id, std::uint64_t token) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(task_id);
  // Example: a restore with token 1 is cancelled and a new one of the same task gets token 2. The
  // late Remove with token 1 finds 2 and leaves the newer entry alone.
  if (it != jobs_.end() && it->second.token == token) jobs_.erase(it);
}

bool CloudRestoreTracker::Cancel(const std::string& task_id) {
  // The function is moved out and called after the lock ends. Requesting a stop runs the
  // registered stop callbacks on this thread, and one that came back to the tracker would block on
  // mu_.
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(task_id);
    if (it == jobs_.end()) return false;
    cancel = std::move(it->second.cancel);
    jobs_.erase(it);
  }
  if (cancel) cancel();
  // True means that the stop was requested, not that the run has ended. The task can be reserved
  // again from here on while the old routine still winds down.
  return true;
}

void CloudRestoreTracker::CancelAll() {
  std::map<std::string, Entry> jobs;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the tracker in one step, so the cancels run without the lock as in Cancel.
    // An entry added after the swap is not touched.
    jobs.swap(jobs_);
  }
  for (auto& [task, entry] : jobs) {
    if (entry.cancel) entry.cancel();
  }
}

bool CloudRestoreTracker::Running(const std::string& task_id) {
  std::lock_guard lock(mu_);
  // Tells whether a reservation is held. It turns false at a Cancel, even if the routine behind it
  // is still finishing.
  return jobs_.count(task_id) > 0;
}

TaskCloudRestorer::TaskCloudRestorer(UserLister list_users, UserRestore restore_user, std::function<int()> concurrency,
                                     vask::logger::Logger logger)
    : list_users_(std::move(list_users)),
      restore_user_(std::move(restore_user)),
      concurrency_(std::move(concurrency)),
      logger_(std::move(logger)) {}

TaskCloudRestorer::~TaskCloudRestorer() { Shutdown(); }

void TaskCloudRestorer::Shutdown() {
  // The order matters: the launched bodies ignore the group's stop token, so without the cancel
  // first, Stop would wait for the restores to run to their natural end.
  tracker_.CancelAll();
  runs_.Stop();
}

// The routines end through their reservation's context (the tracker's
// cancel), not the group's stop token.
void TaskCloudRestorer::Run(std::function<void()> body) {
  runs_.Start([body = std::move(body)](std::stop_token) { body(); });
}

void TaskCloudRestorer::Launch(CloudRestoreReservation reservation, const std::string& task_id, std::uint64_t version,
                               cloud::CloudRestoreStatusCallback callback) {
  // The closure owns the reservation, the ids and the callback, because Launch returns before the
  // body runs. The captured this stays valid since the destructor waits for the routines.
  Run([this, r = std::move(reservation), task_id, version, callback = std::move(callback)] {
    try {
      ExecuteTaskCloudRestoreLocked(r.ctx, task_id, version, callback);
    } catch (const errs::Error& e) {
      logger_.Errorf("task cloud restore failed: {} (taskId={})", e.what(), task_id);
    } catch (const std::exception& e) {
      logger_.Errorf("task cloud restore panicked: {} (taskId={})", e.what(), task_id);
    }
    // Reached after success and after either catch, so the task becomes free for a new restore in
    // each of these cases.
    r.release();
  });
}

void TaskCloudRestorer::LaunchResume(CloudRestoreReservation reservation, const std::string& task_id,
                                     const std::string& user_id, std::uint64_t version) {
  Run([this, r = std::move(reservation), task_id, user_id, version] {
    try {
      // Calls the one user's restore directly instead of the run over all users. It still holds
      // the reservation of the whole task, so a full restore of that task conflicts until this
      // ends.
      restore_user_(r.ctx, task_id, user_id, version, nullptr);
    } catch (const errs::Error& e) {
      logger_.Errorf("cloud restore resume failed: task={} user={} version={}: {}", task_id, user_id, version,
                     e.what());
    } catch (const std::exception& e) {
      logger_.Errorf("cloud restore resume panicked: {}", e.what());
    }
    r.release();
  });
}

CloudRestoreReservation TaskCloudRestorer::ReserveTaskRestore(const vask::ctx::Context& ctx,
                                                              const std::string& task_id) {
  Child child = WithCancel(ctx);
  std::uint64_t token = 0;
  try {
    // The tracker gets a copy of the cancel, so RestoreTracker().Cancel(task_id) ends the same
    // context that the reservation hands to the restore.
    token = tracker_.Add(task_id, child.cancel);
  } catch (...) {
    child.cancel();
    throw;
  }
  // Release can follow a Cancel without harm: the token check in Remove spares a newer entry, and
  // a second stop request does nothing. It uses this, so the restorer must outlive the
  // reservation.
  return {child.ctx, [this, task_id, token, cancel = child.cancel] {
            tracker_.Remove(task_id, token);
            cancel();
          }};
}

void TaskCloudRestorer::ExecuteTaskCloudRestoreLocked(const vask::ctx::Context& ctx, const std::string& task_id,
                                                      std::uint64_t version,
                                                      const cloud::CloudRestoreStatusCallback& callback) {
  // Takes no reservation and checks for none: the caller must already hold the task's, and ctx
  // should be that reservation's context so that a cancel reaches the users.
  std::vector<std::string> users;
  try {
    users = list_users_(ctx, task_id);
  } catch (const std::exception& e) {
    throw errs::Error("list cloud users", e);
  }
  if (users.empty()) return;

  int places = concurrency_ ? concurrency_() : cloud::kDefaultTaskRestoreConcurrency;
  // The limit is clamped to the default, not to the nearest bound: 3 stays 3, while 0 and 9 both
  // become 5.
  if (places < 1 || places > cloud::kDefaultTaskRestoreConcurrency) places = cloud::kDefaultTaskRestoreConcurrency;
  Child group = WithCancel(ctx);
  std::mutex mu;
  std::condition_variable_any freed;
  int busy = 0;
  // The first failure in time, not in the order of the list. Later ones are dropped by record.
  std::optional<errs::Error> first;
  const auto record = [&](errs::Error e) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(e);
  };

  // Declared after the state the threads use, so if starting a thread throws, the jthreads are
  // joined before the mutex, the condition and the error are destroyed.
  std::vector<std::jthread> members;
  members.reserve(users.size());
  for (const std::string& user : users) {
    // One thread per user, of which at most places get past the wait. The user is copied, and the
    // rest is captured by reference, which holds because this function joins the threads before it
    // returns.
    members.emplace_back([&, user] {
      {
        std::unique_lock lock(mu);
        // With 2 places and users a, b and c, c sleeps here until a or b lowers busy, or until the
        // group's context ends. If a place is free the wait succeeds even after a stop, and the
        // user's restore then receives the ended context.
        freed.wait(lock, group.ctx.StopToken(), [&] { return busy < places; });
        if (busy >= places) return;  // the group ended while waiting
        ++busy;
      }
      try {
        restore_user_(group.ctx, task_id, user, version, callback);
      } catch (const errs::Error& e) {
        // An expected failure is only recorded. The group is not cancelled, so the other users go
        // on.
        record(e);
      } catch (const std::exception& e) {
        // A fault the user's restore did not expect stays that user's.
        logger_.Errorf("user cloud restore panicked: {} (taskId={}, userId={})", e.what(), task_id, user);
        if (callback) {
          // The callback's own exception is swallowed here, since one leaving the thread's
          // function would terminate the process and the place would not be given back.
          try {
            callback(task_id, user, "failed", cloud::CloudRestoreResult{}, {"PanicRecovered"});
          } catch (const std::exception&) {
          }
        }
        record(errs::Internal(fmt::format("user {} panicked: {}", user, e.what())));
      }
      {
        // Lowered under the lock, so a waiter cannot test the old count and then fall asleep past
        // the notification.
        std::lock_guard lock(mu);
        --busy;
      }
      freed.notify_all();
    });
  }
  for (std::jthread& m : members) m.join();
  group.cancel();
  // Read without the lock, as the members have been joined. A user's failure takes precedence over
  // the cancellation.
  if (first) throw *first;
  // Asks the caller's context, because the group's own was ended just above and would look
  // cancelled after every run.
  if (ctx.Done()) throw Canceled();
}

void TaskCloudRestorer::ExecuteTaskCloudRestore(const vask::ctx::Context& ctx, const std::string& task_id,
                                                std::uint64_t version,
                                                const cloud::CloudRestoreStatusCallback& callback) {
  // A conflict is thrown from here, before there is anything to release. From the next line on
  // both ways out release exactly once.
  CloudRestoreReservation r = ReserveTaskRestore(ctx, task_id);
  try {
    ExecuteTaskCloudRestoreLocked(r.ctx, task_id, version, callback);
  } catch (...) {
    r.release();
    throw;
  }
  r.release();
}

}  // namespace sundrel::protect::m365backup::service

namespace sundrel::protect::m365backup::service {

TaskCloudRestorer* Service::CloudTaskRestores() {
  std::shared_ptr<cloud::CloudBackupService> cloud = Cloud();
  if (!cloud) return nullptr;
  // The lock makes concurrent first callers build one restorer. The service keeps ownership, and
  // the returned pointer must not be deleted.
  std::lock_guard lock(cloud_task_restore_mu_);
  if (!cloud_task_restorer_) {
    cloud::CloudBackupService* c = cloud.get();
    cloud_task_restorer_ = std::make_unique<TaskCloudRestorer>(
        [this, c](const vask::ctx::Context& ctx, const std::string& task_id) {
          std::vector<std::string> users;
          // With "/" as the delimiter the listing yields one entry per user below the task's
          // prefix instead of one per stored object.
          for (std::string& user : c->Storage().ListCommonPrefixes(
                   ctx, cloud::TaskEntitiesPrefix(task_id, model::EntityType::kUser), "/")) {
            // Names from the cloud become buckets and database paths.
            try {
              // An invalid name drops that user only. If no name passes, the list is empty and the
              // run returns without restoring anything.
              ValidUserID(user);
            } catch (const std::exception& e) {
              logger_.Warnf("task cloud restore: skipping user {}: {}", user, e.what());
              continue;
            }
            users.push_back(std::move(user));
          }
          return users;
        },
        [c](const vask::ctx::Context& ctx, const std::string& task_id, const std::string& user_id,
            std::uint64_t version, const cloud::CloudRestoreStatusCallback& callback) {
          c->ExecuteCloudRestore(ctx, task_id, user_id, version, callback);
        },
        [c] { return c->TaskRestoreConcurrency(); }, logger_);
  }
  return cloud_task_restorer_.get();
}

void Service::ResumeCloudRestores() {
  std::shared_ptr<cloud::CloudBackupService> cloud = Cloud();
  TaskCloudRestorer* restores = CloudTaskRestores();
  // The exchange stands last on purpose: a call made before the cloud is configured stops at the
  // earlier tests and does not use up the single resume.
  if (!cloud || !restores || cloud_restores_resumed_.exchange(true)) return;
  std::vector<model::CloudPendingRestore> rows;
  try {
    rows = store_.GetPendingCloudRestores();
  } catch (const std::exception& e) {
    logger_.Warnf("failed to query pending cloud restores: {}", e.what());
    return;
  }
  for (const model::CloudPendingRestore& row : rows) {
    std::string task_id;
    try {
      task_id = CanonicalTaskID(row.task_id);
      // The user names the bucket and database the restore writes.
      ValidUserID(row.user_id);
      // OpenTask may throw or give null. The throw brings the second case into the same handler,
      // which drops the row so that it is not tried again at the next start.
      if (!manager_->OpenTask(task_id)) throw vask::errors::NotFound("task not found");
    } catch (const std::exception& e) {
      logger_.Warnf("skip resume cloud restore: task {} not accessible: {}", row.task_id, e.what());
      try {
        // Uses the ids as stored, since the canonical form may differ from the row's key or may
        // not exist when the id could not be parsed.
        store_.DeleteCloudPendingRestore(row.task_id, row.user_id);
      } catch (const std::exception& del) {
        logger_.Warnf("delete pending cloud restore of task {}: {}", row.task_id, del.what());
      }
      continue;
    }
    CloudRestoreReservation reservation;
    try {
      // A task has one reservation, so a second row of the same task met while the first still
      // runs is logged and left in the store. The cloud service's context is the parent, so its
      // end also ends the resumed restore.
      reservation = restores->ReserveTaskRestore(cloud->Context(), task_id);
    } catch (const std::exception& e) {
      logger_.Warnf("skip resume: {}", e.what());
      continue;
    }
    logger_.Infof("resuming cloud restore: task={} user={} version={}", task_id, row.user_id, row.target_version);
    restores->LaunchResume(std::move(reservation), task_id, row.user_id, row.target_version);
  }
}

std::string Service::GetCloudUserDisplayName(const std::string& task_id, const std::string& user_id) {
  try {
    // The task row supplies the tenant under which the user is looked up, so it must be read
    // first. A failure of either lookup is not passed on to the caller.
    const model::M365BackupTask task = store_.GetTask(task_id);
    return store_.GetUser(vask::ctx::Background(), task.tenant_id, user_id).display_name;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace sundrel::protect::m365backup::service

/*
 * Entries reach the cleaner from the pool watchers, from the scan when a pool becomes ready and
 * from Routine, and all of them pass through Enqueue. Enqueue checks the entry, hands a delete
 * task to the priority queue and starts a waiting thread that shares a ResultChannel with the
 * task. That thread, in Wait, reads the outcome and completes the entry, queues it again or parks
 * it. Four mutexes guard separate groups of state, and no method here holds two of them at once.
 * Stop relies on a fixed order: watchers, channels, workers, waiting threads, then the busy
 * controller.
 */
#include "internal/subvol/cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/daemon.h"
#include "internal/fswatcher/fswatcher.h"
#include "internal/subvol/watcher.h"
#include "internal/taskqueue/errors.h"
#include "internal/taskqueue/manager.h"
#include "internal/taskqueue/queue.h"
#include "internal/zdc/snapshot/snapshot.h"
#include "internal/zdpath/service_path.h"
#include "pkg/osext/osext.h"
#include "vask/errors/error.h"
#include "vask/workers/task_group.h"

namespace sundrel::subvol {

using vask::errors::Error;
using vask::errors::Kind;
namespace multipool = storage::multipool;

Settings ReadSettings(const vask::config::Section& section) {
  Settings s;
  s.queue_size = section.Integer("queueSize", 0);
  s.worker_concurrency = section.Integer("workerConcurrency", 0);
  s.check_interval = section.Duration("checkInterval", std::chrono::nanoseconds(0));
  s.window_size = section.Duration("windowSize", std::chrono::nanoseconds(0));
  const nlohmann::json& raw = section.Raw();
  // The threshold is taken from the raw JSON, so an integer such as 1 is accepted as 1.0; a
  // missing or non-numeric value leaves it at 0.
  if (raw.is_object()) {
    auto it = raw.find("busyThreshold");
    if (it != raw.end() && it->is_number()) s.busy_threshold = it->get<double>();
  }
  s.schedule = section.Text("schedule");
  return s;
}

namespace {

// Gives "x" for "/p/.deleted/x" and an empty name for a path ending in a slash, which Enqueue
// refuses.
std::string BaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class CleanerImpl final : public Cleaner, public std::enable_shared_from_this<CleanerImpl> {
 public:
  explicit CleanerImpl(Deps deps) : deps_(std::move(deps)), settings_(deps_.settings), logger_(deps_.logger) {
    if (settings_.check_interval <= std::chrono::nanoseconds(0)) {
      logger_.Warnf("subvol cleaner check interval {}ns is not positive, using {}s", settings_.check_interval.count(),
                    kDefaultCheckInterval.count());
      settings_.check_interval = kDefaultCheckInterval;
    }
    // Replaced by a function returning no type, so that Enqueue can call it without a check.
    if (!deps_.file_system_type) deps_.file_system_type = [] { return std::string(); };
    task_mgr_ = taskqueue::NewManager(
        taskqueue::WithTaskQueue(taskqueue::NewPriorityQueue(taskqueue::WithCapacity(settings_.queue_size))),
        taskqueue::WithConcurrency(settings_.worker_concurrency), taskqueue::WithLogger(logger_));
    busy_ = std::make_unique<BusyStateController>(
        logger_, BusyOptions{.check_interval = settings_.check_interval,
                             .max_window = settings_.window_size,
                             .busy_threshold = settings_.busy_threshold,
                             .now = deps_.now});
    // Set before Start, so the first change of state already finds its receiver.
    busy_->SetCallback([this](bool busy) { OnBusyChanged(busy); });
    busy_->Start();
    fs_watcher_ = fswatcher::NewWatcher(logger_);
  }

  ~CleanerImpl() override { Stop(); }

  void Start() override {
    task_mgr_->Start();
    logger_.Info("subvol cleaner started");
  }

  void Stop() override {
    {
      // Closed first, so the watchers stop feeding Enqueue while the rest is taken down.
      std::lock_guard lock(mu_);
      for (auto& [pool, w] : watchers_) w->Close();
    }
    std::set<std::shared_ptr<ResultChannel>> channels;
    {
      std::lock_guard lock(waits_mu_);
      // A second call, such as the one from the destructor after an explicit Stop, ends here.
      if (stopped_) return;
      stopped_ = true;
      // Moved out under the lock and closed after it: a woken waiting thread takes waits_mu_ in
      // EndWait. From here on Enqueue refuses new entries, so no channel is added that this loop
      // would miss.
      channels.swap(channels_);
    }
    stop_.request_stop();
    // A run handing over its outcome, and every waiting task, return now;
    // a commit in progress finishes before the workers end.
    for (const auto& c : channels) c->Close();
    task_mgr_->Stop();
    {
      std::unique_lock lock(waits_mu_);
      // An Enqueue that registered before stopped_ was set may not have started its thread yet.
      // The count covers that gap, so waiters_ is stopped only after the last such thread was
      // started and has finished its wait.
      waits_cv_.wait(lock, [this] { return active_waits_ == 0; });
    }
    waiters_.Stop();
    // Tasks hold a raw pointer to the controller as their reporter, so it is stopped after the
    // workers.
    busy_->Stop();
    fs_watcher_->Close();
    logger_.Info("subvol cleaner stopped");
  }

  multipool::OnStoragePoolReadyFn OnStoragePoolReady() override {
    // The callback holds a weak reference: registering it with the pool manager does not keep the
    // cleaner alive, and a call after its destruction does nothing.
    return [weak = weak_from_this()](const vask::ctx::Context&, const multipool::StoragePoolReadyData& d) {
      if (auto self = weak.lock()) self->PoolReady(d.id);
    };
  }

  multipool::OnStoragePoolNotReadyFn OnStoragePoolNotReady() override {
    return [weak = weak_from_this()](const vask::ctx::Context&, const multipool::StoragePoolNotReadyData& d) {
      if (auto self = weak.lock()) self->PoolNotReady(d.id);
    };
  }

  void Routine() override {
    std::vector<zdpath::ServicePathPtr> paths;
    try {
      paths = deps_.service_paths->AllServicePaths();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get all service paths: {}", e.what());
      return;
    }
    for (const auto& sp : paths) {
      // Without a provision_state function no pool counts as provisioned, and the scan queues
      // nothing.
      if (!deps_.provision_state || deps_.provision_state(sp->StoragePoolID()) != multipool::kProvisioned) continue;
      Restore(sp->String());
    }
  }

  bool IsBusy() override { return busy_->IsBusy(); }

  std::vector<std::string> Items() override {
    std::vector<std::shared_ptr<taskqueue::Task>> tasks;
    try {
      tasks = task_mgr_->GetTasks();
    } catch (const std::exception& e) {
      throw Error("get tasks", e);
    }
    std::vector<std::string> names;
    {
      std::lock_guard lock(retry_mu_);
      for (const auto& [name, at] : dead_letters_) names.push_back(BaseName(name));
    }
    for (const auto& t : tasks) names.push_back(BaseName(t->Name()));
    std::sort(names.begin(), names.end());
    // A name may be both parked and queued, or stand in two pools; unique needs the sorted order
    // to drop such repeats.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }

  void SetOnChangeHook(ChangeHook hook) override {
    std::lock_guard lock(hooks_mu_);
    on_change_ = std::move(hook);
  }
  void SetOnCompleteHook(CompleteHook hook) override {
    std::lock_guard lock(hooks_mu_);
    on_complete_ = std::move(hook);
  }
  void SetResourceReleaseFn(ResourceReleaseFn fn) override {
    std::lock_guard lock(hooks_mu_);
    resource_release_ = std::move(fn);
  }

 private:
  TimePoint Now() const { return deps_.now ? deps_.now() : std::chrono::system_clock::now(); }

  void PoolReady(const std::string& pool_id) {
    std::string service_path;
    try {
      service_path = deps_.service_paths->GetServicePathByStoragePoolID(pool_id)->String();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to setup watcher for storage pool {}: {}", pool_id, e.what());
      return;
    }
    try {
      // The watcher is set up before the scan, so that an entry arriving in between is not missed.
      // One found by both is queued once, since the queue refuses the second task. A failure here
      // does not prevent the scan.
      SetupWatcher(pool_id, service_path);
      logger_.Infof("setup watcher for storage pool {} successfully", pool_id);
    } catch (const std::exception& e) {
      logger_.Errorf("failed to setup watcher for storage pool {}: {}", pool_id, e.what());
    }
    Restore(service_path);
  }

  // Ends only the watching; deletions of this pool that are already queued stay in the queue.
  void PoolNotReady(const std::string& pool_id) {
    {
      std::lock_guard lock(mu_);
      if (auto it = watchers_.find(pool_id); it != watchers_.end()) {
        it->second->Close();
        watchers_.erase(it);
      }
    }
    logger_.Infof("unset watcher for storage pool {} successfully", pool_id);
  }

  void SetupWatcher(const std::string& pool_id, const std::string& service_path) {
    std::lock_guard lock(mu_);
    // A second ready event without a not-ready event in between keeps the existing watcher and
    // reports a conflict.
    if (watchers_.contains(pool_id)) {
      throw Error(Kind::kConflict, std::string(kErrSetupAlready), std::string(kErrSetupAlready));
    }
    try {
      watchers_[pool_id] = std::make_unique<PoolWatcher>(
          logger_, *fs_watcher_, service_path + "/" + std::string(kDeletedDir),
          [this](const std::string& full_path) { Enqueue(full_path); });
    } catch (const std::exception& e) {
      // Leaves no slot for the pool, so the next ready event can try again.
      watchers_.erase(pool_id);
      throw Error("new watcher", e);
    }
  }

  // Queues every entry of the service path's `.deleted`, in name order.
  void Restore(const std::string& service_path) {
    const std::string dir = service_path + "/" + std::string(kDeletedDir);
    std::vector<std::string> names;
    // O_NOFOLLOW makes the open fail when `.deleted` is itself a symbolic link, so the scan cannot
    // be led into another folder.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (d == nullptr) {
      // Saved before close, which may overwrite errno. Once fdopendir succeeds, the stream owns
      // the descriptor and closedir closes it.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      logger_.Errorf("failed to read dir {}: {}", dir, osext::PathError("open", dir, err).what());
      return;
    }
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      names.push_back(std::move(name));
    }
    ::closedir(d);
    // readdir gives no useful order; sorting makes the order of queueing repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string full = dir + "/" + name;
      try {
        Enqueue(full);
      } catch (const std::exception& e) {
        if (stop_.stop_requested()) return;  // a scan during the stop
        // An entry that is still queued or running is normal for a repeated scan and is passed
        // over without a log line. Other errors are logged, and the loop goes on with the next
        // entry.
        if (!vask::errors::HasCode(e, taskqueue::kErrTaskAlreadyExisted)) {
          logger_.Errorf("failed to enqueue {}: {}", full, e.what());
        }
      }
    }
  }

  // Throws on a name or path that is not a direct entry of `.deleted`, on a duplicate and after
  // Stop. A parked entry is skipped with a warning and no exception, so a return does not prove
  // that a task was queued.
  void Enqueue(const std::string& full_path) {
    const std::string name = BaseName(full_path);
    if (name.empty() || name == "." || name == "..") {
      throw Error(Kind::kInvalid, std::string(kErrNotDeletedEntry), std::string(kErrNotDeletedEntry));
    }
    const auto parsed = zdc::snapshot::ParseDeferredDeletionName(name);
    // A name that does not parse as a deferred deletion is still accepted, just without priority.
    const bool prioritized = parsed && parsed->prioritized;
    {
      std::lock_guard lock(retry_mu_);
      if (auto it = dead_letters_.find(name); it != dead_letters_.end()) {
        // Nothing wakes a parked entry by itself; its age is checked when it is offered again.
        // Parked at 10:00, it is skipped at 10:59 and accepted at 11:00, as the age is then no
        // longer below the hour. Clearing the count gives it all its attempts back.
        if (Now() - it->second < kDeadLetterTTL) {
          logger_.Warnf("task {} is already in dead letter queue, skip", name);
          return;
        }
        dead_letters_.erase(it);
        retry_counts_.erase(name);
      }
    }
    zdpath::SplitServicePath split;
    try {
      split = deps_.service_paths->ParseServicePath(full_path);
    } catch (const std::exception& e) {
      throw Error("parse service path", e);
    }
    // For "<service path>/.deleted/a" the rest is "/.deleted/a" and matches. For "<service
    // path>/.deleted/a/b" the name is "b", the expected rest "/.deleted/b", and the path is
    // refused.
    if (split.rest != "/" + std::string(kDeletedDir) + "/" + name) {
      throw Error(Kind::kInvalid, "parse service path: " + std::string(kErrNotDeletedEntry),
                  std::string(kErrNotDeletedEntry));
    }
    ResourceReleaseFn release;
    {
      std::lock_guard lock(hooks_mu_);
      // Copied per task, so a function set later applies to entries queued from then on.
      release = resource_release_;
    }
    auto channel = std::make_shared<ResultChannel>();
    auto task = std::make_shared<SubvolDeleteTask>(
        TaskDeps{.zdc = deps_.zdc,
                 .reporter = busy_.get(),
                 .resource_release = std::move(release),
                 .now = deps_.now,
                 .file_system_type = deps_.file_system_type(),
                 .stop = stop_.get_token(),
                 .zfs_settle = deps_.zfs_settle},
        split.service_path->String(), name, prioritized, channel);
    {
      // Registered before the task is added, so that a Stop from this point on closes the channel
      // and waits for the count to drop.
      std::lock_guard lock(waits_mu_);
      if (stopped_) throw Error(Kind::kUnavailable, "subvol cleaner stopped");
      channels_.insert(channel);
      ++active_waits_;
    }
    try {
      task_mgr_->AddTask(vask::ctx::Background(), task);
    } catch (...) {
      // The queue refused the task and no waiting thread will run, so the registration is undone
      // here.
      EndWait(channel);
      throw;
    }
    // Called before the waiting thread starts, so the hook hears of the entry as pending before it
    // hears that it is gone.
    NotifyChange(name, nullptr);
    waiters_.Start([this, full_path, name, task, channel](std::stop_token) { Wait(full_path, name, task, channel); });
    logger_.Infof("enqueue task {}", name);
  }

  // The waiting task of one queued deletion.
  void Wait(const std::string& full_path, const std::string& name, const std::shared_ptr<taskqueue::Task>& task,
            const std::shared_ptr<ResultChannel>& channel) {
    // No value means the channel was closed by Stop, a null exception means success, and any other
    // value is the failure. A closed channel leads straight to EndWait, with neither retry nor
    // completion.
    const auto result = channel->Receive();
    if (result && *result) {
      try {
        std::rethrow_exception(*result);
      } catch (const std::exception& e) {
        logger_.Errorf("execute task err: {}", e.what());
      } catch (...) {
        logger_.Error("execute task err: unknown error");
      }
      bool park = false;
      {
        std::lock_guard lock(retry_mu_);
        int& count = retry_counts_[name];
        // The count holds the earlier failures. Failures one to three find 0, 1 and 2 and raise
        // it; the fourth finds 3 and parks the entry.
        if (count >= kRetryLimit) {
          dead_letters_[name] = Now();
          park = true;
        } else {
          ++count;
        }
      }
      if (park) {
        // WaitReleased is needed because the outcome arrives while the queue may still hold this
        // attempt, and a new task with the same name would then be refused as existing.
        logger_.Infof("task {} failed more than retry limit, put it into dead letter queue", name);
      } else if (WaitReleased(task)) {
        // Queued again; the entry is still pending, so no completion step
        // runs for this attempt.
        try {
          // Creates a new task, channel and waiting thread; the present thread ends after this.
          Enqueue(full_path);
        } catch (const std::exception& e) {
          if (!stop_.stop_requested()) logger_.Errorf("failed to enqueue {}: {}", full_path, e.what());
        }
      }
    } else if (result) {
      {
        std::lock_guard lock(retry_mu_);
        // A success forgets earlier failures, so a later entry of the same name starts from zero.
        dead_letters_.erase(name);
        retry_counts_.erase(name);
      }
      logger_.Infof("task {} is completed", name);
      // The queue may still list the finished task at this moment, so its name is taken out of the
      // pending list explicitly.
      NotifyChange(name, &name);
      CompleteHook complete;
      {
        std::lock_guard lock(hooks_mu_);
        // Copied under the lock and called without it, so a hook may take its time or set hooks
        // itself.
        complete = on_complete_;
      }
      if (complete) complete(name);
    }
    EndWait(channel);
  }

  // Waits until the queue has forgotten this attempt (its run returned);
  // false when the cleaner stops first.
  bool WaitReleased(const std::shared_ptr<taskqueue::Task>& task) {
    while (!stop_.stop_requested()) {
      const auto tasks = task_mgr_->GetTasks();
      // Compares the task pointer, not the name, so only this very attempt is waited for.
      if (std::find(tasks.begin(), tasks.end(), task) == tasks.end()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Each successful registration in Enqueue must be matched by one call; Stop blocks until the
  // count is zero. Erasing a channel that Stop already took out is harmless.
  void EndWait(const std::shared_ptr<ResultChannel>& channel) {
    std::lock_guard lock(waits_mu_);
    channels_.erase(channel);
    --active_waits_;
    waits_cv_.notify_all();
  }

  // The change hook with the pending names, without `without` when given.
  void NotifyChange(const std::string& name, const std::string* without) {
    ChangeHook hook;
    {
      std::lock_guard lock(hooks_mu_);
      hook = on_change_;
    }
    if (!hook) return;
    std::vector<std::string> items;
    try {
      // Collected after hooks_mu_ is released, as Items takes retry_mu_ and asks the queue.
      items = Items();
    } catch (const std::exception& e) {
      logger_.Errorf("failed to get items: {}", e.what());
      return;
    }
    if (without) items.erase(std::remove(items.begin(), items.end(), *without), items.end());
    hook(name, items);
  }

  void OnBusyChanged(bool busy) {
    logger_.Info(busy ? "cleaner is busy now" : "cleaner is idle now");
    if (deps_.notify_busy) deps_.notify_busy(busy);
  }

  // Declared first because the constructor initialises settings_ and logger_ from it.
  Deps deps_;
  // A copy whose check interval has been corrected; deps_.settings keeps the value as given.
  Settings settings_;
  vask::logger::Logger logger_;
  std::unique_ptr<taskqueue::Manager> task_mgr_;
  std::unique_ptr<BusyStateController> busy_;
  std::shared_ptr<fswatcher::Watcher> fs_watcher_;
  // Each task gets a token of it; the retry path and the scans also use it to tell a stop from a
  // real error.
  std::stop_source stop_;

  // Guards watchers_, which has at most one watcher per pool id.
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<PoolWatcher>> watchers_;

  std::mutex retry_mu_;
  // Failures so far by base name, from 1 to kRetryLimit; a name without an entry has none.
  std::map<std::string, int> retry_counts_;
  // The time each name was parked. Removed on a success or when Enqueue finds the hour over.
  std::map<std::string, TimePoint> dead_letters_;

  std::mutex hooks_mu_;
  ChangeHook on_change_;
  CompleteHook on_complete_;
  ResourceReleaseFn resource_release_;

  // The waiting tasks: the channels still open, how many run.
  std::mutex waits_mu_;
  std::condition_variable waits_cv_;
  bool stopped_ = false;
  std::set<std::shared_ptr<ResultChannel>> channels_;
  int active_waits_ = 0;
  // Their threads; last, so joined before the members they use go.
  vask::workers::TaskGroup waiters_;
};

}  // namespace

std::shared_ptr<Cleaner> NewCleaner(Deps deps) {
  // The object must be owned by a shared_ptr, or weak_from_this in the pool callbacks would yield
  // nothing.
  return std::make_shared<CleanerImpl>(std::move(deps));
}

}  // namespace sundrel::subvol

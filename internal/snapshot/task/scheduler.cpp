#include "internal/snapshot/task/scheduler.h"

#include <atomic>
#include <map>
#include <mutex>

#include "internal/snapshot/errors/errors.h"
#include "vask/errors/error.h"
#include "vask/workers/task_group.h"

namespace sundrel::snapshot::task {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

Error GlobalExclusiveNotEnabled() {
  return Error(Kind::kInvalid, std::string(kGlobalExclusiveNotEnabled), std::string(kCodeGlobalExclusiveNotEnabled));
}

class Executor {
 public:
  virtual ~Executor() = default;
  virtual std::shared_ptr<Task> GetRunningTask() = 0;
  virtual void Run(std::shared_ptr<Task> task) = 0;
};

// Serves exactly one task; the next task of the key gets a new executor.
class ExclusiveExecutor final : public Executor, public std::enable_shared_from_this<ExclusiveExecutor> {
 public:
  ExclusiveExecutor(bool async, std::function<void()> free, vask::workers::TaskGroup& background)
      : async_(async), free_(std::move(free)), background_(background) {}

  std::shared_ptr<Task> GetRunningTask() override {
    std::lock_guard lock(mu_);
    return task_;
  }

  void Run(std::shared_ptr<Task> task) override {
    bool expected = false;
    // A caller handed the busy executor by the pool loses here.
    if (!occupied_.compare_exchange_strong(expected, true)) throw errors::ErrConcurrent();
    {
      std::lock_guard lock(mu_);
      task_ = task;
    }
    if (!async_) {
      struct Done {
        ExclusiveExecutor* self;
        ~Done() { self->Finish(); }
      } done{this};
      task->Run();
      return;
    }
    // The scheduler's task keeps the executor and the task alive; the task's
    // error is reported by the task itself (log lines and completion
    // callback). It counts as running until the task, whose callbacks hold
    // what the caller handed in, is released.
    try {
      background_.Start([self = shared_from_this(), task = std::move(task)](std::stop_token) mutable {
        try {
          task->Run();
        } catch (...) {
        }
        self->Finish();
        task.reset();
      });
    } catch (...) {
      Finish();
      throw;
    }
  }

 private:
  void Finish() {
    {
      std::lock_guard lock(mu_);
      task_.reset();
    }
    free_();
  }

  std::mutex mu_;
  const bool async_;
  std::shared_ptr<Task> task_;
  std::atomic<bool> occupied_{false};
  std::function<void()> free_;
  vask::workers::TaskGroup& background_;
};

class StraightforwardExecutor final : public Executor {
 public:
  std::shared_ptr<Task> GetRunningTask() override {
    std::lock_guard lock(mu_);
    return task_;
  }
  void Run(std::shared_ptr<Task> task) override {
    {
      std::lock_guard lock(mu_);
      task_ = task;
    }
    struct Done {
      StraightforwardExecutor* self;
      ~Done() {
        std::lock_guard lock(self->mu_);
        self->task_.reset();
      }
    } done{this};
    task->Run();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Task> task_;
};

// The executors of the busy keys of one exclusive pool.
// helpers-check: allow one executor a busy key, run on vask::workers::TaskGroup; no threads of its own
class ExclusiveExecutorPool : public std::enable_shared_from_this<ExclusiveExecutorPool> {
 public:
  ExclusiveExecutorPool(const RunConfig& c, vask::workers::TaskGroup& background)
      : async_(c.async_run), global_exclusive_(c.global_exclusive), background_(background) {}

  std::shared_ptr<Executor> ExecutorFor(const std::string& key) {
    std::lock_guard lock(mu_);
    std::lock_guard map_lock(map_mu_);
    if (global_exclusive_ && !m_.empty()) throw errors::ErrConcurrent();
    auto it = m_.find(key);
    if (it != m_.end()) return it->second;
    std::weak_ptr<ExclusiveExecutorPool> pool = weak_from_this();
    auto exec = std::make_shared<ExclusiveExecutor>(
        async_,
        [pool, key] {
          if (auto p = pool.lock()) p->Free(key);
        },
        background_);
    m_.emplace(key, exec);
    return exec;
  }

  std::pair<std::string, std::shared_ptr<Executor>> GlobalExclusiveOwner() {
    if (!global_exclusive_) throw GlobalExclusiveNotEnabled();
    std::lock_guard lock(mu_);
    std::lock_guard map_lock(map_mu_);
    if (m_.empty()) throw Error("owner", errors::ErrNotFound());
    return {m_.begin()->first, m_.begin()->second};
  }

 private:
  // Does not take mu_: it runs at the end of a task, while another caller
  // may hold mu_ looking for an executor.
  void Free(const std::string& key) {
    std::lock_guard map_lock(map_mu_);
    m_.erase(key);
  }

  std::mutex mu_;
  std::mutex map_mu_;  // the map is the pool's concurrent map
  std::map<std::string, std::shared_ptr<ExclusiveExecutor>> m_;
  const bool async_;
  const bool global_exclusive_;
  vask::workers::TaskGroup& background_;
};

class SchedulerImpl final : public Scheduler {
 public:
  explicit SchedulerImpl(const SchedulerConfig& c)
      : config_(c),
        take_(std::make_shared<ExclusiveExecutorPool>(c.snapshot_take, background_)),
        restore_(std::make_shared<ExclusiveExecutorPool>(c.snapshot_restore, background_)),
        upsert_(std::make_shared<ExclusiveExecutorPool>(c.snapshot_setting_upsert, background_)) {}

  void Execute(const std::string& key, std::shared_ptr<Task> task) override {
    std::shared_ptr<Executor> exec;
    if (auto* pool = PoolOf(task->Type())) {
      exec = pool->ExecutorFor(key);
    } else {
      exec = std::make_shared<StraightforwardExecutor>();
    }
    exec->Run(std::move(task));
  }

  OwnerTask GetGlobalExclusiveOwnerTask(TaskType type) override {
    auto* pool = PoolOf(type);
    if (pool == nullptr) throw GlobalExclusiveNotEnabled();
    auto [key, exec] = pool->GlobalExclusiveOwner();
    return OwnerTask{key, exec->GetRunningTask()};
  }

  const SchedulerConfig& Config() const override { return config_; }

  bool Wait(std::chrono::milliseconds limit) override { return background_.WaitIdle(limit); }

 private:
  ExclusiveExecutorPool* PoolOf(TaskType type) {
    switch (type) {
      case kSnapshotTakeTask:
        return take_.get();
      case kSnapshotSettingUpsertTask:
        return upsert_.get();
      case kSnapshotRestoreTask:
        return restore_.get();
      default:
        return nullptr;
    }
  }

  SchedulerConfig config_;
  // The pools keep a reference to the group, which they only use once
  // built.
  std::shared_ptr<ExclusiveExecutorPool> take_;
  std::shared_ptr<ExclusiveExecutorPool> restore_;
  std::shared_ptr<ExclusiveExecutorPool> upsert_;
  // Last: the background tasks end before the pools they free keys in go.
  vask::workers::TaskGroup background_;
};

std::string PersonalSharedDriveTaskOwner(const model::Uuid& id) { return id.String(); }

}  // namespace

SchedulerConfig DefaultSchedulerConfig() {
  return SchedulerConfig{.snapshot_take = {true, false}, .snapshot_restore = {false, false},
                         .snapshot_setting_upsert = {false, false}};
}

SchedulerConfig ZFSSchedulerConfig() {
  return SchedulerConfig{.snapshot_take = {true, false}, .snapshot_restore = {true, true},
                         .snapshot_setting_upsert = {false, false}};
}

SchedulerConfig SchedulerConfigFor(const std::string& file_system_type) {
  return file_system_type == "ZFS" ? ZFSSchedulerConfig() : DefaultSchedulerConfig();
}

std::shared_ptr<Scheduler> NewTaskScheduler(const SchedulerConfig& config) {
  return std::make_shared<SchedulerImpl>(config);
}

std::string PersonalDriveTaskOwner(const model::Uuid& user_id) { return PersonalSharedDriveTaskOwner(user_id); }
std::string SharedDriveTaskOwner(const model::Uuid& shared_drive_id) {
  return PersonalSharedDriveTaskOwner(shared_drive_id);
}

model::Uuid GetUserOrSharedDriveOwnerID(const std::string& key) {
  auto id = model::Uuid::Parse(key);
  return id ? *id : model::Uuid{};
}

}  // namespace sundrel::snapshot::task

/*
 * Runs named tasks from a shared queue on a fixed number of workers and refuses a second task
 * while one of the same name is pending or running. AddTask records the name and then enqueues; a
 * worker dequeues, runs the task and gives the name up. The name table, the frozen flag and the
 * stopped flag share one mutex, and a freeze holds back every change to the table until Unfreeze.
 * Settings are fixed at construction, and a stopped manager does not start again.
 */
#include "internal/taskqueue/manager.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "vask/errors/error.h"
#include "vask/workers/task_group.h"

namespace sundrel::taskqueue {

using vask::errors::Error;
using vask::errors::Kind;
using vask::logger::Level;

// Zero or a negative number leaves the earlier worker count in place, so it cannot be used to ask
// for no workers.
ManagerOption WithConcurrency(std::int64_t n) {
  return [n](ManagerSettings& s) {
    if (n > 0) s.worker_num = n;
  };
}

ManagerOption WithLogger(vask::logger::Logger logger) {
  return [logger = std::move(logger)](ManagerSettings& s) { s.logger = logger; };
}

ManagerOption WithTaskQueue(std::shared_ptr<Queue> queue) {
  return [queue = std::move(queue)](ManagerSettings& s) {
    if (queue) s.task_queue = queue;
  };
}

namespace {

class StderrWriter final : public vask::logger::Writer {
 public:
  void Write(std::string_view bytes) override {
    // The view need not end in a null character, so its length is passed explicitly.
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }
};

// "<UTC time> [<level>] - <message>", the topic after the level when bound.
class TextFormatter final : public vask::logger::Formatter {
 public:
  std::string Format(vask::logger::Entry& entry) override {
    // Cut to whole seconds because fmt would otherwise print the clock's fraction after %S.
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(entry.time);
    std::string topic;
    if (auto it = entry.fields.find("topic"); it != entry.fields.end()) {
      // A topic bound with a type other than string is left out instead of throwing.
      if (const auto* s = std::get_if<std::string>(&it->second)) topic = " " + *s;
    }
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z [{}]{} - {}\n", secs, vask::logger::PrintedName(entry.level),
                       topic, entry.message);
  }
};

vask::logger::Logger DefaultLogger() {
  return vask::logger::Logger(Level::kInfo, std::make_shared<StderrWriter>(), std::make_shared<TextFormatter>());
}

Error NoQueue() { return Error(Kind::kInvalid, "task manager has no queue"); }

class ManagerImpl final : public Manager {
 public:
  explicit ManagerImpl(ManagerSettings settings)
      : logger_(std::move(settings.logger)),
        worker_num_(settings.worker_num),
        task_queue_(std::move(settings.task_queue)) {}

  ~ManagerImpl() override { Stop(); }

  void AddTask(const vask::ctx::Context& ctx, std::shared_ptr<Task> task) override {
    if (!task) throw Error(Kind::kInvalid, "task is null");
    if (!task_queue_) throw NoQueue();
    const std::string name = task->Name();
    logger_.Debugf("add task {}", name);
    {
      std::unique_lock lock(mu_);
      WaitUnfrozen(lock);
      if (stopped_) throw Error(Kind::kUnavailable, "task manager stopped");
      if (tasks_.contains(name)) {
        throw Error(Kind::kConflict, std::string(kErrTaskAlreadyExisted), std::string(kErrTaskAlreadyExisted));
      }
      // The name is recorded before Enqueue because a worker may finish the task before Enqueue
      // returns. In the reverse order its release would come first and the name would then stay
      // taken. The lock is dropped in between so workers can release names while Enqueue runs.
      tasks_.emplace(name, task);
    }
    try {
      task_queue_->Enqueue(ctx, task);
    } catch (...) {
      Release(name, task);
      throw;
    }
  }

  // The returned names cover queued and running tasks and stay accurate until Unfreeze, because
  // adding and releasing both wait. Running tasks continue, but a worker that finishes one blocks
  // on the release and takes no new task. A second Freeze waits for the first to end.
  std::set<std::string> Freeze() override {
    std::unique_lock lock(mu_);
    WaitUnfrozen(lock);
    frozen_ = true;
    std::set<std::string> names;
    for (const auto& [name, task] : tasks_) names.insert(name);
    return names;
  }

  void Unfreeze() override {
    {
      std::lock_guard lock(mu_);
      frozen_ = false;
    }
    // Adders, finishing workers and other Freeze calls may all be waiting. Each checks the flag
    // again, so if another Freeze gets in first the rest go on waiting.
    unfrozen_.notify_all();
  }

  std::vector<std::shared_ptr<Task>> GetTasks() override {
    std::unique_lock lock(mu_);
    WaitUnfrozen(lock);
    std::vector<std::shared_ptr<Task>> tasks;
    tasks.reserve(tasks_.size());
    for (const auto& [name, task] : tasks_) tasks.push_back(task);
    return tasks;
  }

  // A repeated call returns without adding workers, and so does a call after Stop.
  void Start() override {
    if (!task_queue_) throw NoQueue();
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    std::lock_guard lock(lifecycle_mu_);
    if (started_) return;
    started_ = true;
    for (std::int64_t i = 0; i < worker_num_; ++i) {
      workers_.Start([this, i](std::stop_token stop) { Work(i, stop); });
    }
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      // Set before the workers are joined, so AddTask refuses new work while they wind down. Run
      // receives no stop token, so a task already running is not interrupted.
      stopped_ = true;
    }
    workers_.Stop();
  }

 private:
  void WaitUnfrozen(std::unique_lock<std::mutex>& lock) {
    unfrozen_.wait(lock, [this] { return !frozen_; });
  }

  // Removes the name only while it still belongs to this task.
  void Release(const std::string& name, const std::shared_ptr<Task>& task) {
    std::unique_lock lock(mu_);
    WaitUnfrozen(lock);
    auto it = tasks_.find(name);
    if (it != tasks_.end() && it->second == task) tasks_.erase(it);
  }

  void ReleaseName(const std::string& name) {
    std::unique_lock lock(mu_);
    WaitUnfrozen(lock);
    tasks_.erase(name);
  }

  void Work(std::int64_t i, std::stop_token stop) {
    logger_.Debugf("worker {} start", i);
    while (!stop.stop_requested()) {
      std::shared_ptr<Task> task;
      try {
        task = task_queue_->Dequeue(stop);
      } catch (const std::exception& e) {
        // An exception from Dequeue once stop is requested is treated as part of the shutdown and
        // not logged as an error.
        if (stop.stop_requested()) break;
        logger_.Errorf("worker {}: dequeue err: {}", i, e.what());
        continue;
      }
      if (!task) continue;
      std::string name;
      try {
        name = task->Name();
        task->Run();
      } catch (const std::exception& e) {
        logger_.Errorf("worker {}: task {} err: {}", i, name, e.what());
      } catch (...) {
        // Whatever a task throws ends here, so one failing task costs neither the worker thread
        // nor the release of its name below.
        logger_.Errorf("worker {}: task {} err: {}", i, name, "unknown error");
      }
      ReleaseName(name);
    }
  }

  vask::logger::Logger logger_;
  const std::int64_t worker_num_;
  const std::shared_ptr<Queue> task_queue_;

  std::mutex mu_;  // guards tasks_, frozen_, stopped_
  std::condition_variable unfrozen_;
  bool frozen_ = false;
  bool stopped_ = false;
  std::unordered_map<std::string, std::shared_ptr<Task>> tasks_;

  std::mutex lifecycle_mu_;  // guards started_
  bool started_ = false;
  // Last: the workers are joined before the state they use goes.
  vask::workers::TaskGroup workers_;
};

}  // namespace

std::unique_ptr<Manager> NewManagerWithOptions(const std::vector<ManagerOption>& options) {
  ManagerSettings settings;
  // Set before the options so that WithLogger can replace it. Options apply in order and a later
  // one wins. A missing queue is not refused here but when AddTask or Start is called.
  settings.logger = DefaultLogger();
  for (const auto& option : options) {
    if (option) option(settings);
  }
  return std::make_unique<ManagerImpl>(std::move(settings));
}

}  // namespace sundrel::taskqueue

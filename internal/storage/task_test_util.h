#pragma once

// Sub-tasks for the engine tests: each records that it ran and what it was
// given, and can fail, throw, or wait for a gate.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/storage/task.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage::testing {

// A gate sub-tasks wait at until it opens.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct StepResult {
  std::string name;
  SubTaskStatus status;
  std::string input;  // name of the previous step's result, or ""
};

class FakeSubTask final : public SubTask {
 public:
  enum class Mode { kSucceed, kFail, kThrow };
  FakeSubTask(std::string name, Mode mode = Mode::kSucceed, Gate* gate = nullptr)
      : name_(std::move(name)), mode_(mode), gate_(gate) {}

  SubTaskOutcome Execute(const vask::ctx::Context&, const std::any& input, EventBus&) override {
    ++runs;
    if (gate_ != nullptr) gate_->Wait();
    std::string previous;
    if (const auto* r = std::any_cast<StepResult>(&input)) previous = r->name;
    if (mode_ == Mode::kThrow) throw std::runtime_error("boom in " + name_);
    if (mode_ == Mode::kFail) {
      return {StepResult{name_, std::string(kSubTaskStatusFailed), previous},
              vask::errors::Internal(name_ + " tool failed")};
    }
    return {StepResult{name_, std::string(kSubTaskStatusSuccessful), previous}, std::nullopt};
  }
  const Metadata& GetMetadata() const override { return metadata_; }
  SubTaskName Name() const override { return name_; }

  std::atomic<int> runs{0};

 private:
  std::string name_;
  Mode mode_;
  Gate* gate_;
  Metadata metadata_;
};

// One "unexecuted" placeholder per sub-task after the failed one.
inline std::vector<std::any> Unexecuted(const Task& task, int failed_index) {
  std::vector<std::any> out;
  for (std::size_t i = failed_index + 1; i < task.sub_tasks.size(); ++i) {
    out.emplace_back(StepResult{task.sub_tasks[i]->Name(), std::string(kSubTaskStatusUnexecuted), ""});
  }
  return out;
}

// Maps every finished task to "pool.added" carrying the task's pool number
// and whether all its results succeeded.
inline std::optional<Event> PoolAddedFor(const Task& task) {
  PoolAddedEvent e;
  if (auto it = task.metadata.find(kTaskMetaPoolNumber); it != task.metadata.end()) {
    e.pool_number = std::any_cast<int>(it->second);
  }
  e.status = std::string(kOperationStatusSuccessful);
  if (const auto* results = task.Results()) {
    for (const auto& r : *results) {
      if (std::any_cast<const StepResult&>(r).status != kSubTaskStatusSuccessful) {
        e.status = std::string(kOperationStatusFailed);
      }
    }
  }
  return Event::Of(kEventPoolAdded, e);
}

// A task named "createPool" of the steps, with its pool number in the metadata.
inline Task MakeTask(int pool_number, const std::vector<std::shared_ptr<FakeSubTask>>& steps) {
  Task t{std::string(kTaskCreatePool), {}, {}};
  for (const auto& s : steps) t.sub_tasks.push_back(s);
  t.metadata[std::string(kTaskMetaPoolNumber)] = pool_number;
  return t;
}

// A bus with the "pool.added" subject, and the events delivered on it.
class PoolAddedRecorder {
 public:
  PoolAddedRecorder() : bus_(NewEventBus()) {
    bus_->AddSubject(kEventPoolAdded, PoolAddedEvent{});
    bus_->Observable(kEventPoolAdded)->Register(vask::observer::subscriber::New([this](const std::any& v) {
      std::lock_guard lock(mu_);
      events_.push_back(std::any_cast<const PoolAddedEvent&>(v));
    }));
  }
  const std::shared_ptr<EventBus>& Bus() const { return bus_; }
  std::vector<PoolAddedEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::shared_ptr<EventBus> bus_;
  mutable std::mutex mu_;
  std::vector<PoolAddedEvent> events_;
};

inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace sundrel::storage::testing

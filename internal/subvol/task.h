#pragma once

// One deletion of an entry of a pool's `.deleted` folder, run by a worker of
// the cleaner's priority queue: the configuration daemon commits it.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/subvol/status.h"
#include "internal/taskqueue/task.h"

namespace sundrel::client {
class Daemon;
}  // namespace sundrel::client

namespace sundrel::subvol {

inline constexpr std::string_view kDeletedDir = ".deleted";
inline constexpr std::int64_t kPriorityPrioritized = 2;
inline constexpr std::int64_t kPriorityNormal = 1;

// Frees what holds an entry (by its full path) before its deletion is
// committed; throws on failure.
using ResourceReleaseFn = std::function<void(const std::string& full_path)>;

// The hand-over of one run's outcome to the task that waits for it: Send
// returns once Receive took the value (or the channel was closed), so the
// worker stays busy until the outcome is taken.
class ResultChannel {
 public:
  // False when the channel was closed before the value was taken.
  bool Send(std::exception_ptr err);
  // The run's error (null on success); none once the channel is closed.
  std::optional<std::exception_ptr> Receive();
  // Wakes both sides; later calls of either return at once.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool full_ = false;
  bool taken_ = false;
  std::exception_ptr value_;
};

struct TaskDeps {
  client::Daemon* zdc = nullptr;
  TaskReporter* reporter = nullptr;
  ResourceReleaseFn resource_release;  // optional
  NowFn now;                           // the reporter's clock; null: the system clock
  // "ZFS" makes a fresh entry wait before its commit.
  std::string file_system_type;
  std::stop_token stop;  // ends the wait early
  std::chrono::milliseconds zfs_settle{2000};
};

class SubvolDeleteTask final : public taskqueue::PriorityTask {
 public:
  // `root_path` is the pool's service path, `id` the entry's base name.
  SubvolDeleteTask(TaskDeps deps, std::string root_path, std::string id, bool prioritized,
                   std::shared_ptr<ResultChannel> result);

  std::string Name() const override { return id_; }
  std::int64_t Priority() const override { return prioritized_ ? kPriorityPrioritized : kPriorityNormal; }
  std::shared_ptr<taskqueue::Result> Result() override { return nullptr; }
  // Never throws: the outcome goes to the result channel.
  void Run() override;

  const std::string& RootPath() const { return root_path_; }
  std::string FullPath() const;

 private:
  std::exception_ptr Delete();

  TaskDeps deps_;
  std::string root_path_;
  std::string id_;
  bool prioritized_;
  std::shared_ptr<ResultChannel> result_;
};

}  // namespace sundrel::subvol

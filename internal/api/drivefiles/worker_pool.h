#pragma once

// A pool of named async operations, at most `size` running at once. Each
// runs on its own thread with a stop token that Cancel and the destructor
// trigger; the destructor waits for every operation to return.
//
//   WorkerPool pool(50);
//   if (!pool.Start(async_id, [](std::stop_token st) { ... })) answer 429;
//   pool.Cancel(async_id);
//
// Start takes a slot and the name and starts the thread in one call; when
// the thread cannot be created both are free again before the error leaves
// Start, so a failed start never holds a slot or keeps the destructor
// waiting.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace sundrel::api::drivefiles {

class WorkerPool {
 public:
  // Starts the thread of one operation; std::jthread's constructor, unless
  // a test hands in another. It may throw (std::system_error when the
  // system has no thread to give).
  using ThreadStarter = std::function<std::jthread(std::function<void(std::stop_token)> body)>;

  explicit WorkerPool(int size, ThreadStarter starter = {});
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, running nothing, when the pool is full or the name runs already.
  // Rethrows the starter's error, with the slot and the name released.
  bool Start(const std::string& name, std::function<void(std::stop_token)> work);
  // Asks the named operation to stop; false when none runs under the name.
  bool Cancel(const std::string& name);
  int Running() const;

 private:
  struct Op {
    std::jthread thread;
    bool done = false;
  };
  void ReapLocked();

  const int size_;
  const ThreadStarter starter_;
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Op>> ops_;
};

}  // namespace sundrel::api::drivefiles

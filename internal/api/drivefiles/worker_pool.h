#pragma once

// A pool of named async operations, at most `size` running at once. Each
// runs on its own thread with a stop token that Cancel and the destructor
// trigger; the destructor waits for every operation to return.
//
//   WorkerPool pool(50);
//   if (!pool.Start(async_id, [](std::stop_token st) { ... })) answer 429;
//   pool.Cancel(async_id);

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
  explicit WorkerPool(int size);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False, running nothing, when the pool is full or the name runs already.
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
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<Op>> ops_;
};

}  // namespace sundrel::api::drivefiles

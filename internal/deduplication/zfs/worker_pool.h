#pragma once

// A fixed set of workers over a bounded queue of estimation tasks. Submit
// never waits: a full (or closed) queue is kErrWorkerPoolFull. Each worker
// runs one task at a time with its own stop token, which Close requests.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/deduplication/zfs/task.h"
#include "vask/logger/logger.h"

namespace sundrel::deduplication::zfs {

class WorkerPool {
 public:
  using OnCompleted = std::function<void(const std::string& task_id)>;
  using OnFailed = std::function<void(const std::string& task_id, const std::exception& error)>;

  // `workers` workers named "<name>-worker-<i>", a queue of twice as many.
  WorkerPool(vask::logger::Logger logger, std::string name, int workers, OnCompleted on_completed, OnFailed on_failed);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  // Throws kErrWorkerPoolFull when the queue is full or closed.
  void Submit(std::shared_ptr<Task> task);
  // Closes the queue, stops every worker and waits for them; queued tasks
  // are dropped.
  void Close();

 private:
  void Run(std::stop_token stop, int index);

  vask::logger::Logger logger_;
  std::string name_;
  int workers_;
  std::size_t capacity_;
  OnCompleted on_completed_;
  OnFailed on_failed_;
  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<std::shared_ptr<Task>> queue_;
  bool closed_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace sundrel::deduplication::zfs

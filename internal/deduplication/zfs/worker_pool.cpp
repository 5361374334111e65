/*
 * Runs submitted tasks on a fixed set of threads that share one queue under mu_. Submit appends a
 * task and wakes one thread; Run takes tasks from the front, so they start in the order they came,
 * and executes each outside the lock. Close is final: a later Start does nothing and a later
 * Submit throws.
 */
#include "internal/deduplication/zfs/worker_pool.h"

#include "internal/deduplication/zfs/errors.h"
#include "vask/errors/error.h"

namespace sundrel::deduplication::zfs {

// A count of zero or less becomes one worker. Three workers give a capacity of 6, which counts
// waiting tasks only, not those being run.
WorkerPool::WorkerPool(vask::logger::Logger logger, std::string name, int workers, OnCompleted on_completed,
                       OnFailed on_failed)
    : logger_(std::move(logger)),
      name_(std::move(name)),
      workers_(workers > 0 ? workers : 1),
      capacity_(static_cast<std::size_t>(workers_) * 2),
      on_completed_(std::move(on_completed)),
      on_failed_(std::move(on_failed)) {}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (!threads_.empty() || closed_) return;
  for (int i = 0; i < workers_; ++i) {
    threads_.emplace_back([this, i](std::stop_token stop) { Run(stop, i); });
  }
}

void WorkerPool::Submit(std::shared_ptr<Task> task) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= capacity_) {
      throw vask::errors::Error(vask::errors::Kind::kUnavailable, std::string(kErrWorkerPoolFull),
                                std::string(kErrWorkerPoolFull));
    }
    queue_.push_back(std::move(task));
  }
  ready_.notify_one();
}

void WorkerPool::Close() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    // The threads leave under the lock but are joined after its release: a waking worker must
    // retake mu_ before it can return, so joining under the lock would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  ready_.notify_all();
  threads.clear();  // joins
}

void WorkerPool::Run(std::stop_token stop, int index) {
  const auto worker = name_ + "-worker-" + std::to_string(index);
  for (;;) {
    std::shared_ptr<Task> task;
    {
      std::unique_lock lock(mu_);
      if (!ready_.wait(lock, stop, [this] { return closed_ || !queue_.empty(); })) return;
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    logger_.Debugf("{} runs task {}", worker, task->GetID());
    try {
      task->Execute(stop);
    } catch (const std::exception& e) {
      if (on_failed_) on_failed_(task->GetID(), e);
    }
    // Reached after a failure too, so a failed task reports on_failed_ first and on_completed_
    // second.
    if (on_completed_) on_completed_(task->GetID());
  }
}

}  // namespace sundrel::deduplication::zfs

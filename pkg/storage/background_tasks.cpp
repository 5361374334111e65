/*
 * Runs each task on a detached thread and counts those still running, so that Wait, and with it
 * the destructor, returns only at zero.
 */
#include "pkg/storage/background_tasks.h"

#include <exception>
#include <thread>

namespace sundrel::storage {

BackgroundTasks::~BackgroundTasks() { Wait(); }

void BackgroundTasks::Go(const vask::logger::Logger& logger, std::function<void()> fn) {
  // Counted before the thread exists, so a Wait right after Go cannot miss the task.
  Enter();
  std::thread([this, logger, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      logger.Errorf("background task err: {}", e.what());
    }
    // What the task holds goes while it still counts.
    fn = nullptr;
    Leave();
  }).detach();
}

void BackgroundTasks::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return running_ == 0; });
}

int BackgroundTasks::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

void BackgroundTasks::Enter() {
  std::lock_guard l(mu_);
  ++running_;
}

void BackgroundTasks::Leave() {
  std::lock_guard l(mu_);
  // Notified under the lock, so a waiter in the destructor cannot go on and destroy `cv_` during
  // this call.
  if (--running_ == 0) cv_.notify_all();
}

}  // namespace sundrel::storage

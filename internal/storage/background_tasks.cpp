/*
 * Runs each task on a thread of threads_ and counts work on other threads in holds_; Wait lets the
 * holds reach zero before it joins the threads.
 */
#include "internal/storage/background_tasks.h"

#include <exception>
#include <thread>

namespace sundrel::storage {

BackgroundTasks::~BackgroundTasks() { Wait(); }

void BackgroundTasks::Go(const vask::logger::Logger& logger, std::function<void()> fn) {
  // The stop token is not passed on, so a running fn continues until it returns by itself.
  threads_.Start([logger, fn = std::move(fn)](std::stop_token) {
    try {
      fn();
    } catch (const std::exception& e) {
      logger.Errorf("background task err: {}", e.what());
    }
  });
}

void BackgroundTasks::Wait() {
  {
    // A holder may start tasks: they are joined after it has left.
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return holds_ == 0; });
  }
  threads_.Stop();
}

int BackgroundTasks::Running() const {
  std::lock_guard l(mu_);
  return holds_ + threads_.Running();
}

void BackgroundTasks::Enter() {
  std::lock_guard l(mu_);
  ++holds_;
}

void BackgroundTasks::Leave() {
  std::lock_guard l(mu_);
  if (--holds_ == 0) cv_.notify_all();
}

}  // namespace sundrel::storage

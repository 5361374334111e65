/*
 * Callers block in Run while one worker thread executes their functions. Run and Work share the
 * single slot `last_`, guarded by `mu_`, and signal both ways over `cv_`. Work takes the job out
 * of the slot, runs it unlocked and then marks it done, so callers can queue a successor
 * meanwhile.
 */
#include "internal/zdc/throttle/throttle.h"

#include <utility>

namespace sundrel::zdc::throttle {

Throttler::Throttler(vask::ctx::Context ctx, std::chrono::nanoseconds duration)
    : ctx_(std::move(ctx)), duration_(duration) {
  worker_ = std::jthread([this](std::stop_token own) { Work(std::move(own)); });
}

Throttler::~Throttler() {
  worker_.request_stop();
  {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<Throttler> NewThrottler(vask::ctx::Context ctx, std::chrono::nanoseconds duration) {
  return std::make_shared<Throttler>(std::move(ctx), duration);
}

bool Throttler::Ended(const std::stop_token& own) const {
  if (stopped_ || own.stop_requested()) return true;
  return ctx_.Done();
}

void Throttler::Run(std::function<void()> fn) {
  auto job = std::make_shared<Job>(Job{std::move(fn)});
  std::unique_lock lock(mu_);
  if (stopped_) return;
  // A pending job is superseded: its caller returns, its function never runs.
  if (last_) last_->done = true;
  last_ = job;
  cv_.notify_all();
  cv_.wait(lock, [&] { return job->done; });
}

void Throttler::Work(std::stop_token own) {
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  // Registered before `mu_` is taken: if stop was already requested, the constructor calls `wake`
  // right here, and that locks `mu_`.
  std::stop_callback on_own(own, wake);
  std::stop_callback on_ctx(ctx_.StopToken(), wake);
  const std::optional<Clock::time_point> deadline = ctx_.Deadline();

  std::unique_lock lock(mu_);
  for (;;) {
    if (Ended(own)) break;
    std::optional<Clock::time_point> until = deadline;
    if (last_) {
      Clock::time_point now = Clock::now();
      if (!next_start_ || now >= *next_start_) {
        std::shared_ptr<Job> job = std::move(last_);
        last_.reset();
        // Counted from the start of the run: with a 200ms interval, a run that takes 300ms lets
        // the next one start immediately.
        if (duration_.count() > 0) next_start_ = now + duration_;
        lock.unlock();
        try {
          job->fn();
        } catch (...) {
        }
        lock.lock();
        job->done = true;
        cv_.notify_all();
        continue;
      }
      if (!until || *next_start_ < *until) until = next_start_;
    }
    if (until) {
      cv_.wait_until(lock, *until);
    } else {
      cv_.wait(lock);
    }
  }
  stopped_ = true;
  // A job handed in after the last check would otherwise leave its caller waiting forever.
  if (last_) {
    last_->done = true;
    last_.reset();
  }
  cv_.notify_all();
}

}  // namespace sundrel::zdc::throttle

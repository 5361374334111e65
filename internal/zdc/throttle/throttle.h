#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "vask/ctx/context.h"

namespace sundrel::zdc::throttle {

// Runs bursts of requests for the same thing as one. Of the jobs handed in
// while one is pending only the last runs; the others are released without
// running. Two functions never run at once, and two runs start at least one
// interval apart; a job handed in while nothing is pending and no run
// started within the last interval runs at once. An interval of zero or less
// leaves runs unpaced (still one at a time).
class Throttler {
 public:
  // Starts the worker; it ends when the context is stopped or its deadline
  // passes, or when the throttler is destroyed, and then releases the
  // pending job.
  Throttler(vask::ctx::Context ctx, std::chrono::nanoseconds duration);
  ~Throttler();
  Throttler(const Throttler&) = delete;
  Throttler& operator=(const Throttler&) = delete;

  // Hands `fn` over and waits until it has run or was superseded by a later
  // job (the function tells by its own effects). After the end of the
  // throttler it returns at once without running `fn`. An exception thrown
  // by `fn` is swallowed: the function reports through its own effects.
  void Run(std::function<void()> fn);

 private:
  struct Job {
    std::function<void()> fn;
    bool done = false;
  };
  using Clock = std::chrono::steady_clock;

  void Work(std::stop_token own);
  bool Ended(const std::stop_token& own) const;  // under mu_

  vask::ctx::Context ctx_;
  std::chrono::nanoseconds duration_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Job> last_;  // the pending job
  bool stopped_ = false;
  std::optional<Clock::time_point> next_start_;  // earliest start of the next run
  std::jthread worker_;
};

std::shared_ptr<Throttler> NewThrottler(vask::ctx::Context ctx, std::chrono::nanoseconds duration);

}  // namespace sundrel::zdc::throttle

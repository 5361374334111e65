#include "vask/retry/retry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>

namespace vask::retry {

namespace {

double ThreadRandom() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

Backoff::Backoff(const Policy& policy, Random random, Clock clock)
    : policy_(policy),
      random_(random ? std::move(random) : Random(ThreadRandom)),
      clock_(std::move(clock)),
      start_(clock_ ? clock_() : std::chrono::steady_clock::time_point{}),
      interval_ms_(static_cast<double>(policy.initial.count())) {}

std::optional<std::chrono::milliseconds> Backoff::Next() {
  const std::optional<double> pause = Advance(true);
  if (!pause) return std::nullopt;
  return std::chrono::milliseconds{static_cast<std::int64_t>(*pause)};
}

std::optional<std::chrono::nanoseconds> Backoff::NextExact() {
  const std::optional<double> pause = Advance(false);
  if (!pause) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double, std::milli>(*pause));
}

std::optional<double> Backoff::Advance(bool whole_ms) {
  using std::chrono::duration;
  using std::chrono::milliseconds;
  if (policy_.max_retries >= 0 && retries_ >= policy_.max_retries) return std::nullopt;
  const double delta = policy_.randomization * interval_ms_;
  double pause_ms = 0;
  if (policy_.variation == Variation::kBelow && whole_ms) {
    // Every whole millisecond of the range as likely, the interval's own included.
    const double low = std::floor(interval_ms_ - delta);
    const double high = std::floor(interval_ms_);
    pause_ms = low + std::floor(random_() * (high - low + 1));
  } else if (policy_.variation == Variation::kBelow) {
    pause_ms = interval_ms_ - delta + random_() * delta;
  } else {
    pause_ms = interval_ms_ - delta + random_() * (2 * delta);
  }
  if (policy_.cap_pause) pause_ms = std::min(pause_ms, static_cast<double>(policy_.max_interval.count()));
  pause_ms = std::max(0.0, pause_ms);
  if (whole_ms) pause_ms = std::floor(pause_ms);
  if (policy_.max_elapsed.count() > 0) {
    double elapsed_ms = paused_ms_;
    if (clock_) {
      elapsed_ms = whole_ms ? static_cast<double>(std::chrono::duration_cast<milliseconds>(clock_() - start_).count())
                            : duration<double, std::milli>(clock_() - start_).count();
    }
    const double limit_ms = static_cast<double>(policy_.max_elapsed.count());
    if (elapsed_ms + pause_ms > limit_ms) {
      if (!policy_.clip_to_max_elapsed || elapsed_ms >= limit_ms) return std::nullopt;
      pause_ms = limit_ms - elapsed_ms;
    }
  }
  paused_ms_ += pause_ms;
  interval_ms_ = std::min(interval_ms_ * policy_.multiplier, static_cast<double>(policy_.max_interval.count()));
  ++retries_;
  return pause_ms;
}

bool Run(const Policy& policy, const std::function<bool()>& attempt,
         const std::function<void(std::chrono::milliseconds)>& sleep, Random random) {
  Backoff backoff(policy, std::move(random));
  for (;;) {
    if (attempt()) return true;
    auto pause = backoff.Next();
    if (!pause) return false;
    if (sleep) {
      sleep(*pause);
    } else {
      std::this_thread::sleep_for(*pause);
    }
  }
}

}  // namespace vask::retry

#pragma once

// The program's one back-off between tries of something that may fail for a
// while (a database that is still starting, a daemon that is busy).
//
//   vask::retry::Backoff backoff(policy);
//   while (!try_once()) {
//     auto pause = backoff.Next();
//     if (!pause) break;                 // retries or time used up
//     std::this_thread::sleep_for(*pause);
//   }
//
// The pause before a retry is the current interval varied at random by up to
// `randomization` of itself either way, or with Variation::kBelow only
// downwards, in [1 - randomization, 1] of it. The interval starts at
// `initial` and grows by `multiplier` after each pause, up to
// `max_interval`; the cap
// applies to the interval before the variation, and with `cap_pause` to the
// varied pause as well.

#include <chrono>
#include <functional>
#include <optional>

namespace vask::retry {

// Which way the pause varies around the interval.
enum class Variation {
  kEitherWay,
  // In [1 - randomization, 1] of the interval: whole-millisecond pauses are
  // drawn uniformly from the whole numbers between floor((1 - randomization)
  // x interval) and floor(interval), both included.
  kBelow,
};

struct Policy {
  std::chrono::milliseconds initial{500};
  double multiplier = 1.5;
  double randomization = 0.5;
  std::chrono::milliseconds max_interval{60'000};
  // The run ends before a pause that would take it past this, counted from
  // the Backoff's construction on its clock, or as the sum of the pauses
  // when it has none; zero: no limit.
  std::chrono::milliseconds max_elapsed{0};
  // With max_elapsed: the pause that would pass it is cut to the time left,
  // so that one last try falls at the limit, instead of ending the run.
  bool clip_to_max_elapsed = false;
  // Retries after the first try; negative: no limit.
  int max_retries = -1;
  bool cap_pause = false;
  Variation variation = Variation::kEitherWay;
};

// Uniform in [0, 1).
using Random = std::function<double()>;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// The pauses of one run of tries.
class Backoff {
 public:
  // `random` defaults to a generator of the calling thread; without `clock`
  // the elapsed time is the sum of the pauses handed out.
  explicit Backoff(const Policy& policy, Random random = {}, Clock clock = {});

  // The pause before the next retry; none once the policy's retries or time
  // are used up.
  std::optional<std::chrono::milliseconds> Next();
  // The same, not cut to whole milliseconds (the time limit then counts
  // to the nanosecond too).
  std::optional<std::chrono::nanoseconds> NextExact();
  // Retries handed a pause so far.
  int Retries() const { return retries_; }

 private:
  // The next pause in milliseconds, whole ones or not.
  std::optional<double> Advance(bool whole_ms);

  Policy policy_;
  Random random_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  double interval_ms_;
  double paused_ms_ = 0;
  int retries_ = 0;
};

// Tries `attempt` until it returns true or the back-off ends; true when a
// try succeeded. Pauses through `sleep` (the thread's sleep when empty).
bool Run(const Policy& policy, const std::function<bool()>& attempt,
         const std::function<void(std::chrono::milliseconds)>& sleep = {}, Random random = {});

}  // namespace vask::retry


/*
 * Blocks until this process holds no descriptor and no mapping under a path prefix. Each round
 * scans again, returns once both lists are empty, and otherwise waits a growing delay; when the
 * context ends first, it throws with what the last scan found.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/api/shared/services.h"
#include "vask/errors/codes.h"
#include "vask/errors/error.h"
#include "vask/retry/retry.h"

namespace sundrel::api::shared {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

std::string Bracketed(const std::vector<std::string>& items) { return fmt::format("[{}]", fmt::join(items, " ")); }

}  // namespace

void WaitForFDsReleased(const vask::ctx::Context& ctx, const std::string& prefix) {
  using Clock = std::chrono::steady_clock;
  // Looks 5 ms apart at first, doubling up to a second.
  vask::retry::Backoff delays({.initial = std::chrono::milliseconds(5),
                               .multiplier = 2,
                               .randomization = 0,
                               .max_interval = std::chrono::seconds(1)});
  // Local to the call and never notified: they are here so that the wait can be ended by the stop
  // token, which a plain sleep would not notice.
  std::mutex mu;
  std::condition_variable_any cv;
  while (true) {
    SelfRefs refs;
    try {
      refs = SelfRefsUnderPath(prefix);
    } catch (const std::exception& e) {
      throw Error(fmt::format("scan /proc/self for {}", prefix), e);
    }
    // Comes before the look at the context, so a cancelled caller still returns normally when
    // nothing is held.
    if (refs.fds.empty() && refs.maps.empty()) return;

    Clock::time_point until = Clock::now() + delays.Next().value_or(std::chrono::seconds(1));
    // Cuts the delay at the deadline: with 200 ms left, a 1 s delay waits 200 ms.
    if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, ctx.StopToken(), until, [] { return false; });
    }
    if (ctx.Done()) {
      // A requested stop wins over a deadline that has passed as well.
      const bool stopped = ctx.StopToken().stop_requested();
      const std::string_view cause = stopped ? vask::errors::codes::kContextCanceled : vask::errors::codes::kDeadlineExceeded;
      throw Error(stopped ? Kind::kCanceled : Kind::kTimeout,
                  fmt::format("fds still held under {}: {} (fds={} maps={})", prefix, cause, Bracketed(refs.fds),
                              Bracketed(refs.maps)),
                  std::string(cause));
    }
  }
}

}  // namespace sundrel::api::shared

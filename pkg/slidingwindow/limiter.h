#pragma once

// A limiter that allows at most `limit` events within any span of `window`:
// a ring of the times of the last `limit` allowed events, the cursor on the
// oldest. An event is allowed only when that oldest one lies more than
// `window` back; a refused event is not recorded.

#include <chrono>
#include <functional>
#include <memory>

namespace sundrel::slidingwindow {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual bool Allow() = 0;
};

// A limit of 0 or less refuses every event.
std::unique_ptr<Limiter> New(std::chrono::nanoseconds window, int limit, Clock now = {});

}  // namespace sundrel::slidingwindow

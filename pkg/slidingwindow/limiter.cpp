/*
 * Answers each Allow under one mutex from a ring sized at construction, so a call costs the same
 * whatever the limit.
 */
#include "pkg/slidingwindow/limiter.h"

#include <mutex>
#include <optional>
#include <vector>

namespace sundrel::slidingwindow {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

class Window : public Limiter {
 public:
  Window(std::chrono::nanoseconds window, int limit, Clock now)
      : window_(window), records_(limit > 0 ? static_cast<std::size_t>(limit) : 0), now_(std::move(now)) {}

  bool Allow() override {
    std::lock_guard lock(mu_);
    if (records_.empty()) return false;
    const TimePoint now = now_ ? now_() : std::chrono::steady_clock::now();
    auto& slot = records_[cursor_];
    // An empty slot means that fewer than `limit` events have been allowed so far, so it passes.
    // An age equal to the window still refuses: with 10 minutes, an event exactly 10 minutes old
    // blocks.
    if (slot && now - *slot <= window_) return false;
    slot = now;
    cursor_ = (cursor_ + 1) % records_.size();
    return true;
  }

 private:
  const std::chrono::nanoseconds window_;
  std::vector<std::optional<TimePoint>> records_;
  std::size_t cursor_ = 0;
  Clock now_;
  std::mutex mu_;
};

}  // namespace

std::unique_ptr<Limiter> New(std::chrono::nanoseconds window, int limit, Clock now) {
  return std::make_unique<Window>(window, limit, std::move(now));
}

}  // namespace sundrel::slidingwindow

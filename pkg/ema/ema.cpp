#include "pkg/ema/ema.h"

#include <algorithm>

namespace sundrel::ema {

EMA::EMA(double factor, int min_value_count, int window)
    : factor_(factor), min_value_count_(min_value_count), value_window_(static_cast<std::size_t>(std::max(window, 1))) {}

void EMA::Push(double x) {
  std::lock_guard lock(value_window_lock_);
  const std::int64_t w = static_cast<std::int64_t>(value_window_.size());
  value_window_[static_cast<std::size_t>(value_count_ % w)] = x;
  ++value_count_;
  // Keep the count bounded; lowering it by whole windows keeps the slot of
  // the oldest value where it is.
  if (value_count_ % w == 0 && value_count_ >= 2 * w && value_count_ - w >= min_value_count_) {
    value_count_ -= w;
  }
}

std::optional<double> EMA::Value() {
  std::lock_guard lock(value_window_lock_);
  if (value_count_ < min_value_count_) return std::nullopt;
  const std::int64_t w = static_cast<std::int64_t>(value_window_.size());
  if (value_count_ == 0) return std::nullopt;  // nothing pushed yet and no minimum asked
  if (w == 1) return value_window_[0];
  const std::int64_t n = std::min(value_count_, w);
  const std::int64_t start = value_count_ < w ? 0 : value_count_ % w;
  double a = value_window_[static_cast<std::size_t>(start)];
  for (std::int64_t k = 1; k < n; ++k) {
    const double x = value_window_[static_cast<std::size_t>((start + k) % w)];
    a = (1 - factor_) * a + factor_ * x;
  }
  return a;
}

}  // namespace sundrel::ema

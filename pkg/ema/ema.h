#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace sundrel::ema {

// An exponential moving average over the latest `window` values.
class EMA {
 public:
  // `factor` is the weight of each newer value; no average is given before
  // `min_value_count` values were pushed. A window below 1 counts as 1.
  EMA(double factor, int min_value_count, int window);
  EMA(const EMA&) = delete;
  EMA& operator=(const EMA&) = delete;

  void Push(double x);
  // The average from the oldest kept value to the newest, or none while
  // there are too few values.
  std::optional<double> Value();

 private:
  const double factor_;
  const std::int64_t min_value_count_;
  std::mutex value_window_lock_;
  std::vector<double> value_window_;
  std::int64_t value_count_ = 0;
};

inline EMA New(double factor, int min_value_count, int window) { return EMA(factor, min_value_count, window); }

}  // namespace sundrel::ema

#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace sundrel::platform::testing {

// Polls `cond` every `every` until it holds (true) or `limit` has passed
// (false), for tests that wait on another thread or process.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace sundrel::platform::testing

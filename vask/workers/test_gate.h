#pragma once

// Test helpers for code that runs on other threads: a gate that work waits
// at until the test opens it (or the work is asked to stop), and a poll for
// a condition that another thread makes true.

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>

namespace vask::workers::testing {

class Gate {
 public:
  Gate() : opened_(open_.get_future().share()) {}
  // Once only.
  void Open() { open_.set_value(); }
  // True once opened; false when `stop` came first.
  bool Wait(std::stop_token stop = {}) {
    while (opened_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      if (stop.stop_requested()) return false;
    }
    return true;
  }

 private:
  std::promise<void> open_;
  std::shared_future<void> opened_;
};

// True as soon as `holds()` is, false when it is still not after `limit`.
template <typename F>
bool Eventually(F holds, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return holds();
}

}  // namespace vask::workers::testing

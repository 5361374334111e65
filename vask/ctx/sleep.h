#pragma once

// A sleep that a stop request cuts short.
//
//   if (vask::ctx::SleepOrStop(token, 5s)) return;  // stopped meanwhile

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "vask/threads/io_thread.h"

namespace vask::ctx {

// Sleeps for `d` unless `stop` is requested first; true when it was.
inline bool SleepOrStop(const std::stop_token& stop, std::chrono::milliseconds d) {
  vask::threads::AssertMayBlock("sleep");
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return stop.stop_requested();
}

}  // namespace vask::ctx

#pragma once

// Runs one refresh at a time. A refresh here is the whole read, merge and
// publish sequence, so the events of one refresh are delivered before the
// next one merges and an older report can never be published after a newer
// one. Callers that arrive while a refresh runs share the next one: every
// caller returns after a refresh that began after its call, so what it
// changed before calling is in the caches when it returns.
//
//   RefreshSerialiser serialiser([&] { Publish(Merge(ReadStatus())); }, logger);
//   serialiser.Run();   // from the poll loop, callbacks, operations, managers
//
// A subscriber that asks for a refresh while that refresh delivers its
// events on the same thread would wait for itself; that request is skipped
// with one debug line (the running refresh already reflects the change that
// led to the delivery).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "vask/logger/logger.h"

namespace sundrel::storage {

class RefreshSerialiser {
 public:
  RefreshSerialiser(std::function<void()> refresh, vask::logger::Logger logger);
  RefreshSerialiser(const RefreshSerialiser&) = delete;
  RefreshSerialiser& operator=(const RefreshSerialiser&) = delete;

  // Returns after a refresh that began after this call has ended; runs it on
  // this thread when none is running. False, without waiting, when called
  // from inside the running refresh on its own thread. An exception of the
  // refresh reaches the caller that ran it; the waiters return normally.
  bool Run();

 private:
  std::function<void()> refresh_;
  vask::logger::Logger logger_;
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t started_ = 0;   // refreshes begun
  std::uint64_t finished_ = 0;  // the last refresh that ended
  bool running_ = false;
  std::thread::id runner_;
};

}  // namespace sundrel::storage

#pragma once

// The ring of the last kRingSize events of one watcher instance, shared by
// all its subscriptions without copies. Event number n sits in slot
// n % kRingSize; a reader keeps its own index and reads under the shared
// lock, so a writer waits while a reader walks the ring.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "vask/ctx/context.h"

namespace sundrel::fswatcher {

enum class Op : std::uint32_t {
  kOther = 0,
  kChanged = 1,  // modified, attributes changed, closed after writing, moved in, created
  kRemoved = 2,  // moved away or deleted; also the watched folder itself
  kIgnored = 3,  // the kernel ended the watch
};

struct Event {
  std::uint32_t wd = 0;
  std::string path;  // the watched folder joined with the entry name (the folder itself without one)
  Op op = Op::kOther;
};

inline constexpr std::size_t kRingSize = 4096;

class RingBuffer {
 public:
  RingBuffer();
  // Appends the events (also none) and wakes every waiting reader.
  void WriteEvents(std::vector<Event> events);
  // Ends the ring: every later wait throws `err`, unread events included.
  void WriteError(std::exception_ptr err);
  std::uint64_t GetWriteIdx() const;

  // Waits until an event with number >= read_idx exists, then calls
  // fn(event) for each from read_idx on, under the shared lock, until fn
  // returns false or the written events end. Throws the ring's error, the
  // context's end (kind canceled or timeout), "invalid read index", or
  // ErrSlowConsumer when read_idx lags more than kRingSize behind.
  template <class Fn>
  void WaitEvents(const vask::ctx::Context& ctx, std::uint64_t read_idx, Fn&& fn) const {
    std::shared_lock lock = WaitAndRLock(ctx, read_idx);
    for (std::uint64_t i = read_idx; i < write_idx_; ++i) {
      if (!fn(buffer_[i % kRingSize])) break;
    }
  }

 private:
  void Broadcast();  // wakes every waiting reader
  std::shared_lock<std::shared_mutex> WaitAndRLock(const vask::ctx::Context& ctx, std::uint64_t read_idx) const;

  mutable std::shared_mutex mu_;
  std::unique_ptr<std::array<Event, kRingSize>> slots_;
  std::array<Event, kRingSize>& buffer_;
  std::uint64_t write_idx_ = 0;
  std::exception_ptr err_;
  // The broadcast: every write bumps the generation and wakes all waiters.
  mutable std::mutex notify_mu_;
  mutable std::condition_variable_any notify_cv_;
  std::uint64_t generation_ = 0;
};

}  // namespace sundrel::fswatcher

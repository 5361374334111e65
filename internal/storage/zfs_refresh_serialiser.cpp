/*
 * Lets overlapping callers share refreshes: two counters under one mutex show whether a late
 * enough refresh has ended, and a caller that finds none running performs it with the mutex
 * released.
 */
#include "internal/storage/zfs_refresh_serialiser.h"

#include <utility>

namespace sundrel::storage {

RefreshSerialiser::RefreshSerialiser(std::function<void()> refresh, vask::logger::Logger logger)
    : refresh_(std::move(refresh)), logger_(std::move(logger)) {}

bool RefreshSerialiser::Run() {
  std::unique_lock lock(mu_);
  if (running_ && runner_ == std::this_thread::get_id()) {
    logger_.Debugf("refresh skipped: asked for during its own event delivery");
    return false;
  }
  // The next refresh to begin is the first that began after this call.
  const std::uint64_t wanted = started_ + 1;
  // If refresh 5 is running, wanted is 6: its end sets finished_ to 5, so the woken waiters loop
  // and one of them starts 6.
  while (finished_ < wanted) {
    if (running_) {
      done_.wait(lock);
      continue;
    }
    running_ = true;
    runner_ = std::this_thread::get_id();
    const std::uint64_t mine = ++started_;
    lock.unlock();
    // The destructor also runs when refresh_ throws; otherwise running_ would stay set and the
    // waiters would sleep on.
    struct Finish {
      RefreshSerialiser& s;
      std::uint64_t mine;
      ~Finish() {
        {
          std::lock_guard guard(s.mu_);
          s.finished_ = mine;
          s.running_ = false;
          s.runner_ = {};
        }
        s.done_.notify_all();
      }
    } finish{*this, mine};
    refresh_();
    return true;
  }
  return true;
}

}  // namespace sundrel::storage

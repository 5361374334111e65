/*
 * Gives each key its own exclusive hold, using one mutex and one condition variable over a table
 * of entries. Lock and LockFor count themselves as users, wait for the hold to end and return a
 * Guard, whose release goes back through Unlock. The entry goes with its last user.
 */
#include "vask/keylock/keylock.h"

#include <utility>

#include "vask/threads/io_thread.h"

namespace vask::keylock {

KeyedLock::Guard::Guard(KeyedLock& owner, std::string key) : owner_(&owner), key_(std::move(key)) {}

KeyedLock::Guard::Guard(Guard&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), key_(std::move(other.key_)) {}

KeyedLock::Guard& KeyedLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Must come before key_ is overwritten, since Unlock needs the old key.
    Release();
    owner_ = std::exchange(other.owner_, nullptr);
    key_ = std::move(other.key_);
  }
  return *this;
}

KeyedLock::Guard::~Guard() { Release(); }

void KeyedLock::Guard::Release() {
  // Clearing owner_ makes a second release do nothing.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Unlock(key_);
}

KeyedLock::Guard KeyedLock::Lock(const std::string& key) {
  vask::threads::AssertMayBlock("keyed lock wait");
  std::unique_lock lock(mu_);
  auto& e = entries_[key];
  // Counted before the wait, so the holder's Unlock cannot erase the entry that e refers to.
  ++e.users;
  cv_.wait(lock, [&] { return !e.held; });
  e.held = true;
  return Guard(*this, key);
}

std::optional<KeyedLock::Guard> KeyedLock::LockFor(const std::string& key, std::chrono::milliseconds timeout) {
  vask::threads::AssertMayBlock("keyed lock wait");
  std::unique_lock lock(mu_);
  auto& e = entries_[key];
  ++e.users;
  if (!cv_.wait_for(lock, timeout, [&] { return !e.held; })) {
    if (--e.users == 0) entries_.erase(key);
    return std::nullopt;
  }
  e.held = true;
  return Guard(*this, key);
}

std::size_t KeyedLock::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void KeyedLock::Unlock(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
  }
  // Waiters for all keys share cv_; waking just one could pick a waiter for another key and leave
  // this key's asleep.
  cv_.notify_all();
}

}  // namespace vask::keylock

#pragma once

// One lock per key (an upload id, a target path), made on first use and
// dropped as soon as nobody holds or waits for it, so the table never grows
// with keys that are done.
//
//   vask::keylock::KeyedLock locks;
//   auto guard = locks.Lock(id);                  // waits for its turn
//   auto maybe = locks.LockFor(id, 3s);           // nullopt after 3 s
//
// Not reentrant: a thread locking a key it holds waits forever.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vask::keylock {

class KeyedLock {
 public:
  // Holds one key; moving hands the hold over, destruction releases it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class KeyedLock;
    Guard(KeyedLock& owner, std::string key);
    void Release();
    KeyedLock* owner_;
    std::string key_;
  };

  KeyedLock() = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

  // Waits until `key` is free and holds it.
  Guard Lock(const std::string& key);
  // As Lock, but gives up after `timeout` and returns nothing.
  std::optional<Guard> LockFor(const std::string& key, std::chrono::milliseconds timeout);
  // The keys held or waited for.
  std::size_t Size() const;

 private:
  struct Entry {
    bool held = false;
    int users = 0;  // the holder and the waiters
  };
  void Unlock(const std::string& key);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
};

}  // namespace vask::keylock

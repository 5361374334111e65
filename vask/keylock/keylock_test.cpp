/*
 * Checks exclusion, independence of keys, timeouts, handover and guard moves. Size() serves as the
 * probe for leftover entries: it must fall to zero once the guards are gone and the waiters are
 * done.
 */
#include "vask/keylock/keylock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vask::keylock {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLockTest, OneHolderPerKeyAtATime) {
  KeyedLock locks;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        auto guard = locks.Lock("upload-1");
        const int now = ++inside;
        int seen = most.load();
        // Raises most to now if it is larger. A failed exchange reloads seen, so the loop ends
        // once another thread has stored as much.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyedLockTest, OtherKeysAreFree) {
  KeyedLock locks;
  auto a = locks.Lock("a");
  // Declared after locks and so destroyed before it, as the guard's destructor calls into its
  // owner.
  std::optional<KeyedLock::Guard> b;
  std::thread([&] { b = locks.LockFor("b", 1s); }).join();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(locks.Size(), 2u);
}

TEST(KeyedLockTest, TimeoutLeavesTheHolderAlone) {
  KeyedLock locks;
  {
    auto held = locks.Lock("a");
    std::optional<KeyedLock::Guard> late;
    std::thread([&] { late = locks.LockFor("a", 20ms); }).join();
    EXPECT_FALSE(late.has_value());
    EXPECT_EQ(locks.Size(), 1u);
  }
  EXPECT_EQ(locks.Size(), 0u);
  // A zero timeout still takes a free key, because the condition is tested before giving up.
  EXPECT_TRUE(locks.LockFor("a", 0ms).has_value());
}

TEST(KeyedLockTest, WaiterGetsTheKeyOnRelease) {
  KeyedLock locks;
  std::optional<KeyedLock::Guard> first = locks.Lock("a");
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto g = locks.Lock("a");
    got = true;
  });
  // Gives the waiter time to reach its wait; the check below holds even if it has not started.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got.load());  // still held by `first`
  first.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(KeyedLockTest, MovedGuardReleasesOnce) {
  KeyedLock locks;
  auto a = locks.Lock("a");
  auto b = locks.Lock("b");
  {
    KeyedLock::Guard moved = std::move(a);
    // a was emptied by the move above, so this assignment releases nothing.
    a = std::move(b);  // a now holds "b"; "a" is still held by `moved`
    EXPECT_EQ(locks.Size(), 2u);
  }
  EXPECT_EQ(locks.Size(), 1u);  // only "b", held by a
  EXPECT_FALSE(locks.LockFor("b", 0ms).has_value());
  EXPECT_TRUE(locks.LockFor("a", 0ms).has_value());
}

}  // namespace
}  // namespace vask::keylock

#include "internal/nlpgo/users_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "vask/errors/error.h"

namespace sundrel::nlpgo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct Fixture {
  std::atomic<int> fetches{0};
  Clock::time_point now = Clock::now();
  bool fail = false;

  UsersCache Cache(std::chrono::milliseconds lifetime) {
    return UsersCache(
        lifetime,
        [this] {
          int n = ++fetches;
          if (fail) throw vask::errors::Unavailable("directory down");
          model::NosUser u;
          u.username = "user" + std::to_string(n);
          return std::vector<model::NosUser>{u};
        },
        [this] { return now; });
  }
};

TEST(UsersCacheTest, ListIsFetchedOncePerLifetime) {
  Fixture f;
  auto cache = f.Cache(30s);
  UserList first = cache.GetAllUsers();
  f.now += 30s;
  UserList second = cache.GetAllUsers();
  EXPECT_EQ(f.fetches, 1);
  EXPECT_EQ(first.get(), second.get()) << "a fresh list is the cached list itself";

  f.now += 1ms;
  EXPECT_EQ(cache.GetAllUsers()->at(0).username, "user2");
  EXPECT_EQ(f.fetches, 2);
}

TEST(UsersCacheTest, FailedRefreshIsNotHiddenByTheExpiredList) {
  Fixture f;
  auto cache = f.Cache(10s);
  cache.GetAllUsers();
  f.now += 11s;
  f.fail = true;
  EXPECT_THROW(cache.GetAllUsers(), vask::errors::Error);
  EXPECT_THROW(cache.GetAllUsers(), vask::errors::Error) << "the next call tries again";
  EXPECT_EQ(f.fetches, 3);
  f.fail = false;
  EXPECT_EQ(cache.GetAllUsers()->at(0).username, "user4");
}

TEST(UsersCacheTest, ZeroLifetimeFetchesEveryTime) {
  Fixture f;
  auto cache = f.Cache(0ms);
  cache.GetAllUsers();
  f.now += 1ms;
  cache.GetAllUsers();
  EXPECT_EQ(f.fetches, 2);
}

// Callers that arrive while a fetch runs wait for it and share its outcome
// instead of queuing up fetches of their own behind a lock.
TEST(UsersCacheTest, WaitersShareTheRunningFetch) {
  for (bool fail : {false, true}) {
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> fetches{0};
    UsersCache cache(0ms, [&] {
      ++fetches;
      entered.set_value();
      released.wait();
      if (fail) throw vask::errors::Unavailable("directory down");
      return std::vector<model::NosUser>(2);
    });
    auto first = std::async(std::launch::async, [&] { return cache.GetAllUsers(); });
    entered.get_future().wait();
    auto second = std::async(std::launch::async, [&] { return cache.GetAllUsers(); });
    // The second caller is parked on the flight; give it time to get there.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    if (fail) {
      EXPECT_THROW(first.get(), vask::errors::Error);
      EXPECT_THROW(second.get(), vask::errors::Error);
    } else {
      EXPECT_EQ(first.get().get(), second.get().get());
    }
    EXPECT_EQ(fetches, 1) << (fail ? "failing" : "succeeding") << " fetch";
  }
}

}  // namespace
}  // namespace sundrel::nlpgo

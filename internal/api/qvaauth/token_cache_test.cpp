#include "internal/api/qvaauth/token_cache.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace sundrel::api::qvaauth {
namespace {

using namespace std::chrono_literals;

class FakeClock {
 public:
  Clock Fn() {
    return [this] { return start_ + std::chrono::milliseconds(offset_ms_.load()); };
  }
  void Advance(std::chrono::milliseconds d) { offset_ms_ += d.count(); }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_ms_{0};
};

TEST(TokenCache, ExpiredEntryIsNeverReturnedAndTakenOut) {
  FakeClock clock;
  TokenCache cache(32, 15s, clock.Fn(), 1h);
  cache.Add("a", {"sso", "tok"});
  cache.Add("b", {"sso", "tok"});
  clock.Advance(15s);
  EXPECT_FALSE(cache.Take("a"));
  EXPECT_EQ(cache.Size(), 1u) << "the expired entry was not removed by its retrieval";
  cache.Sweep();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(TokenCache, ReplacedIdStartsANewLife) {
  FakeClock clock;
  TokenCache cache(32, 15s, clock.Fn(), 1h);
  cache.Add("a", {"sso", "old"});
  clock.Advance(10s);
  cache.Add("a", {"sso", "new"});
  clock.Advance(10s);
  cache.Sweep();
  auto got = cache.Take("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->token, "new");
}

TEST(TokenCache, BackgroundSweepDropsExpiredEntries) {
  FakeClock clock;
  TokenCache cache(32, 15s, clock.Fn(), 5ms);
  cache.Add("a", {"sso", "tok"});
  clock.Advance(16s);
  for (int i = 0; i < 400 && cache.Size() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(cache.Size(), 0u);
}

}  // namespace
}  // namespace sundrel::api::qvaauth

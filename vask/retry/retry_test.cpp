#include "vask/retry/retry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

namespace vask::retry {
namespace {

using namespace std::chrono_literals;

std::vector<std::chrono::milliseconds> Pauses(const Policy& policy, double random, int at_most = 50) {
  Backoff backoff(policy, [random] { return random; });
  std::vector<std::chrono::milliseconds> out;
  while (static_cast<int>(out.size()) < at_most) {
    auto p = backoff.Next();
    if (!p) break;
    out.push_back(*p);
  }
  return out;
}

TEST(Backoff, PausesGrowVaryAndStopAtTheLimits) {
  struct Case {
    const char* name;
    Policy policy;
    double random;
    std::vector<std::chrono::milliseconds> want;
  };
  const std::vector<Case> cases = {
      {"middle of the range is the interval", {.initial = 100ms, .multiplier = 2, .max_interval = 1s, .max_retries = 4},
       0.5, {100ms, 200ms, 400ms, 800ms}},
      {"shortest draw, interval capped before the variation",
       {.initial = 400ms, .multiplier = 2, .randomization = 0.5, .max_interval = 600ms, .max_retries = 3},
       0.0, {200ms, 300ms, 300ms}},
      {"longest draw passes the cap unless the pause is capped too",
       {.initial = 400ms, .multiplier = 2, .randomization = 0.5, .max_interval = 600ms, .max_retries = 2},
       0.999999, {599ms, 899ms}},
      {"capped pause",
       {.initial = 400ms, .multiplier = 2, .randomization = 0.5, .max_interval = 600ms, .max_retries = 2,
        .cap_pause = true},
       0.999999, {599ms, 600ms}},
      {"the pause that would pass the time limit is not handed out",
       {.initial = 100ms, .multiplier = 1, .randomization = 0, .max_elapsed = 350ms}, 0.5, {100ms, 100ms, 100ms}},
      {"the pause that would pass the time limit is cut to it once",
       {.initial = 100ms, .multiplier = 2, .randomization = 0, .max_elapsed = 1s, .clip_to_max_elapsed = true}, 0.5,
       {100ms, 200ms, 400ms, 300ms}},
      {"no retries", {.initial = 100ms, .max_retries = 0}, 0.5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Pauses(c.policy, c.random), c.want) << c.name;
}

TEST(Backoff, TimeLimitOnAClockCountsTheTriesToo) {
  auto now = std::chrono::steady_clock::time_point{};
  Backoff backoff({.initial = 100ms, .randomization = 0, .max_elapsed = 1s}, [] { return 0.5; }, [&] { return now; });
  ASSERT_TRUE(backoff.Next());
  now += 900ms;  // the pause and a slow try
  EXPECT_FALSE(backoff.Next()) << "900 ms gone and a 150 ms pause would pass the second";
}

TEST(Backoff, ClippedOnAClockTheLastTryFallsAtTheLimit) {
  auto now = std::chrono::steady_clock::time_point{};
  Backoff backoff({.initial = 400ms, .multiplier = 2, .randomization = 0, .max_elapsed = 1s,
                   .clip_to_max_elapsed = true},
                  [] { return 0.5; }, [&] { return now; });
  ASSERT_EQ(backoff.Next(), 400ms);
  now += 700ms;  // the pause and a slow try
  EXPECT_EQ(backoff.Next(), 300ms) << "an 800 ms pause cut to what is left of the second";
  now += 300ms;
  EXPECT_FALSE(backoff.Next()) << "the limit reached";
}

TEST(Backoff, ExactPausesKeepTheirFractionsOfAMillisecond) {
  using std::chrono::nanoseconds;
  auto now = std::chrono::steady_clock::time_point{};
  Backoff exact({.initial = 1s, .multiplier = 1.5, .randomization = 0.5, .max_elapsed = 30s},
                [] { return 0.25; }, [&] { return now; });
  Backoff whole({.initial = 1s, .multiplier = 1.5, .randomization = 0.5, .max_elapsed = 30s}, [] { return 0.25; });
  // 0.75 of 1, 1.5, 2.25, 3.375, 5.0625, 7.59375 s, while the limit allows.
  const std::vector<nanoseconds> want = {750ms, 1125ms, 1687500us, 2531250us, 3796875us, 5695312500ns, 8542968750ns};
  std::vector<nanoseconds> got;
  while (auto p = exact.NextExact()) {
    got.push_back(*p);
    now += *p;
  }
  EXPECT_EQ(got, want) << "the eighth, 12.8 s, would pass 30 s";
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(whole.Next(), std::chrono::floor<std::chrono::milliseconds>(want[i])) << i;
  }
}

TEST(Backoff, BelowTheIntervalFromItsLowerShareUpToItself) {
  const Policy policy{.initial = 100ms, .multiplier = 2, .randomization = 0.5, .max_interval = 350ms,
                      .variation = Variation::kBelow};
  EXPECT_EQ(Pauses(policy, 0.0, 4), (std::vector{50ms, 100ms, 175ms, 175ms}));
  EXPECT_EQ(Pauses(policy, 0.999999, 4), (std::vector{100ms, 200ms, 350ms, 350ms}));

  // Each whole millisecond from floor(2.5) to 5 is drawn as often, 5 included.
  std::map<std::int64_t, int> drawn;
  const int draws = 400;
  for (int i = 0; i < draws; ++i) {
    const double r = (i + 0.5) / draws;
    Backoff b({.initial = 5ms, .randomization = 0.5, .variation = Variation::kBelow}, [r] { return r; });
    ++drawn[b.Next()->count()];
  }
  EXPECT_EQ(drawn, (std::map<std::int64_t, int>{{2, 100}, {3, 100}, {4, 100}, {5, 100}}));

  // Exact pauses run over [0.5, 1) of the interval.
  Backoff low({.initial = 5ms, .randomization = 0.5, .variation = Variation::kBelow}, [] { return 0.0; });
  EXPECT_EQ(low.NextExact(), 2500us);
  Backoff mid({.initial = 5ms, .randomization = 0.5, .variation = Variation::kBelow}, [] { return 0.5; });
  EXPECT_EQ(mid.NextExact(), 3750us);
}

TEST(RetryRun, StopsAtTheFirstSuccessOrWhenTheBackoffEnds) {
  std::vector<std::chrono::milliseconds> slept;
  auto sleep = [&](std::chrono::milliseconds d) { slept.push_back(d); };
  int tries = 0;
  EXPECT_TRUE(retry::Run({.initial = 10ms, .randomization = 0, .max_retries = 5}, [&] { return ++tries == 3; }, sleep));
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(slept.size(), 2u);
  tries = 0;
  EXPECT_FALSE(retry::Run({.initial = 10ms, .randomization = 0, .max_retries = 2}, [&] { return ++tries < 0; }, sleep));
  EXPECT_EQ(tries, 3) << "the first try and two retries";
}

}  // namespace
}  // namespace vask::retry

/*
 * Runs SetMemoryLimit against a fake platform, so the outcome depends neither on the machine's
 * memory nor on its environment, and checks both the applied limit and the log text. ParseLimit
 * and the real memory reading are tested directly.
 */
#include "internal/zdmemory/memory.h"

#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::zdmemory {
namespace {

// The functions returned by Get() capture `this`, so the Fake must outlive the Platform made from
// it.
struct Fake {
  std::optional<std::int64_t> env;
  std::int64_t total = 0;
  bool read_fails = false;
  // Stays empty unless apply is called, which lets a test tell "no limit set" from any value.
  std::optional<std::int64_t> applied;

  Platform Get() {
    return Platform{[this] { return env; },
                    [this]() -> std::int64_t {
                      if (read_fails) throw vask::errors::Internal("sysinfo: no access");
                      return total;
                    },
                    [this](std::int64_t v) { applied = v; }};
  }
};

TEST(MemoryLimitTest, Decisions) {
  struct Case {
    std::optional<std::int64_t> env;
    std::int64_t total;
    std::optional<std::int64_t> applied;
    const char* log;
  };
  // The second row is one byte below the threshold: it still gets the limit, and its total is
  // logged as 4095 MiB because the division truncates. The last two rows put the total on either
  // side of the threshold to show that the environment wins in both.
  for (const Case& c : {
           Case{std::nullopt, 2048LL << 20, 1536LL << 20,
                "info: memory limit set to 1536 MiB (total memory 2048 MiB, below the 4096 MiB threshold)"},
           Case{std::nullopt, (4096LL << 20) - 1, 1536LL << 20, "total memory 4095 MiB"},
           Case{std::nullopt, 4096LL << 20, std::nullopt,
                "info: total memory 4096 MiB is at or above the 4096 MiB threshold, memory limit stays unset"},
           Case{3000LL << 20, 1024LL << 20, std::nullopt, "info: memory limit already set via environment: 3000 MiB"},
           Case{3000LL << 20, 8192LL << 20, std::nullopt, "already set via environment"},
       }) {
    vask::logger::testing::LogCapture capture;
    Fake f{c.env, c.total};
    SetMemoryLimit(capture.Logger(), f.Get());
    EXPECT_EQ(f.applied, c.applied) << c.total;
    EXPECT_TRUE(capture.Contains(c.log)) << c.log;
  }
}

TEST(MemoryLimitTest, UnreadableMemoryLeavesTheLimitUnset) {
  vask::logger::testing::LogCapture capture;
  Fake f;
  f.read_fails = true;
  SetMemoryLimit(capture.Logger(), f.Get());
  EXPECT_FALSE(f.applied);
  EXPECT_TRUE(capture.Contains("error: read system memory failed, memory limit stays unset: sysinfo: no access"));
}

TEST(MemoryLimitTest, LimitTexts) {
  EXPECT_EQ(ParseLimit("1536MiB"), 1536LL << 20);
  EXPECT_EQ(ParseLimit("2GiB"), 2LL << 30);
  EXPECT_EQ(ParseLimit("1000"), 1000);
  EXPECT_EQ(ParseLimit("off"), std::nullopt);
  EXPECT_EQ(ParseLimit(""), std::nullopt);
  // Each text fails for its own reason: unknown unit, negative number, no digits, and a number
  // that fits 64 bits until it is scaled to TiB.
  for (const char* bad : {"12MB", "-1", "MiB", "9999999999TiB"}) EXPECT_THROW(ParseLimit(bad), vask::errors::Error) << bad;
}

TEST(MemoryLimitTest, DefaultPlatformReadsThisMachine) {
  // The real total differs between machines, so only its sign can be checked; a failing sysinfo
  // would throw and fail the test.
  EXPECT_GT(DefaultReadTotalMemory(), 0);
}

}  // namespace
}  // namespace sundrel::zdmemory

/*
 * Checks the binning, rate and settings functions with fixed Kolkata wall-clock times, whose
 * +05:30 offset makes local hours start on a UTC half hour. Tables of named cases drive most of
 * the pure functions, and SCOPED_TRACE names the case that failed. PushCumulative is fed sequences
 * instead, where a call depends on the points the earlier ones left, so the order of those lines
 * matters.
 */
#include "internal/storage/iostat/bins.h"

#include <chrono>
#include <string>
#include <vector>

#include <date/tz.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vask/config/section.h"
#include "internal/storage/iostat/testing_times.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::storage::iostat {
namespace {

using namespace std::chrono_literals;

Time Kolkata(int h, int m, std::chrono::milliseconds s) { return testing::At(h, m, s); }

TEST(TruncateWithTimeZoneTest, BinsFollowTheZonesWallClock) {
  const auto* kolkata = date::locate_zone("Asia/Kolkata");
  const auto* utc = date::locate_zone("UTC");
  struct Case {
    const char* name;
    Time t;
    Duration d;
    const date::time_zone* zone;
    Time want;
  };
  // The second and third rows use the same instant, so only the zone moves the boundary: 10:59:59
  // in Kolkata is 05:29:59 UTC, whose hour starts at 05:00 UTC, or 10:30 in Kolkata.
  const std::vector<Case> cases = {
      {"minute", Kolkata(10, 0, 35s), 1min, kolkata, Kolkata(10, 0, 0s)},
      {"hour starts at the local hour", Kolkata(10, 59, 59s), 1h, kolkata, Kolkata(10, 0, 0s)},
      {"utc hour falls at half past", Kolkata(10, 59, 59s), 1h, utc, Kolkata(10, 30, 0s)},
      {"on the boundary", Kolkata(11, 0, 0s), 1h, kolkata, Kolkata(11, 0, 0s)},
      {"five minutes", Kolkata(10, 7, 1s), 5min, kolkata, Kolkata(10, 5, 0s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TruncateWithTimeZone(c.t, c.d, c.zone), c.want);
  }
}

TEST(DiffTest, RatesOverTheSpanOrInvalid) {
  const Time t0 = Kolkata(10, 0, 10s);
  struct Case {
    const char* name;
    CumulativeStat begin, end;
    bool valid;
    double read, write;
  };
  // The first row reads 1200 KB and writes 600 KB in 60 s, hence 20 and 10. The 9 ms and 10 ms
  // rows pin the lower limit: 0.01 s itself is accepted, and 1 KB over it gives 100.
  const std::vector<Case> cases = {
      {"a minute", {1000, 0, t0}, {2200, 600, t0 + 60s}, true, 20, 10},
      {"under 0.01 s", {1000, 0, t0}, {2200, 0, t0 + 9ms}, false, 0, 0},
      {"exactly 0.01 s", {1000, 0, t0}, {1001, 0, t0 + 10ms}, true, 100, 0},
      {"read went back", {1000, 0, t0}, {999, 5, t0 + 60s}, false, 0, 0},
      {"write went back", {1000, 5, t0}, {1000, 4, t0 + 60s}, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rate r = Diff(c.begin, c.end);
    EXPECT_EQ(r.valid, c.valid);
    EXPECT_DOUBLE_EQ(r.read_kbps, c.read);
    EXPECT_DOUBLE_EQ(r.write_kbps, c.write);
    // An invalid rate carries the zero time, not the time of the end point.
    EXPECT_EQ(r.timestamp, c.valid ? c.end.timestamp : Time{});
  }
}

TEST(TotalKBTest, FractionDroppedAndOutOfRangeClamped) {
  EXPECT_EQ(TotalKB(1600.9), 1600u);
  EXPECT_EQ(TotalKB(-5), 0u);
  EXPECT_EQ(TotalKB(std::nan("")), 0u);
  EXPECT_EQ(TotalKB(1e30), UINT64_MAX);
}

TEST(PushCumulativeTest, OlderSamplesAreDroppedAndBoundariesCloseTheBin) {
  const Binning b{1min, date::locate_zone("Asia/Kolkata")};
  CumulativePoints p;
  EXPECT_EQ(PushCumulative(p, {1000, 0, Kolkata(10, 0, 10s)}, b).kind, CumulativeOutcome::Kind::kNone);
  // Older than the first point: dropped.
  EXPECT_EQ(PushCumulative(p, {1, 0, Kolkata(10, 0, 5s)}, b).kind, CumulativeOutcome::Kind::kNone);
  EXPECT_EQ(p.begin.read_kb, 1000u);
  EXPECT_FALSE(p.end.Set());
  // The second point is taken without a bin check, even in a later bin.
  EXPECT_EQ(PushCumulative(p, {1600, 0, Kolkata(10, 0, 40s)}, b).kind, CumulativeOutcome::Kind::kNone);
  // Older than the last point: dropped.
  EXPECT_EQ(PushCumulative(p, {1700, 0, Kolkata(10, 0, 30s)}, b).kind, CumulativeOutcome::Kind::kNone);
  EXPECT_EQ(p.end.read_kb, 1600u);

  // With both points set, the step from 10:00 to 10:01 closes the bin. The span runs from the
  // first point to this sample: (2200 - 1000) KB / 60 s = 20.
  const CumulativeOutcome o = PushCumulative(p, {2200, 0, Kolkata(10, 1, 10s)}, b);
  ASSERT_EQ(o.kind, CumulativeOutcome::Kind::kBinClosed);
  EXPECT_DOUBLE_EQ(o.rate.read_kbps, 20);
  EXPECT_EQ(o.rate.timestamp, Kolkata(10, 1, 10s));
  EXPECT_EQ(o.previous_bin, Kolkata(10, 0, 0s));
  EXPECT_EQ(o.current_bin, Kolkata(10, 1, 0s));
  EXPECT_EQ(p.begin.read_kb, 2200u) << "the closing sample opens the next bin";
  EXPECT_FALSE(p.end.Set());
}

TEST(PushCumulativeTest, ACounterResetClosesTheBinEarly) {
  const Binning b{1min, date::locate_zone("Asia/Kolkata")};
  CumulativePoints p;
  PushCumulative(p, {4000, 0, Kolkata(10, 0, 10s)}, b);
  PushCumulative(p, {5000, 0, Kolkata(10, 0, 40s)}, b);
  // This sample is still inside the 10:00 bin, so only the falling total can close it. The rate
  // uses the two earlier points, 1000 KB over 30 s, and is dated 10:00:40; the new sample has no
  // part in it.
  const CumulativeOutcome o = PushCumulative(p, {100, 0, Kolkata(10, 0, 50s)}, b);
  ASSERT_EQ(o.kind, CumulativeOutcome::Kind::kReset);
  EXPECT_NEAR(o.rate.read_kbps, 1000.0 / 30, 1e-9);
  EXPECT_EQ(o.rate.timestamp, Kolkata(10, 0, 40s));
  EXPECT_EQ(p.begin.read_kb, 100u);
  EXPECT_EQ(p.begin.timestamp, Kolkata(10, 0, 50s));
  EXPECT_FALSE(p.end.Set());
}

TEST(ReadHistorySettingsTest, DefaultsAndFallback) {
  struct Case {
    const char* name;
    nlohmann::json section;
    Duration bin, max;
    bool error;
  };
  // In the last row each value is valid alone, yet both revert to the defaults because 1h is
  // shorter than 2h.
  const std::vector<Case> cases = {
      {"absent", nlohmann::json::object(), 1min, 169h, false},
      {"zero", {{"binInterval", "0s"}, {"maxHistory", "0s"}}, 1min, 169h, false},
      {"negative bin", {{"binInterval", "-5m"}}, 1min, 169h, false},
      {"set", {{"binInterval", "5m"}, {"maxHistory", "2h"}}, 5min, 2h, false},
      {"history shorter than a bin", {{"binInterval", "2h"}, {"maxHistory", "1h"}}, 1min, 169h, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vask::logger::testing::LogCapture log;
    const HistorySettings s = ReadHistorySettings(vask::config::Section("ioStat", c.section), 169h, log.Logger());
    EXPECT_EQ(s.bin_interval, c.bin);
    EXPECT_EQ(s.max_history, c.max);
    // Comparing with c.error checks both directions: the line must appear in the last row and be
    // absent from the others. It quotes the configured durations, since it is logged before the
    // defaults replace them.
    EXPECT_EQ(log.Contains("bin interval (2h0m0s) should not be larger than max history (1h0m0s); fallback to "
                           "default values"),
              c.error)
        << ::testing::PrintToString(log.Lines());
  }
}

TEST(QueryBinTextTest, WholeMinutes) {
  // The cast drops the part below a minute, so 90 s loses its last 30 s and 30 s becomes 0.
  EXPECT_EQ(QueryBinText(90s), "1 minutes");
  EXPECT_EQ(QueryBinText(5min), "5 minutes");
  EXPECT_EQ(QueryBinText(30s), "0 minutes");
}

TEST(IsStaleTest, MoreThanTwoBinsBeforeTheHour) {
  const Time hour = Kolkata(11, 0, 0s);
  EXPECT_TRUE(IsStale(Time{}, hour, 1min));
  // Two one-minute bins before 11:00 is 10:58:00. A begin at 10:57:59 is 121 s away and stale,
  // while exactly 120 s is not; a begin after the hour gives a negative distance and is kept.
  EXPECT_TRUE(IsStale(Kolkata(10, 57, 59s), hour, 1min));
  EXPECT_FALSE(IsStale(Kolkata(10, 58, 0s), hour, 1min));
  EXPECT_FALSE(IsStale(Kolkata(11, 0, 10s), hour, 1min));
}

}  // namespace
}  // namespace sundrel::storage::iostat

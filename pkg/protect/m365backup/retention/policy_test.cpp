#include "pkg/protect/m365backup/retention/policy.h"

#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::retention {
namespace {

using namespace std::chrono_literals;
using V = std::vector<std::uint64_t>;

const date::time_zone* Utc() { return date::locate_zone("UTC"); }

TimePoint At(const std::string& text) {
  std::istringstream in(text);
  date::sys_seconds t;
  in >> date::parse("%Y-%m-%d %H:%M", t);
  EXPECT_FALSE(in.fail()) << text;
  return t;
}

// Versions n..1 created one per `step` before `newest`, highest first.
std::vector<SnapshotInfo> Series(int n, TimePoint newest, std::chrono::hours step) {
  std::vector<SnapshotInfo> s;
  for (int v = n; v >= 1; --v) s.push_back({static_cast<std::uint64_t>(v), newest - step * (n - v)});
  return s;
}

TEST(RetentionPolicy, ValidationMessages) {
  struct Case {
    RetentionPolicy p;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{0, 0, std::nullopt}, ""},
      {{-1, 0, std::nullopt}, "keep_count must be >= 0"},
      {{1, -1, std::nullopt}, "keep_days must be between 0 and 3650 (10 years)"},
      {{1, 3651, std::nullopt}, "keep_days must be between 0 and 3650 (10 years)"},
      {{1, 0, GFSPolicy{366, 0, 0, 0}}, "invalid gfs policy: days must be between 0 and 365"},
      {{1, 0, GFSPolicy{0, -1, 0, 0}}, "invalid gfs policy: weeks must be between 0 and 52"},
      {{1, 0, GFSPolicy{0, 0, -1, 0}}, "invalid gfs policy: months must be between 0 and 120 (10 years)"},
      {{1, 0, GFSPolicy{0, 0, 0, 51}}, "invalid gfs policy: years must be between 0 and 50"},
      {{1, 0, GFSPolicy{}}, "invalid gfs policy: at least one GFS retention period must be greater than 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(ToJSON(c.p));
    if (c.message.empty()) {
      EXPECT_NO_THROW(c.p.Validate());
      continue;
    }
    try {
      c.p.Validate();
      ADD_FAILURE() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
  }
  EXPECT_TRUE(IsZero(std::nullopt));
  EXPECT_TRUE((RetentionPolicy{0, 0, GFSPolicy{}}).IsZero());
  EXPECT_FALSE((RetentionPolicy{0, 0, GFSPolicy{1, 0, 0, 0}}).IsZero());
  RetentionPolicy p{3, 7, GFSPolicy{1, 2, 3, 4}};
  EXPECT_EQ(FromJSON(ToJSON(p)), p);
}

TEST(SundayWeek, Labels) {
  // 2026-03-07 is a Saturday, 2026-03-08 the Sunday after it.
  EXPECT_NE(SundayWeek(At("2026-03-07 12:00"), Utc()), SundayWeek(At("2026-03-08 12:00"), Utc()));
  // 2025-01-01 is a Wednesday: the previous year's last week.
  EXPECT_EQ(SundayWeek(At("2025-01-01 12:00"), Utc()), "2024-W52");
  EXPECT_EQ(SundayWeek(At("2025-01-05 00:00"), Utc()), "2025-W01");
  EXPECT_EQ(SundayWeek(At("2025-01-11 23:59"), Utc()), "2025-W01");
  EXPECT_EQ(SundayWeek(At("2025-01-12 00:00"), Utc()), "2025-W02");
  // 2023-01-01 is a Sunday: week 1 starts on it.
  EXPECT_EQ(SundayWeek(At("2023-01-01 08:00"), Utc()), "2023-W01");
}

TEST(VersionsToDelete, EdgeCases) {
  const TimePoint now = At("2026-03-10 12:00");
  struct Case {
    const char* name;
    std::vector<SnapshotInfo> s;
    RetentionPolicy p;
    std::vector<TimePoint> locks;
    V want;
  };
  const auto daily10 = Series(10, now - 1h, 24h);  // versions 10..1, one a day
  const std::vector<Case> cases = {
      {"keep 3 of 2", Series(2, now, 24h), {3, 0, std::nullopt}, {}, {}},
      {"keep 0 counts as 1", Series(3, now, 24h), {0, 0, std::nullopt}, {}, {1, 2}},
      {"keep 3 of 10", daily10, {3, 0, std::nullopt}, {}, {1, 2, 3, 4, 5, 6, 7}},
      // Created in the last 7 x 24 h: versions 10 (now-1h) .. 4 (now-6d-1h).
      {"keep days 7", daily10, {1, 7, std::nullopt}, {}, {1, 2, 3}},
      // Only GFS days = 1: newest plus the newest of each date since this time yesterday.
      {"gfs days 1", Series(6, now, 6h), {0, 0, GFSPolicy{1, 0, 0, 0}}, {}, {1, 2, 4, 5}},
      {"lock keeps newest at or before", daily10, {1, 0, std::nullopt}, {now - 24h * 4}, {1, 2, 3, 4, 5, 7, 8, 9}},
      {"lock older than all protects nothing", daily10, {1, 0, std::nullopt}, {now - 24h * 30}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VersionsToDelete(c.s, c.p, c.locks, now, Utc()), c.want);
  }
}

TEST(GFSVersions, NewestOfEachPeriodRepresentsIt) {
  const TimePoint now = At("2026-03-10 12:00");
  // Two snapshots on one date: the higher version represents it.
  std::vector<SnapshotInfo> s = {{5, At("2026-03-10 09:00")}, {4, At("2026-03-10 08:00")}, {3, At("2026-03-09 20:00")},
                                 {2, At("2026-03-07 20:00")}, {1, At("2025-12-31 20:00")}};
  EXPECT_EQ(GFSVersions(s, {1, 0, 0, 0}, now, Utc()), (V{3, 5}));
  // Weeks: this week starts on Sunday 2026-03-08; w = 1 keeps only it.
  EXPECT_EQ(GFSVersions(s, {0, 1, 0, 0}, now, Utc()), (V{5}));
  EXPECT_EQ(GFSVersions(s, {0, 2, 0, 0}, now, Utc()), (V{2, 5}));
  // Months: 1 month back is 2026-02-10 12:00: March only.
  EXPECT_EQ(GFSVersions(s, {0, 0, 1, 0}, now, Utc()), (V{5}));
  EXPECT_EQ(GFSVersions(s, {0, 0, 3, 0}, now, Utc()), (V{1, 5}));
  // Years: y = 1 is this year; 2 adds 2025.
  EXPECT_EQ(GFSVersions(s, {0, 0, 0, 1}, now, Utc()), (V{5}));
  EXPECT_EQ(GFSVersions(s, {0, 0, 0, 2}, now, Utc()), (V{1, 5}));
}

TEST(Gaps, SplitsRunsBetweenKeptVersions) {
  V all = {10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(Gaps(all, {3, 4, 7}), (std::vector<Gap>{{2, 5, {3, 4}}, {6, 8, {7}}}));
  EXPECT_EQ(Gaps(all, {1, 2}), (std::vector<Gap>{{0, 3, {1, 2}}}));
  EXPECT_TRUE(Gaps(all, {}).empty());
}

}  // namespace
}  // namespace sundrel::protect::m365backup::retention

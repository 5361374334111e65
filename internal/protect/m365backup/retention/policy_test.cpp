#include "internal/protect/m365backup/retention/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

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

const date::time_zone* Berlin() { return date::locate_zone("Europe/Berlin"); }

// A wall-clock time in Berlin ("2026-03-29 00:30"); a doubled hour is read
// on its earlier instant.
TimePoint InBerlin(const std::string& text) {
  std::istringstream in(text);
  date::local_seconds t;
  in >> date::parse("%Y-%m-%d %H:%M", t);
  EXPECT_FALSE(in.fail()) << text;
  return Berlin()->to_sys(t, date::choose::earliest);
}

// One version a day at 00:30 Berlin time from `first` to `last` (dates),
// highest version first; `version_of` gives each date's version.
std::vector<SnapshotInfo> DailyAtHalfPastMidnight(date::year_month_day first, date::year_month_day last,
                                                  std::map<std::string, std::uint64_t>* version_of = nullptr) {
  std::vector<SnapshotInfo> s;
  std::uint64_t v = 0;
  for (date::local_days d{first}; d <= date::local_days{last}; d += date::days(1)) {
    const std::string day = date::format("%Y-%m-%d", d);
    s.push_back({++v, InBerlin(day + " 00:30")});
    if (version_of) (*version_of)[day] = v;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Snapshots between midnight and one o'clock are the ones whose week
// depends on counting calendar days rather than elapsed hours.
TEST(SundayWeek, DaylightSavingDoesNotMoveTimesIntoTheWeekBefore) {
  struct Case {
    const char* local;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"2026-03-28 23:30", "2026-W12"},  // Saturday before the spring switch
      {"2026-03-29 00:30", "2026-W13"},  // the switching Sunday, before 02:00
      {"2026-03-29 03:30", "2026-W13"},  // the same Sunday, summer time
      {"2026-04-04 23:30", "2026-W13"},
      {"2026-04-05 00:00", "2026-W14"},
      {"2026-04-05 00:30", "2026-W14"},
      {"2026-04-08 00:30", "2026-W14"},
      {"2026-07-05 00:59", "2026-W27"},
      {"2026-10-24 00:30", "2026-W42"},  // Saturday before the autumn switch
      {"2026-10-25 00:30", "2026-W43"},  // the switching Sunday, summer time
      {"2026-10-25 02:30", "2026-W43"},  // the doubled hour
      {"2026-10-31 23:30", "2026-W43"},
      {"2026-11-01 00:30", "2026-W44"},
  };
  for (const Case& c : cases) EXPECT_EQ(SundayWeek(InBerlin(c.local), Berlin()), c.want) << c.local;
}

TEST(GFSVersions, WeeklyVersionsAcrossDaylightSavingKeepTheNewestOfEachWeek) {
  using namespace date::literals;
  struct Case {
    const char* name;
    date::year_month_day first, last;
    const char* now;
    // The Saturday of each of the 8 weeks: the newest version of its week.
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"spring",
       2026_y / date::February / 15,
       2026_y / date::April / 18,
       "2026-04-18 12:00",
       {"2026-02-28", "2026-03-07", "2026-03-14", "2026-03-21", "2026-03-28", "2026-04-04", "2026-04-11",
        "2026-04-18"}},
      {"autumn",
       2026_y / date::September / 13,
       2026_y / date::November / 14,
       "2026-11-14 12:00",
       {"2026-09-26", "2026-10-03", "2026-10-10", "2026-10-17", "2026-10-24", "2026-10-31", "2026-11-07",
        "2026-11-14"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::uint64_t> version_of;
    const auto s = DailyAtHalfPastMidnight(c.first, c.last, &version_of);
    V want;
    for (const auto& day : c.kept) want.push_back(version_of.at(day));
    const TimePoint now = InBerlin(c.now);
    EXPECT_EQ(GFSVersions(s, {0, 8, 0, 0}, now, Berlin()), want);
    // Through the whole policy: every other version goes, the kept ones stay.
    const V doomed = VersionsToDelete(s, {1, 0, GFSPolicy{0, 8, 0, 0}}, {}, now, Berlin());
    EXPECT_EQ(doomed.size(), s.size() - want.size());
    for (std::uint64_t v : want) EXPECT_FALSE(std::binary_search(doomed.begin(), doomed.end(), v)) << v;
  }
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

/*
 * Checks the schedule rules with tables of cases and a few traced dates: each refusal with its
 * exact message, the JSON round trip, and the next start around day, month and window edges. Local
 * turns readable wall-clock text into instants and Show turns results back into text, so
 * expectations read as dates. Most dates run in UTC, where no clock change interferes; Berlin is
 * used where the daylight-saving rule itself is under test. The last tests cover the reference
 * time that decides whether a missed start is still due.
 */
#include "internal/protect/m365backup/schedule/schedule.h"

#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::schedule {
namespace {

using namespace std::chrono_literals;

const date::time_zone* Berlin() { return date::locate_zone("Europe/Berlin"); }
const date::time_zone* Utc() { return date::locate_zone("UTC"); }

// A wall-clock time in `zone`, "YYYY-MM-DD HH:MM".
TimePoint Local(const std::string& text, const date::time_zone* zone) {
  std::istringstream in(text);
  date::local_seconds ls;
  in >> date::parse("%Y-%m-%d %H:%M", ls);
  EXPECT_FALSE(in.fail()) << text;
  // With choose::earliest an ambiguous or skipped time does not throw: a doubled one gives its
  // first instant, and a skipped one gives the moment of the change.
  return date::make_zoned(zone, ls, date::choose::earliest).get_sys_time();
}

// The zone abbreviation is part of the text because 02:30 CEST and 02:30 CET on the autumn day
// differ in nothing else.
std::string Show(TimePoint t, const date::time_zone* zone) {
  return date::format("%Y-%m-%d %H:%M %Z", date::make_zoned(zone, date::floor<std::chrono::seconds>(t)));
}

TEST(ScheduleValidate, RefusesEachRuleWithItsMessage) {
  struct Case {
    Schedule s;
    std::string message;  // empty: valid
  };
  // 08:00 to 10:00, hourly.
  const ScheduleWindow w{480, 600, 60};
  const std::vector<Case> cases = {
      {{"daily", {}, 120}, ""},
      {{"daily", {1}, 120}, "daily schedule should not have days array"},
      {{"daily", {}, 1440}, "time must be between 0 and 1439 minutes (00:00-23:59)"},
      {{"daily", {}, -1}, "time must be between 0 and 1439 minutes (00:00-23:59)"},
      {{"weekly", {}, 60}, "weekly schedule requires days array"},
      {{"weekly", {7}, 60}, "invalid day of week: 7 (must be 0-6)"},
      {{"weekly", {-1}, 60}, "invalid day of week: -1 (must be 0-6)"},
      {{"monthly", {}, 60}, "monthly schedule requires days array"},
      {{"monthly", {0}, 60}, "invalid day of month: 0 (must be 1-31)"},
      {{"monthly", {32}, 60}, "invalid day of month: 32 (must be 1-31)"},
      {{"hourly", {}, 60}, "unknown schedule type: hourly"},
      {{"daily", {}, 0, ScheduleWindow{480, 600, 0}}, "interval must be greater than 0"},
      {{"daily", {}, 0, ScheduleWindow{480, 600, 29}}, "interval must be between 30 and 720 minutes"},
      {{"daily", {}, 0, ScheduleWindow{480, 600, 721}}, "interval must be between 30 and 720 minutes"},
      {{"daily", {}, 0, ScheduleWindow{480, 600, 30}}, ""},
      {{"daily", {}, 0, ScheduleWindow{480, 600, 720}}, ""},
      {{"daily", {}, 0, ScheduleWindow{600, 600, 60}}, "endTime must be after startTime"},
      {{"daily", {}, 0, ScheduleWindow{600, 540, 60}}, "endTime must be after startTime"},
      {{"daily", {}, 5, w}, "time field should not be set for interval-based scheduling (use timeWindow instead)"},
  };
  for (const Case& c : cases) {
    // The failing case is named by its JSON, as the table rows have no names.
    SCOPED_TRACE(ToJSON(c.s));
    if (c.message.empty()) {
      EXPECT_NO_THROW(c.s.Validate());
      continue;
    }
    try {
      c.s.Validate();
      // Reached only when Validate returns normally; the failure is recorded and the loop goes on
      // with the next case.
      ADD_FAILURE() << "accepted";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.what(), c.message);
      // The kind matters besides the text, since the header promises refusals of kind invalid.
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    }
  }
}

TEST(ScheduleJSON, RoundTripsAndLeavesOutEmptyFields) {
  Schedule daily{"daily", {}, 0};
  EXPECT_EQ(ToJSON(daily), R"({"type":"daily"})");
  // The days are out of order on purpose: the round trip must keep the stored order, and only the
  // calculation sorts its own copy.
  Schedule window{"weekly", {5, 1}, 0, ScheduleWindow{480, 600, 60}};
  EXPECT_EQ(FromJSON(ToJSON(window)), window);
  // Valid JSON, but an array and not an object.
  EXPECT_THROW(FromJSON("[1]"), vask::errors::Error);
  // A field of the wrong type reads as absent and fails validation later.
  Schedule odd = FromJSON(R"({"type":7,"time":"x"})");
  EXPECT_EQ(odd.type, "");
  EXPECT_THROW(odd.Validate(), vask::errors::Error);
}

// Each row pairs a reference with the first start after it, mostly one minute or one step to
// either side of a boundary: at 01:59 the 02:00 start is today's, at 02:00 it is tomorrow's. The
// window rows do the same around 10:00, the last start of the day.
TEST(CalculateNextTrigger, EdgeCases) {
  struct Case {
    const char* name;
    Schedule s;
    const char* reference;
    const char* want;
  };
  const ScheduleWindow w{480, 600, 60};
  const std::vector<Case> cases = {
      {"daily before", {"daily", {}, 120}, "2026-03-10 01:59", "2026-03-10 02:00"},
      {"daily exactly", {"daily", {}, 120}, "2026-03-10 02:00", "2026-03-11 02:00"},
      // 2026-03-08 is a Sunday.
      {"weekly same day later", {"weekly", {0}, 540}, "2026-03-08 10:00", "2026-03-15 09:00"},
      {"weekly unsorted days", {"weekly", {5, 1}, 540}, "2026-03-08 10:00", "2026-03-09 09:00"},
      {"monthly 31 skips February", {"monthly", {31}, 60}, "2026-01-31 02:00", "2026-03-31 01:00"},
      {"monthly 1 and 31", {"monthly", {1, 31}, 60}, "2026-01-31 02:00", "2026-02-01 01:00"},
      {"monthly 30 never in February", {"monthly", {30}, 60}, "2026-01-30 02:00", "2026-03-30 01:00"},
      {"interval inside", {"daily", {}, 0, w}, "2026-03-10 08:10", "2026-03-10 09:00"},
      {"interval end inclusive", {"daily", {}, 0, w}, "2026-03-10 09:59", "2026-03-10 10:00"},
      {"interval at end", {"daily", {}, 0, w}, "2026-03-10 10:00", "2026-03-11 08:00"},
      {"interval before window", {"daily", {}, 0, w}, "2026-03-10 07:00", "2026-03-10 08:00"},
      {"interval weekly filter", {"weekly", {0}, 0, w}, "2026-03-10 07:00", "2026-03-15 08:00"},
      {"interval monthly filter", {"monthly", {12}, 0, w}, "2026-03-10 07:00", "2026-03-12 08:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint got = CalculateNextTrigger(c.s, Local(c.reference, Utc()), Utc());
    // Both sides go through Show, so a failure prints two dates instead of two tick counts.
    EXPECT_EQ(Show(got, Utc()), Show(Local(c.want, Utc()), Utc()));
  }
}

TEST(CalculateNextTrigger, KeepsWallClockAcrossDaylightSavingInBerlin) {
  const date::time_zone* z = Berlin();
  // 29 March 2026: 02:00 CET jumps to 03:00 CEST; 25 October: 03:00 CEST back to 02:00 CET.
  Schedule at0130{"daily", {}, 90};
  // 01:30 comes before the change at 02:00, so it is still CET on that day.
  EXPECT_EQ(Show(CalculateNextTrigger(at0130, Local("2026-03-28 02:00", z), z), z), "2026-03-29 01:30 CET");
  // The reference 02:00 is itself skipped and stands for the change, 03:00 CEST. That is past
  // 01:30, so the answer is the next day, now in CEST.
  EXPECT_EQ(Show(CalculateNextTrigger(at0130, Local("2026-03-29 02:00", z), z), z), "2026-03-30 01:30 CEST");
  // 02:30 does not exist on the spring day: it moves forward by the shift.
  Schedule at0230{"daily", {}, 150};
  // The offset before the change is one hour, so 02:30 becomes 01:30 UTC, which the clock shows as
  // 03:30 CEST.
  EXPECT_EQ(Show(CalculateNextTrigger(at0230, Local("2026-03-28 03:00", z), z), z), "2026-03-29 03:30 CEST");
  // 02:30 occurs twice in autumn: the earlier instant.
  TimePoint autumn = CalculateNextTrigger(at0230, Local("2026-10-24 03:00", z), z);
  // 00:30 UTC; the second 02:30, in CET, would be an hour later.
  EXPECT_EQ(Show(autumn, z), "2026-10-25 02:30 CEST");
  // The next start after the earlier one is the next day, not the repeated hour.
  EXPECT_EQ(Show(CalculateNextTrigger(at0230, autumn, z), z), "2026-10-26 02:30 CET");
}

TEST(CalculateNextTrigger, ReportsInvalidSchedule) {
  // A weekly schedule without days could never match; it is refused by validation before any
  // search.
  EXPECT_THROW(CalculateNextTrigger({"weekly", {}, 0}, std::chrono::system_clock::now(), Utc()), vask::errors::Error);
}

TEST(NextTriggerTime, ReferenceRule) {
  const date::time_zone* z = Utc();
  Schedule daily{"daily", {}, 120};
  // Created 10 minutes after the start time: due now (look-back 15 min).
  TimePoint now = Local("2026-03-10 02:10", z);
  // The reference is 01:55, so the next start is today's 02:00, ten minutes in the past and
  // therefore due.
  auto next = NextTriggerTime(daily, std::nullopt, now, z);
  ASSERT_TRUE(next);
  EXPECT_LE(*next, now);
  // 20 minutes after: tomorrow.
  now = Local("2026-03-10 02:20", z);
  // The reference is 02:05, just past the start, so today's is lost.
  EXPECT_EQ(Show(*NextTriggerTime(daily, std::nullopt, now, z), z), "2026-03-11 02:00 UTC");
  // A 30-minute interval looks back 3 minutes.
  Schedule win{"daily", {}, 0, ScheduleWindow{480, 600, 30}};
  EXPECT_EQ(ReferenceTime(win, std::nullopt, now), now - 3min);
  // A last trigger in the future counts as none.
  EXPECT_EQ(ReferenceTime(win, now + 1h, now), now - 3min);
  // A task without a schedule has no next start, which is not an error.
  EXPECT_FALSE(NextTriggerTime(std::nullopt, std::nullopt, now, z));
}

TEST(NextTriggerTime, ThreeDaysOfDowntimeStartOnce) {
  const date::time_zone* z = Utc();
  Schedule daily{"daily", {}, 120};
  // Three starts have passed by now, those of 8, 9 and 10 March. Counting from the last trigger
  // gives only the first of them, 8 March 02:00.
  TimePoint last = Local("2026-03-07 02:00", z);
  TimePoint now = Local("2026-03-10 12:00", z);
  auto next = NextTriggerTime(daily, last, now, z);
  ASSERT_TRUE(next);
  EXPECT_LE(*next, now);  // due once
  // The start sets the last trigger to now; the next is tomorrow.
  EXPECT_GT(*NextTriggerTime(daily, now, now, z), now);
}

}  // namespace
}  // namespace sundrel::protect::m365backup::schedule

/*
 * Checks parsing and the search for the next firing, mostly from tables. At turns a written local
 * time into the start instant and Show prints a result back, with the zone's abbreviation, which
 * is what tells the two occurrences of a repeated hour apart. A second table feeds in bad
 * expressions and compares the kind, code and full text of the error.
 */
#include "internal/cron/expression.h"

#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "vask/errors/codes.h"
#include "vask/errors/error.h"

namespace sundrel::cron {
namespace {

// A wall-clock time of a zone, written "2024-03-10 02:30:00"; for a
// repeated time the first occurrence.
Time At(const std::string& zone, const std::string& local) {
  std::istringstream in(local);
  date::local_seconds lt;
  in >> date::parse("%F %T", lt);
  // Text that does not parse is reported with the text itself, and the test goes on.
  EXPECT_FALSE(in.fail()) << local;
  // Without a choice, make_zoned throws for a time that the zone repeats or skips.
  return date::make_zoned(zone, lt, date::choose::earliest).get_sys_time();
}

// The floor to seconds keeps %T from printing a fraction, which the expected texts do not have.
std::string Show(const std::string& zone, Time t) {
  return date::format("%F %T %Z", date::make_zoned(zone, date::floor<std::chrono::seconds>(t)));
}

struct NextCase {
  std::string expr;
  std::string zone;
  std::string start;                  // local time of the zone
  std::vector<std::string> expected;  // the next firings, as Show prints them
};

// Holds no state; it ties the table of cases to the test.
class CronExpressionNextTest : public testing::TestWithParam<NextCase> {};

TEST_P(CronExpressionNextTest, GivesTheNextFirings) {
  const NextCase& c = GetParam();
  Expression e = Expression::Parse(c.expr);
  Time t = At(c.zone, c.start);
  for (const std::string& want : c.expected) {
    auto next = e.Next(t, date::locate_zone(c.zone));
    // Stops the case here, because the lines below dereference the result.
    ASSERT_TRUE(next.has_value()) << c.expr << " after " << Show(c.zone, t);
    EXPECT_EQ(Show(c.zone, *next), want) << c.expr;
    // Each firing is the start of the next search, so the list also checks that Next does not
    // return its own start.
    t = *next;
  }
}

// The first case starts exactly on a firing, which must not come back. 1 May 2024 is a Wednesday,
// so "@weekly" gives Sunday the 5th. The "@monthly" case moves from EST to EDT because New York's
// change on 10 March lies between its last two firings. In the last case At reads 01:50 as EDT, so
// the expected 01:00 EST lies ten minutes ahead and not fifty back.
INSTANTIATE_TEST_SUITE_P(
    Table, CronExpressionNextTest,
    testing::Values(
        NextCase{"0 30 8 * * *", "UTC", "2024-05-01 08:30:00",
                 {"2024-05-02 08:30:00 UTC", "2024-05-03 08:30:00 UTC"}},
        NextCase{"*/20 * * * * *", "UTC", "2024-05-01 23:59:30",
                 {"2024-05-01 23:59:40 UTC", "2024-05-02 00:00:00 UTC", "2024-05-02 00:00:20 UTC"}},
        NextCase{"15 2 * * *", "Europe/Berlin", "2024-01-31 03:00:00",
                 {"2024-02-01 02:15:00 CET", "2024-02-02 02:15:00 CET"}},
        NextCase{"@daily", "Asia/Tokyo", "2024-12-31 12:00:00",
                 {"2025-01-01 00:00:00 JST", "2025-01-02 00:00:00 JST"}},
        NextCase{"@hourly", "UTC", "2024-05-01 10:59:59", {"2024-05-01 11:00:00 UTC", "2024-05-01 12:00:00 UTC"}},
        NextCase{"@weekly", "UTC", "2024-05-01 00:00:00", {"2024-05-05 00:00:00 UTC"}},
        NextCase{"@monthly", "America/New_York", "2024-01-15 00:00:00",
                 {"2024-02-01 00:00:00 EST", "2024-03-01 00:00:00 EST", "2024-04-01 00:00:00 EDT"}},
        NextCase{"@yearly", "UTC", "2024-05-01 00:00:00", {"2025-01-01 00:00:00 UTC"}},
        // Leap day only.
        NextCase{"0 0 12 29 FEB *", "UTC", "2024-03-01 00:00:00", {"2028-02-29 12:00:00 UTC"}},
        // Day of month and weekday both given: either matches.
        NextCase{"0 0 0 13 * FRI", "UTC", "2024-09-01 00:00:00",
                 {"2024-09-06 00:00:00 UTC", "2024-09-13 00:00:00 UTC", "2024-09-20 00:00:00 UTC"}},
        // Ranges with steps, names, 7 as Sunday.
        NextCase{"0 0 9-17/4 * * MON-FRI", "UTC", "2024-05-03 16:00:00",
                 {"2024-05-03 17:00:00 UTC", "2024-05-06 09:00:00 UTC", "2024-05-06 13:00:00 UTC"}},
        NextCase{"0 0 7 * * 7", "UTC", "2024-05-01 00:00:00", {"2024-05-05 07:00:00 UTC"}},
        NextCase{"0 0 0 1 jan,jul ?", "UTC", "2024-02-01 00:00:00", {"2024-07-01 00:00:00 UTC", "2025-01-01 00:00:00 UTC"}},
        // Clocks go forward at 02:00 in New York on 2024-03-10: 02:30 does not
        // exist and fires at the end of the gap.
        NextCase{"0 30 2 * * *", "America/New_York", "2024-03-09 03:00:00",
                 {"2024-03-10 03:00:00 EDT", "2024-03-11 02:30:00 EDT"}},
        // Clocks go back at 02:00 on 2024-11-03: a fixed 01:30 fires once.
        NextCase{"0 30 1 * * *", "America/New_York", "2024-11-02 12:00:00",
                 {"2024-11-03 01:30:00 EDT", "2024-11-04 01:30:00 EST"}},
        // ...while an every-hour schedule fires in both occurrences.
        NextCase{"0 30 * * * *", "America/New_York", "2024-11-03 00:45:00",
                 {"2024-11-03 01:30:00 EDT", "2024-11-03 01:30:00 EST", "2024-11-03 02:30:00 EST"}},
        NextCase{"0 */20 * * * *", "America/New_York", "2024-11-03 01:50:00",
                 {"2024-11-03 01:00:00 EST", "2024-11-03 01:20:00 EST"}}));

// February has no day 30, so the scan runs through all its days without a hit and ends with no
// value.
TEST(CronExpressionTest, ImpossibleDateHasNoNextRun) {
  Expression e = Expression::Parse("0 0 0 30 2 *");
  EXPECT_FALSE(e.Next(At("UTC", "2024-01-01 00:00:00"), date::locate_zone("UTC")).has_value());
}

// 2024 is a leap year, so the last days are 29 February, 31 March and 30 April. The start lies an
// hour after January's firing, which leaves February as the first result.
TEST(CronExpressionTest, MonthlyFromEndCountsTheLastDay) {
  Expression e = Expression::Monthly({-1}, TimeOfDay{8, 0, 0});
  Time t = At("UTC", "2024-01-31 09:00:00");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    // Dereferenced without a check, since each month has a last day.
    t = *e.Next(t, date::locate_zone("UTC"));
    got.push_back(Show("UTC", t));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"2024-02-29 08:00:00 UTC", "2024-03-31 08:00:00 UTC",
                                           "2024-04-30 08:00:00 UTC"}));
}

TEST(CronExpressionTest, EveryParsesItsDuration) {
  EXPECT_EQ(Expression::Parse("@every 1h30m").Every(), std::chrono::minutes(90));
  // A fraction must survive parsing: 1.5s is 1500 ms, and it also passes the minimum of one
  // second.
  EXPECT_EQ(Expression::Parse("@every 1.5s").Every(), std::chrono::milliseconds(1500));
}

struct BadCase {
  std::string expr;
  // What follows the quoted expression and its colon in the error text.
  std::string message;
};

class CronExpressionParseErrorTest : public testing::TestWithParam<BadCase> {};

TEST_P(CronExpressionParseErrorTest, NamesTheProblem) {
  const BadCase& c = GetParam();
  try {
    Expression::Parse(c.expr);
    // Reached only when Parse throws nothing; an exception of another type than Error also fails
    // the test, as the framework catches it.
    FAIL() << "parsed: " << c.expr;
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    EXPECT_TRUE(e.Has(vask::errors::codes::kCronInvalidExpression));
    // Compared whole, so a change of wording in the parser needs a matching change in the table.
    EXPECT_EQ(std::string(e.what()), "invalid cron expression \"" + c.expr + "\": " + c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CronExpressionParseErrorTest,
    testing::Values(BadCase{"", "empty expression"},
                    BadCase{"* * *", "expected 5 or 6 fields, found 3"},
                    BadCase{"0 0 0 * * * *", "expected 5 or 6 fields, found 7"},
                    BadCase{"60 * * * * *", "second field: value 60 out of range 0-59"},
                    BadCase{"* 24 * * *", "hour field: value 24 out of range 0-23"},
                    BadCase{"0 0 0 0 * *", "day-of-month field: value 0 out of range 1-31"},
                    BadCase{"0 0 0 * 13 *", "month field: value 13 out of range 1-12"},
                    BadCase{"0 0 0 * * 8", "day-of-week field: value 8 out of range 0-7"},
                    BadCase{"0 0 0 * * FUN", "day-of-week field: \"FUN\" is not a number"},
                    BadCase{"*/0 * * * *", "minute field: step \"0\" is not a positive number"},
                    BadCase{"5-1 * * * *", "minute field: range \"5-1\" ends before it begins"},
                    BadCase{"1,,2 * * * *", "minute field: empty list item in \"1,,2\""},
                    BadCase{"? * * * *", "minute field: \"?\" is only allowed for days"},
                    BadCase{"@sometimes", "unknown descriptor \"@sometimes\""},
                    BadCase{"@daily 5", "descriptor @daily takes no fields"},
                    BadCase{"@every", "\"@every\" takes one duration"},
                    BadCase{"@every 10x", "invalid duration \"10x\": unknown unit \"x\""},
                    BadCase{"@every 500ms", "\"@every\" needs a duration of at least one second"}));

}  // namespace
}  // namespace sundrel::cron

#include "vask/timeutil/timeutil.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/meta/meta.h"
#include "vask/timeutil/time_json.h"

namespace vask::timeutil {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationTest, ParsesEveryUnitSignAndFraction) {
  struct Case {
    std::string text;
    nanoseconds want;
  } cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"+5s", 5s},
      {"-1.5h", -90min},
      {"2h45m", 165min},
      {"1h30m15.5s", 1h + 30min + 15500ms},
      {"300ms", 300ms},
      {"12us", 12us},
      {"12\xC2\xB5s", 12us},
      {"12\xCE\xBCs", 12us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000000001s", 1s},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"2562047h47m16.854775807s", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDuration(c.text).count(), c.want.count()) << c.text;
  }
  EXPECT_EQ(ParseDuration("2d", {.days = true}), 48h);
}

TEST(DurationTest, RefusesMalformedAndOverflowingText) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"2d", "time: unknown unit \"d\" in duration \"2d\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999999s", "time: invalid duration \"99999999999999999999999s\""},
      {"2562047h47m17s", "time: invalid duration \"2562047h47m17s\""},
  };
  for (const auto& c : cases) {
    try {
      ParseDuration(c.text);
      ADD_FAILURE() << c.text << " parsed";
    } catch (const vask::errors::Error& e) {
      EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid) << c.text;
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

TEST(DurationTest, FormatsWhatParseReadsBack) {
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {12ns, "12ns"},
      {850us, "850µs"},
      {1500us, "1.5ms"},
      {5ms, "5ms"},
      {1s, "1s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {-90s, "-1m30s"},
      {2h, "2h0m0s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    if (c.d.count() != INT64_MIN) {
      EXPECT_EQ(ParseDuration(c.want), c.d) << c.want;
    }
  }
}

TimePoint At(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds frac = 0ns) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + frac;
}

TEST(TimestampTest, ParsesRFC3339WithOffsetsAndFractions) {
  struct Case {
    std::string text;
    TimePoint want;
  } cases[] = {
      {"2024-01-02T03:04:05Z", At(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02t03:04:05z", At(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02T03:04:05.5+01:00", At(2024, 1, 2, 2, 4, 5, 500ms)},
      {"2024-01-02T03:04:05.123456789123-05:30", At(2024, 1, 2, 8, 34, 5, 123456789ns)},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0)},
      {"1970-01-01T00:00:00+00:00", TimePoint{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;

  for (std::string bad : {"", "2024-01-02", "2024-01-02 03:04:05Z", "2024-01-02T03:04:05", "2023-02-29T00:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-01-02T24:00:00Z", "2024-01-02T03:04:05.Z",
                          "2024-01-02T03:04:05+0100", "2024-01-02T03:04:05Zjunk", "2024-01-02T03:04:05+01",
                          "3000-01-01T00:00:00Z", "1000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_THROW(ParseRFC3339(bad), vask::errors::Error) << bad;
  }
}

TEST(TimestampTest, ParsesTheDatabaseForms) {
  struct Case {
    std::string text;
    TimePoint want;
  } cases[] = {
      {"2024-01-02 03:04:05.123456+05:30", At(2024, 1, 1, 21, 34, 5, 123456us)},
      {"2024-01-02 03:04:05+02", At(2024, 1, 2, 1, 4, 5)},
      {"2024-01-02 03:04:05", At(2024, 1, 2, 3, 4, 5)},
      {"2024-01-02", At(2024, 1, 2, 0, 0, 0)},
      {"2024-01-02T03:04:05Z", At(2024, 1, 2, 3, 4, 5)},
      {"1900-01-01 00:00:00+00:19:32", At(1899, 12, 31, 23, 40, 28)},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseISOTimestamp(c.text), c.want) << c.text;
  EXPECT_THROW(ParseISOTimestamp("2024-01-02 03:04"), vask::errors::Error);
  EXPECT_THROW(ParseISOTimestamp("2024-01-02 03:04:05 UTC"), vask::errors::Error);
}

TEST(TimestampTest, ParsesTheThreeHTTPDateForms) {
  const std::optional<TimePoint> want = At(1994, 11, 6, 8, 49, 37);
  for (std::string text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(text), want) << text;
  }
  for (std::string bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT junk",
                          "Sun, 06 Nov 1994 08:49:37 +0000", "1994-11-06T08:49:37Z", "Sun, 06 Nov 1994"}) {
    EXPECT_EQ(ParseHTTPDate(bad), std::nullopt) << bad;
  }
  // The fixdate's date and time alone, whatever follows; the other forms are
  // not read.
  const HTTPDateSyntax prefix{.fixdate_prefix = true};
  for (std::string text :
       {"Sun, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 +0000"}) {
    EXPECT_EQ(ParseHTTPDate(text, prefix), want) << text;
  }
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994", prefix), std::nullopt);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994", prefix), std::nullopt);
}

TEST(TimestampTest, ParsesPhotoCaptureTimes) {
  EXPECT_EQ(ParseExifTime("2021:07:04 18:30:05"), At(2021, 7, 4, 18, 30, 5));
  EXPECT_EQ(ParseExifTime("2021:07:04 18:30:05\r\n"), At(2021, 7, 4, 18, 30, 5));
  EXPECT_EQ(ParseExifTime("2021:07:04 18:30:05.25+02:00"), At(2021, 7, 4, 18, 30, 5));
  for (std::string bad : {"", "0000:00:00 00:00:00", "2021:02:30 00:00:00", "2021:13:01 00:00:00",
                          "2021:07:04 24:00:00", "2021-07-04 18:30:05x", "2021:07:04 18:30", "not a date at all!!"}) {
    EXPECT_EQ(ParseExifTime(bad), std::nullopt) << bad;
  }
}

TEST(TimestampTest, FormatsInUTC) {
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 2, 3, 4, 5, 500ms)), "2024-01-02T03:04:05.5Z");
  EXPECT_EQ(FormatRFC3339Nano(At(2024, 1, 2, 3, 4, 5)), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(TimePoint{}, true), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(At(2024, 1, 2, 3, 4, 5, 999ms)), "2024-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Nano(At(1969, 12, 31, 23, 59, 59, 1ns)), "1969-12-31T23:59:59.000000001Z");
  auto t = At(2031, 7, 8, 9, 10, 11, 123456789ns);
  EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t);
}

// Records carry wall-clock times as texts; the zero time is the year-one
// text both ways, and anything but a text is refused.
TEST(TimeJsonTest, RecordsCarryTimesAsRFC3339TextsWithTheZeroTimeAsYearOne) {
  using Wall = std::chrono::system_clock::time_point;
  const Wall t = std::chrono::time_point_cast<Wall::duration>(At(2031, 7, 8, 9, 10, 11, 123456789ns));
  EXPECT_EQ(vask::meta::Marshal(t), "\"2031-07-08T09:10:11.123456789Z\"");
  EXPECT_EQ(vask::meta::Marshal(Wall{}), "\"0001-01-01T00:00:00Z\"");
  Wall back;
  vask::meta::Unmarshal("\"2031-07-08T11:10:11.123456789+02:00\"", back);
  EXPECT_EQ(back, t);
  back = t;
  vask::meta::Unmarshal("\"0001-01-01T00:00:00Z\"", back);
  EXPECT_EQ(back, Wall{});
  EXPECT_THROW(vask::meta::Unmarshal("12", back), vask::errors::Error);
  EXPECT_THROW(vask::meta::Unmarshal("\"yesterday\"", back), vask::errors::Error);
}

}  // namespace
}  // namespace vask::timeutil

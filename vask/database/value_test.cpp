/*
 * Pins the text forms that values take on their way to and from the database: time stamps, encoded
 * parameters and converted column texts. The cases compare exact strings or instants, and refused
 * input must surface as vask::errors::Error.
 */
#include "vask/database/value.h"

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace vask::database {
namespace {

using namespace std::chrono;

TEST(TimeText, ParsesServerForms) {
  // The UTC instant behind most rows: 15:34:05 at +02:30 and 08:04:05 at -05 are both 13:04:05
  // UTC, and a text without an offset is read as UTC.
  const TimePoint base = sys_days{2024y / 3 / 9} + 13h + 4min + 5s;
  struct Case {
    const char* text;
    TimePoint want;
  } cases[] = {
      {"2024-03-09 13:04:05+00", base},
      {"2024-03-09 13:04:05.123456+00", base + 123456us},
      {"2024-03-09 15:34:05+02:30", base},
      {"2024-03-09 08:04:05-05", base},
      {"2024-03-09 13:04:05", base},
      {"2024-03-09T13:04:05.5+00", base + 500ms},
      {"2024-03-09", sys_days{2024y / 3 / 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
  }
}

TEST(TimeText, RefusesMalformed) {
  // The 30 February has the right shape, so only a calendar check can refuse it; the last text has
  // a sign with no offset digits after it.
  for (const char* bad : {"", "2024-13-01", "2024-02-30 00:00:00", "2024-03-09 25:00", "yesterday", "2024-03-09 13:04:05+"}) {
    EXPECT_THROW(ParseTime(bad), vask::errors::Error) << bad;
  }
}

TEST(TimeText, FormatRoundTripsMicroseconds) {
  // One microsecond before 2000, so any rounding up would change the whole date.
  TimePoint t = sys_days{1999y / 12 / 31} + 23h + 59min + 59s + 999999us;
  EXPECT_EQ(FormatTime(t), "1999-12-31 23:59:59.999999+00");
  EXPECT_EQ(ParseTime(FormatTime(t)), t);
}

TEST(ValueText, EncodesEachKind) {
  EXPECT_FALSE(Value().Text().has_value());
  // An empty optional gives no text at all, which differs from an empty string.
  EXPECT_FALSE(Value(std::optional<int>()).Text().has_value());
  EXPECT_EQ(*Value(std::optional<int>(7)).Text(), "7");
  EXPECT_EQ(*Value("x'y").Text(), "x'y");
  EXPECT_EQ(*Value(-42).Text(), "-42");
  EXPECT_EQ(*Value(true).Text(), "true");
  EXPECT_EQ(*Value(1.5).Text(), "1.5");
  EXPECT_EQ(*Value(Bytes{0x00, 0xff, 0x10}).Text(), "\\x00ff10");
}

TEST(FromTextTest, ConvertsAndNamesTheColumnOnError) {
  EXPECT_EQ(FromText<Bytes>::Convert(std::string("\\x00ff10"), "b"), (Bytes{0x00, 0xff, 0x10}));
  // The lowest 64-bit value has no positive counterpart, so parsing the digits first and negating
  // afterwards would overflow.
  EXPECT_EQ(FromText<std::int64_t>::Convert(std::string("-9223372036854775808"), "n"), INT64_MIN);
  EXPECT_TRUE(FromText<bool>::Convert(std::string("t"), "b"));
  EXPECT_EQ(FromText<std::optional<int>>::Convert(std::nullopt, "n"), std::nullopt);
  try {
    FromText<int>::Convert(std::nullopt, "size");
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kInvalid);
    EXPECT_NE(std::string(e.what()).find("size"), std::string::npos);
  }
  // Refused in turn: trailing characters after a number, a value above the 255 that fits, and half
  // a hex pair.
  EXPECT_THROW(FromText<int>::Convert(std::string("12x"), "n"), vask::errors::Error);
  EXPECT_THROW(FromText<std::uint8_t>::Convert(std::string("300"), "n"), vask::errors::Error);
  EXPECT_THROW(FromText<Bytes>::Convert(std::string("\\x0"), "b"), vask::errors::Error);
}

}  // namespace
}  // namespace vask::database

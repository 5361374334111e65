/*
 * Checks the parsing of schedule days, the CSV form of string lists, some small JSON records and
 * the settings row that the migrations leave in a database. The plain tests work in memory and
 * compare values or exact error texts. The database tests share a fixture that reads the settings
 * table into comparable rows; they migrate to a chosen schema version, read or change the row,
 * migrate again and compare.
 */
#include <gtest/gtest.h>

#include "internal/model/setting.h"

#include "vask/database/testing/pgtest.h"

namespace sundrel::model {
namespace {

TEST(ScheduleDays, Weekdays) {
  // A blank before a number is accepted, but a blank after a bad entry stays in the error text, as
  // the "1,x " case below shows.
  EXPECT_EQ(GetWeekdays("1, 3,5"), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(GetWeekdays("*"), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  struct Case {
    const char* in;
    const char* msg;
  } bad[] = {{"", "invalid schedule: empty weekdays"},
             {"7", "invalid schedule: weekday out of range: 7"},
             {"1,1", "invalid schedule: duplicated weekday found: 1"},
             {"*,1", "invalid schedule: bad weekday: *"},
             {"1,x ", "invalid schedule: bad weekday: x "}};
  // ADD_FAILURE records the input and lets the loop go on, so one run reports each bad input that
  // was wrongly accepted.
  for (const auto& c : bad) {
    try {
      GetWeekdays(c.in);
      ADD_FAILURE() << c.in;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), c.msg);
      EXPECT_TRUE(e.Has(kErrInvalidSchedule));
    }
  }
}

TEST(ScheduleDays, Monthdays) {
  // "L" comes back as the separate flag, so the list holds just the numbers 1 and 15. In the
  // duplicate message below it appears as -1. A leading blank is tolerated before a number but not
  // before "L".
  auto [days, last] = GetMonthdays("1,15,L");
  EXPECT_EQ(days, (std::vector<int>{1, 15}));
  EXPECT_TRUE(last);
  auto [none, only_last] = GetMonthdays("L");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(only_last);
  EXPECT_EQ(GetMonthdays(" 5").first, std::vector<int>{5});
  struct Case {
    const char* in;
    const char* msg;
  } bad[] = {{"", "invalid schedule: empty monthdays"},
             {"29", "invalid schedule: monthday out of range: 29"},
             {"0", "invalid schedule: monthday out of range: 0"},
             {" L", "invalid schedule: bad monthday:  L"},
             {"L,L", "invalid schedule: duplicated monthday found: -1"},
             {"3,3", "invalid schedule: duplicated monthday found: 3"}};
  for (const auto& c : bad) {
    try {
      GetMonthdays(c.in);
      ADD_FAILURE() << c.in;
    } catch (const vask::errors::Error& e) {
      EXPECT_STREQ(e.what(), c.msg);
    }
  }
}

TEST(SliceString, CsvRoundTrip) {
  // The comma inside the second item forces quotes around it; without them Scan would read three
  // items instead of two.
  SliceString s{{"a", "b,c"}};
  EXPECT_EQ(s.Value(), "a,\"b,c\"\n");
  EXPECT_EQ(SliceString::Scan(s.Value()), s);
  SliceString q{{"say \"hi\"", " lead", "multi\nline"}};
  EXPECT_EQ(SliceString::Scan(q.Value()), q);
  // An empty list and empty text stand for each other, while an absent value is an error rather
  // than an empty list.
  EXPECT_EQ(SliceString{}.Value(), "");
  EXPECT_TRUE(SliceString::Scan(std::string()).items.empty());
  EXPECT_THROW(SliceString::Scan(std::nullopt), vask::errors::Error);
  EXPECT_THROW(SliceString::Scan(std::string("a\"b\n")), vask::errors::Error);
  EXPECT_THROW(SliceString::Scan(std::string("\"open\n")), vask::errors::Error);
}

TEST(SmallRecords, DurationCountsAndConnections) {
  // 1,999,999 ns is just under 2 ms and is cut to 1, not rounded up.
  EXPECT_EQ(DurationMilliSec{std::chrono::nanoseconds(1'999'999)}.ToJSON(), "1");
  EXPECT_EQ(DurationMilliSec::FromJSON("25").value, std::chrono::milliseconds(25));
  // The input must be plain integer text: even 1e3, a whole number in value, is refused.
  for (const char* bad : {"\"25\"", "2.5", "", "1e3"}) EXPECT_THROW(DurationMilliSec::FromJSON(bad), vask::errors::Error) << bad;

  FileTypeCount c;
  c.Incr("doc", 3);
  // The key is "doc" although the field is named docs. The unknown key "docs" drops its 9 without
  // an error, and Get answers -1 for it.
  c.Incr("docs", 9);
  EXPECT_EQ(c.Get("doc"), 3);
  EXPECT_EQ(c.Get("docs"), -1);
  // Merge adds field by field, so docs becomes 3 + 1 = 4 and the other counts go from 0 to 1.
  c.Merge(FileTypeCount{1, 1, 1, 1, 1});
  EXPECT_EQ(c.docs, 4);
  FileTypesReport report{{c, DurationMilliSec{std::chrono::milliseconds(7)}}, 99};
  // The 99 held beside the counts does not appear in the JSON.
  EXPECT_EQ(report.ToJsonb(), R"({"count":{"audios":1,"docs":4,"images":1,"others":1,"videos":1},"run_time":7})");

  Connection conn;
  ConnectionRecord r;
  r.type = "rtc_nat";
  r.times = 3;
  r.chrome_times = 2;
  // The odd microseconds prove that the time survives SetRecord and GetRecord with more than
  // whole-second precision.
  r.created_at = Time{std::chrono::seconds(1'700'000'000) + std::chrono::microseconds(123456)};
  conn.SetRecord(r);
  ConnectionRecord back = conn.GetRecord();
  EXPECT_EQ(back.type, "rtc_nat");
  EXPECT_EQ(back.times, 3u);
  EXPECT_EQ(back.chrome_times, 2u);
  EXPECT_EQ(back.created_at, r.created_at);
  conn.record = "{not json";
  EXPECT_THROW(conn.GetRecord(), vask::errors::Error);

  int zero = 0, five = 5;
  // A pointer to zero gives null just as a null pointer does, so zero cannot be told from "not
  // set" here.
  EXPECT_TRUE(GetValueOrNil(&zero).IsNull());
  EXPECT_EQ(*GetValueOrNil(&five).Get<int>(), 5);
  EXPECT_TRUE(GetValueOrNil<int>(nullptr).IsNull());
}

// The settings rows of a database, in the columns' order.
struct SettingsRow {
  std::optional<std::string> application_id;
  std::vector<bool> flags;  // invoked .. alarm_manager_initialized
  bool operator==(const SettingsRow&) const = default;
};

class SettingsRowTest : public vask::database::testing::DatabaseTest {
 protected:
  std::vector<SettingsRow> Rows() {
    std::vector<SettingsRow> out;
    for (const auto& r : db().Query("SELECT application_id::text, invoked, created_users, created_policies, "
                                    "created_shared_drives, file_sharing_enabled, alarm_manager_initialized "
                                    "FROM settings ORDER BY application_id")) {
      SettingsRow row;
      if (!r.IsNull(0)) row.application_id = r.Get<std::string>(0);
      // Column 0 is the id, so flag i comes from column i + 1 of the query: flags[4] is
      // file_sharing_enabled. Reordering the SELECT list changes the meaning of the expected
      // vectors below.
      for (std::size_t i = 1; i < r.Size(); ++i) row.flags.push_back(r.Get<bool>(i));
      out.push_back(row);
    }
    return out;
  }
};

TEST_F(SettingsRowTest, ANewDatabaseHasOneRowWithItsOwnApplicationID) {
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_TRUE(rows[0].application_id);
  const auto id = Uuid::Parse(*rows[0].application_id);
  ASSERT_TRUE(id);
  EXPECT_NE(*id, kNilUuid);
  EXPECT_EQ(rows[0].flags, std::vector<bool>(6, false));
  // The statements that keep the row up to date now change it.
  EXPECT_EQ(db().Exec("UPDATE settings SET file_sharing_enabled = true WHERE 1 = 1"), 1);

  // A second database migrated the same way must get another id, which rules out a constant
  // written in the migration.
  vask::database::testing::TempDatabase other(*vask::database::testing::ServerFromEnv());
  other.Migrate(SUNDREL_MIGRATIONS_DIR);
  const auto other_id = other.Open()->MustQueryRow("SELECT application_id::text FROM settings").Get<std::string>(0);
  EXPECT_NE(other_id, *rows[0].application_id);
}

TEST_F(SettingsRowTest, AnExistingRowIsKeptAsItIs) {
  // The row is inserted while the schema stands at version 44, so the later migrations meet a
  // table that is already filled. They must neither add a second row nor alter this one.
  MigrateUp(SUNDREL_MIGRATIONS_DIR, 44);
  const std::string id = Uuid::NewRandom().String();
  db().Exec("INSERT INTO settings (application_id, invoked, file_sharing_enabled) VALUES ($1::uuid, true, true)", {id});
  const SettingsRow before{id, {true, false, false, false, true, false}};
  ASSERT_EQ(Rows(), std::vector<SettingsRow>{before});
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  EXPECT_EQ(Rows(), std::vector<SettingsRow>{before});
}

TEST_F(SettingsRowTest, GoingBackAVersionKeepsTheRowAndComingBackAddsNone) {
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  db().Exec("UPDATE settings SET file_sharing_enabled = true WHERE 1 = 1");
  const auto chosen = Rows();
  ASSERT_EQ(chosen.size(), 1u);
  // A target below the current version takes the schema back down, as the version query confirms.
  MigrateUp(SUNDREL_MIGRATIONS_DIR, 44);
  EXPECT_EQ(db().MustQueryRow("SELECT version FROM schema_migrations").Get<std::int64_t>(0), 44);
  EXPECT_EQ(Rows(), chosen);
  MigrateUp(SUNDREL_MIGRATIONS_DIR);
  EXPECT_EQ(Rows(), chosen);
}

}  // namespace
}  // namespace sundrel::model

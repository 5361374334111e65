/*
 * Feeds the statement logger hand-made statements and compares the lines it writes, then tests the
 * time-stamping line writer and the start-up wiring. The logger tests go through one helper that
 * takes an age, an error and a row count, and collect the lines in memory. The wiring test instead
 * runs real SQL through the database fixture's handle and searches the bytes that reach the log
 * output, so it covers logger, line writer and handle together.
 */
#include "internal/zdgorm/zdgorm.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"
#include "vask/database/testing/pgtest.h"
#include "vask/errors/error.h"

namespace sundrel::zdgorm {
namespace {

using namespace std::chrono;
using vask::database::LogLevel;
using vask::database::StatementLogger;
using vask::database::StatementText;

struct Lines : Writer {
  std::vector<std::string> lines;
  void Printf(std::string_view line) override { lines.emplace_back(line); }
};

// The logger tests pass this one location with each call, so the expected prefix from Pos() stays
// right when lines of the file move.
const std::source_location kHere = std::source_location::current();
std::string Pos() { return std::string(kHere.file_name()) + ":" + std::to_string(kHere.line()); }

// The start time is set back by `age`, so a slow statement is simulated without waiting. The
// logged time is slightly above `age`, because the clock runs on until the logger reads it.
void Statement(StatementLogger& l, milliseconds age, const std::exception* err, std::int64_t rows = 3) {
  l.Trace(vask::ctx::Background(), StatementLogger::Clock::now() - age,
          [&] { return StatementText{"SELECT * FROM users WHERE id = $1", rows}; }, err, kHere);
}

TEST(NewLogger, WritesFailedAndSlowStatementsOnly) {
  auto w = std::make_shared<Lines>();
  auto l = NewLogger(w, true);
  Statement(*l, 1ms, nullptr);  // fast: nothing at level warn
  vask::errors::Error failed(vask::errors::Kind::kInvalid, "ERROR: column \"x\" does not exist", "42703");
  // A row count of -1 stands for unknown and is printed as "-", see the [rows:-] expected below.
  Statement(*l, 2ms, &failed, -1);
  Statement(*l, 300ms, nullptr);
  vask::errors::Error nf(vask::errors::Kind::kNotFound, "record not found", "record not found");
  // Not-found is an error, yet it adds no line: of the four statements only the failed one and the
  // 300 ms one are written.
  Statement(*l, 1ms, &nf, 0);
  ASSERT_EQ(w->lines.size(), 2u);
  EXPECT_TRUE(w->lines[0].starts_with(Pos() + " ERROR: column \"x\" does not exist\n[")) << w->lines[0];
  EXPECT_TRUE(w->lines[0].ends_with("ms] [rows:-] SELECT * FROM users WHERE id = $1")) << w->lines[0];
  // Only the first digit of the time is matched, since the fraction after 300 ms varies from run
  // to run.
  EXPECT_TRUE(w->lines[1].starts_with(Pos() + " SLOW SQL >= 200ms\n[3")) << w->lines[1];
  EXPECT_TRUE(w->lines[1].ends_with("ms] [rows:3] SELECT * FROM users WHERE id = $1")) << w->lines[1];
}

TEST(NewLogger, ElapsedTimeHasThreeDecimals) {
  auto w = std::make_shared<Lines>();
  auto l = NewLogger(w, true)->LogMode(LogLevel::kInfo);
  Statement(*l, 0ms, nullptr, 7);
  ASSERT_EQ(w->lines.size(), 1u);
  const std::string& line = w->lines[0];
  EXPECT_TRUE(line.starts_with(Pos() + "\n[")) << line;
  auto ms = line.find("ms]");
  ASSERT_NE(ms, std::string::npos);
  // With "0.012ms]" the "ms]" is found at offset 5 from the bracketed number's start, and four
  // back is the point, so exactly three decimals lie between.
  EXPECT_EQ(line[ms - 4], '.') << line;
  EXPECT_TRUE(line.ends_with("ms] [rows:7] SELECT * FROM users WHERE id = $1")) << line;
}

TEST(NewLogger, TraceOffWritesNoStatementAtAll) {
  auto w = std::make_shared<Lines>();
  auto l = NewLogger(w, false);
  vask::errors::Error failed(vask::errors::Kind::kInternal, "boom");
  Statement(*l, 1ms, &failed);
  Statement(*l, 500ms, nullptr);
  // Raising the level does not bring statements back: the logger returned by LogMode keeps the
  // trace flag it was built with.
  Statement(*l->LogMode(LogLevel::kInfo), 1ms, nullptr);
  EXPECT_TRUE(w->lines.empty());
  // Messages are written whatever the flag; info only when raised to info.
  l->Info(vask::ctx::Background(), "hidden {}", {"x"}, kHere);
  l->Warn(vask::ctx::Background(), "slow pool {} of {}", {"5", "60"}, kHere);
  l->Error(vask::ctx::Background(), "broken", {}, kHere);
  l->LogMode(LogLevel::kInfo)->Info(vask::ctx::Background(), "shown {}", {"y"}, kHere);
  // Four messages were sent, but the first Info call is dropped at level warn.
  ASSERT_EQ(w->lines.size(), 3u);
  EXPECT_EQ(w->lines[0], Pos() + "\n[warn] slow pool 5 of 60");
  EXPECT_EQ(w->lines[1], Pos() + "\n[error] broken");
  EXPECT_EQ(w->lines[2], Pos() + "\n[info] shown y");
  // Level silent suppresses even errors, so the count stays at three.
  l->LogMode(LogLevel::kSilent)->Error(vask::ctx::Background(), "quiet", {}, kHere);
  EXPECT_EQ(w->lines.size(), 3u);
}

struct Bytes : vask::logger::Writer {
  std::string data;
  void Write(std::string_view b) override { data += b; }
};

TEST(DateLineWriter, PrefixesLocalDateAndTime) {
  // The writer prints local time, so the zone is pinned to UTC; otherwise the expected 15:04:05
  // would shift with the machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  auto out = std::make_shared<Bytes>();
  DateLineWriter w(out, [] { return sys_days{2024y / 1 / 2} + 15h + 4min + 5s; });
  // One call is one entry: its line breaks are folded into one line.
  w.Printf("a\nb");
  // A line that already ends in a newline must not produce an empty second line.
  w.Printf("c\n");
  // A break is folded together with the indentation after it, so "\r\n" and "\n        ^" each
  // leave one space, while the double space inside "ERROR:  boom" is kept.
  w.Printf("x.cpp:3 ERROR:  boom\r\nLINE 1: SELEC 1\n        ^\n[0.100ms] [rows:-] SELEC 1");
  EXPECT_EQ(out->data,
            "2024/01/02 15:04:05 a b\n2024/01/02 15:04:05 c\n"
            "2024/01/02 15:04:05 x.cpp:3 ERROR:  boom LINE 1: SELEC 1 ^ [0.100ms] [rows:-] SELEC 1\n");
}

using WireTest = vask::database::testing::DatabaseTest;

TEST_F(WireTest, InstallsLoggerAndPoolLimits) {
  vask::logger::testing::LogCapture app;
  auto out = std::make_shared<Bytes>();
  struct Plain : vask::logger::Formatter {
    std::string Format(vask::logger::Entry& e) override { return e.message; }
  };
  // Level trace is what turns statement logging on; the same wiring with level info further down
  // must stay quiet.
  vask::logger::Logger database(vask::logger::Level::kTrace, out, std::make_shared<Plain>());
  WireDatabaseHandle(handle(), database, app.Logger());
  auto s = db().Stats();
  EXPECT_EQ(s.max_open, 60);
  EXPECT_EQ(s.max_idle, 30);
  EXPECT_THROW(db().Exec("SELECT * FROM no_such_table"), vask::errors::Error);
  // The logged position has to be the caller of Exec in this file, not a place inside the database
  // library.
  EXPECT_NE(out->data.find("zdgorm_test.cpp:"), std::string::npos) << out->data;
  EXPECT_NE(out->data.find("no_such_table"), std::string::npos) << out->data;
  EXPECT_NE(out->data.find("[rows:-] SELECT * FROM no_such_table\n"), std::string::npos) << out->data;

  // A multi-line server error is one entry with one time stamp.
  out->data.clear();
  EXPECT_THROW(db().Exec("SELECT 1\nFROM nowhere_table"), vask::errors::Error);
  EXPECT_EQ(std::count(out->data.begin(), out->data.end(), '\n'), 1) << out->data;
  EXPECT_TRUE(std::regex_search(out->data, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \S+zdgorm_test\.cpp:)")))
      << out->data;
  EXPECT_NE(out->data.find("LINE 2: FROM nowhere_table"), std::string::npos) << out->data;
  EXPECT_NE(out->data.find("[rows:-] SELECT 1 FROM nowhere_table\n"), std::string::npos) << out->data;

  // Below trace level statements are not logged at all.
  auto quiet = std::make_shared<Bytes>();
  vask::logger::Logger info_level(vask::logger::Level::kInfo, quiet, std::make_shared<Plain>());
  WireDatabaseHandle(handle(), info_level, app.Logger());
  EXPECT_THROW(db().Exec("SELECT * FROM no_such_table"), vask::errors::Error);
  // At 250 ms this is over the 200 ms threshold, so the empty output covers slow statements as
  // well as failed ones.
  db().Exec("SELECT pg_sleep(0.25)");
  EXPECT_EQ(quiet->data, "");

  WireDatabaseHandle(nullptr, database, app.Logger());
  EXPECT_TRUE(app.Contains("error: get sql database err: Missing Connection Instance"));
}

}  // namespace
}  // namespace sundrel::zdgorm

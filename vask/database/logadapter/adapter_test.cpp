/*
 * Pins the exact text of the adapter's log entries and when a statement is rendered at all. Each
 * test writes through an adapter into a log capture and compares whole lines, so spacing and
 * brackets count.
 */
#include "vask/database/logadapter/adapter.h"
#include "vask/errors/error.h"

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace vask::database::logadapter {
namespace {

using vask::logger::testing::LogCapture;

TEST(Adapter, WritesMessagesAtTheirLevelAndStatementsAtTrace) {
  LogCapture log;
  Adapter a(log.Logger(), LogLevel::kInfo);
  a.Info(vask::ctx::Background(), "pool size ", {"60", "30"});
  a.Warn(vask::ctx::Background(), "slow", {});
  a.Error(vask::ctx::Background(), "lost ", {"conn"});
  // The error goes to Trace to show that it leaves no mark: the expected entry holds only the
  // statement and its row count.
  vask::errors::Error err(vask::errors::Kind::kInternal, "ignored");
  a.Trace(vask::ctx::Background(), StatementLogger::Clock::now(), [] { return StatementText{"DELETE FROM t", 4}; },
          &err, std::source_location::current());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"info: pool size [60 30]", "warning: slow[]", "error: lost [conn]",
                                                   "trace: DELETE FROM t\n4"}));
  // Even a silent adapter still writes statements, because LogMode changes the stored level and
  // not the logger.
  auto silent = a.LogMode(LogLevel::kSilent);
  silent->Trace(vask::ctx::Background(), StatementLogger::Clock::now(), [] { return StatementText{"SELECT 1", 1}; },
                nullptr, std::source_location::current());
  EXPECT_EQ(log.Lines().back(), "trace: SELECT 1\n1");
  EXPECT_EQ(std::static_pointer_cast<Adapter>(silent)->Level(), LogLevel::kSilent);
}

TEST(Adapter, MultiLineMessageIsOneEntryOnOneLine) {
  LogCapture log;
  Adapter a(log.Logger(), LogLevel::kInfo);
  a.Error(vask::ctx::Background(), "failed:\n", {"ERROR:  boom\nLINE 1: SELEC 1\n        ^"});
  // Each line break and the blanks after it shrink to one space, while the double space after
  // "ERROR:" stays.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"error: failed: [ERROR:  boom LINE 1: SELEC 1 ^]"}));
}

TEST(Adapter, StatementsAreSkippedBelowTraceLevel) {
  // Capturing from debug level up leaves trace disabled, which is what Trace tests for.
  LogCapture log(vask::logger::Level::kDebug);
  Adapter a(log.Logger(), LogLevel::kInfo);
  bool asked = false;
  a.Trace(vask::ctx::Background(), StatementLogger::Clock::now(),
          [&] {
            asked = true;
            return StatementText{"SELECT 1", 1};
          },
          nullptr, std::source_location::current());
  EXPECT_TRUE(log.Lines().empty());
  // An empty log alone would not show that the callback was never run.
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace vask::database::logadapter

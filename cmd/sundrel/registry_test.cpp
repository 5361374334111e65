/*
 * Checks the two promises start-up and shutdown rely on: a failing teardown does not keep later
 * ones from running, and a refused cron expression does not keep valid jobs from running. Log
 * lines are captured and compared as well as the effects.
 */
#include "cmd/sundrel/registry.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::cmd {
namespace {

using vask::logger::testing::LogCapture;

TEST(Teardowns, RunInRegistrationOrderAndSurviveFailures) {
  LogCapture log;
  Teardowns t;
  std::vector<std::string> ran;
  t.Add("stopping a...", [&] { ran.push_back("a"); });
  t.Add("stopping b...", [&] {
    ran.push_back("b");
    throw vask::errors::Error(vask::errors::Kind::kInternal, "boom");
  });
  t.Add("stopping c...", [&] { ran.push_back("c"); });
  t.Run(log.Logger());
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  // Step b is announced before it throws, so its info line precedes its error line, and c follows
  // as usual.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"info: stopping a...", "info: stopping b...",
                                                   "error: stopping b... err: boom", "info: stopping c..."}));
}

TEST(CronJobs, BadExpressionIsLoggedAndOthersStillRunOnceStarted) {
  LogCapture log;
  CronJobs jobs(log.Logger());
  std::atomic<int> runs{0};
  EXPECT_FALSE(jobs.Add("not a schedule", [] {}, "add snapshot cronjob err: {}"));
  EXPECT_TRUE(jobs.Add("@every 1s", [&] { ++runs; }, "add nid cronjob err: {}"));
  EXPECT_EQ(log.Count("error: add snapshot cronjob err: "), 1);
  EXPECT_FALSE(log.Contains("add nid cronjob err"));
  // Only the accepted job has an entry; the refused one leaves nothing behind.
  EXPECT_EQ(jobs.Entries().size(), 1u);

  // Nothing runs before the console is set up.
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(runs.load(), 0);
  jobs.Start();
  // The second call meets the started flag and returns.
  jobs.Start();
  // Polls for up to five seconds, ample for a job due every second, and ends early on the first
  // run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (runs.load() < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(runs.load(), 1);
  jobs.Stop();
}

}  // namespace
}  // namespace sundrel::cmd

#include "cmd/sundrel/waiters.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/eventually.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::cmd {
namespace {

using namespace std::chrono_literals;

using sundrel::platform::testing::Eventually;

class WaitersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pre.Add("pre", [this] { ++pre_runs; });
    post.Add("post", [this] { ++post_runs; });
    after.Add("start cron jobs", [this] { ++after_runs; });
  }
  vask::logger::testing::LogCapture log;
  SwitchableConsoleState console;
  Steps pre, post, after;
  std::atomic<int> pre_runs{0}, post_runs{0}, after_runs{0};
};

TEST_F(WaitersTest, PreSetupOnceThenPostSetupOnceAfterTheSwitch) {
  SetupWaiters waiters(console, pre, post, after, log.Logger());
  waiters.Start();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(pre_runs.load(), 0) << "nothing runs before the console core is connected";

  console.SetConnected(true);
  ASSERT_TRUE(Eventually([&] { return pre_runs.load() == 1; }));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(pre_runs.load(), 1);
  EXPECT_EQ(post_runs.load(), 0);
  EXPECT_EQ(after_runs.load(), 0);

  console.SetSetup(true);
  ASSERT_TRUE(Eventually([&] { return post_runs.load() == 1 && after_runs.load() == 1; }));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(pre_runs.load(), 1);
  EXPECT_EQ(post_runs.load(), 1);
  EXPECT_EQ(after_runs.load(), 1);
}

TEST_F(WaitersTest, AlreadySetUpSkipsPreSetup) {
  console.SetConnected(true);
  console.SetSetup(true);
  SetupWaiters waiters(console, pre, post, after, log.Logger());
  waiters.Start();
  ASSERT_TRUE(Eventually([&] { return post_runs.load() == 1 && after_runs.load() == 1; }));
  EXPECT_EQ(pre_runs.load(), 0);
}

TEST_F(WaitersTest, StopEndsWaitingPromptly) {
  SetupWaiters waiters(console, pre, post, after, log.Logger());
  waiters.Start();
  auto start = std::chrono::steady_clock::now();
  waiters.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  console.SetConnected(true);
  console.SetSetup(true);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(pre_runs.load() + post_runs.load() + after_runs.load(), 0);
}

TEST_F(WaitersTest, CronJobsStartWithTheAfterSetupSteps) {
  CronJobs jobs(log.Logger());
  std::atomic<int> fired{0};
  ASSERT_FALSE(jobs.Add("61 * * * * *", [] {}, "add file activity retention cronjob err: {}"));
  ASSERT_TRUE(jobs.Add("@every 1s", [&] { ++fired; }, "add snapshot cronjob err: {}"));
  Steps after_setup;
  after_setup.Add("start cron jobs", [&] { jobs.Start(); });
  SetupWaiters waiters(console, pre, post, after_setup, log.Logger());
  waiters.Start();
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(jobs.Started());
  console.SetConnected(true);
  console.SetSetup(true);
  ASSERT_TRUE(Eventually([&] { return fired.load() > 0; }));
  EXPECT_EQ(log.Count("add file activity retention cronjob err: "), 1);
  waiters.Stop();
  jobs.Stop();
}

}  // namespace
}  // namespace sundrel::cmd

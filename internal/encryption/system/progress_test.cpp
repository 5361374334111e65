/*
 * Checks the time model's averaging, the percent and remaining time a tracker reports, and how a
 * run's channel ends. The channel tests pass reports from the test thread to a reader thread,
 * because a send waits until its report is taken. The reader collects until the channel closes, so
 * joining it also proves that the tracker closed the channel.
 */
#include "internal/encryption/system/progress.h"

#include <thread>

#include <gtest/gtest.h>

namespace sundrel::encryption::system {
namespace {

constexpr std::int64_t kGiB = 1LL << 30;
using S = model::EncryptionStatus;

Progress Start(S status) { return Progress{Encryption{"/d", status}}; }

TEST(TimeModelTest, BlendsTheFirstSampleAndAveragesTheLastTen) {
  TimeModel m;
  EXPECT_EQ(m.Speed(), 30);
  m.Update(0.5);
  m.Update(150);
  EXPECT_EQ(m.Speed(), 30);
  m.Update(50);
  // The first sample is weighed against the default 30: 34 is a fifth of the way from 30 to 50.
  // The next result, 37, is the plain mean of 34 and 40.
  EXPECT_EQ(m.Speed(), 34);
  m.Update(40);
  EXPECT_EQ(m.Speed(), 37);
  for (int i = 0; i < 9; ++i) m.Update(10);  // 11 samples: the blended 34 is gone
  EXPECT_DOUBLE_EQ(m.Speed(), (40 + 9 * 10) / 10.0);
}

TEST(ProgressTrackerTest, PercentAndETA) {
  auto m = std::make_shared<TimeModel>();
  ProgressTracker t(m, Start(S::kEncrypting));
  t.Add(10);
  EXPECT_EQ(t.Report().progress, 0);  // total 0
  ProgressTracker u(m, Start(S::kEncrypting));
  u.SetTotal(4 * kGiB);
  u.Add(kGiB);
  EXPECT_EQ(u.Report().progress, 25);
  // 3 GiB are left at the model's default 30 seconds per GiB, which makes 90 seconds.
  EXPECT_EQ(u.Report().eta, std::chrono::seconds(90));
  u.Add(10 * kGiB);
  // 11 GiB counted against a total of 4 must still read as 100.
  EXPECT_EQ(u.Report().progress, 100);
  EXPECT_EQ(SpeedSample(std::chrono::microseconds(0), 5), 0);
  EXPECT_EQ(SpeedSample(std::chrono::seconds(3), kGiB / 2), 6);
  EXPECT_EQ(SpeedSample(std::chrono::microseconds(1), kGiB), 1);  // rounded up
}

// Reads every report until the channel closes.
std::vector<Progress> Drain(ProgressChannel& ch) {
  std::vector<Progress> out;
  while (auto p = ch.Receive()) out.push_back(*p);
  return out;
}

TEST(ProgressTrackerTest, FinalReportOnceThenClosed) {
  struct Case {
    S start;
    bool finish_first;
    S final_status;
    bool complete;
  };
  for (const Case& c : {Case{S::kDecrypting, true, S::kUnencrypted, true}, Case{S::kEncrypting, true, S::kEncrypted, true},
                        Case{S::kEncrypting, false, S::kEncrypting, false}}) {
    auto ch = std::make_shared<ProgressChannel>();
    ProgressTracker t(std::make_shared<TimeModel>(), Start(c.start), ch);
    t.SetTotal(100);
    std::vector<Progress> got;
    std::thread reader([&] { got = Drain(*ch); });
    t.Add(40);
    if (c.finish_first) {
      // Whichever of SetFinish and Exit comes first decides the final report; the later call must
      // neither send nor change it.
      t.SetFinish();
      t.Exit(std::make_exception_ptr(std::runtime_error("late")));
    } else {
      t.Exit(std::make_exception_ptr(std::runtime_error("copy failed")));
      t.SetFinish();
    }
    t.Add(10);  // finished: nothing more
    reader.join();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].progress, 40);
    EXPECT_EQ(got[1].encryption.status, c.final_status);
    EXPECT_EQ(got[1].is_complete, c.complete);
    EXPECT_EQ(static_cast<bool>(got[1].err), !c.finish_first);
    if (c.complete) EXPECT_EQ(got[1].progress, 100);
  }
}

TEST(ProgressTrackerTest, OtherStatusLeavesTheTrackerOpen) {
  auto ch = std::make_shared<ProgressChannel>();
  ProgressTracker t(std::make_shared<TimeModel>(), Start(S::kEncrypted), ch);
  // No reader runs yet, so a report sent here would block the test.
  t.SetFinish();  // nothing sent, still open
  std::vector<Progress> got;
  std::thread reader([&] { got = Drain(*ch); });
  t.Exit(std::make_exception_ptr(std::runtime_error("x")));
  reader.join();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].err);
}

}  // namespace
}  // namespace sundrel::encryption::system

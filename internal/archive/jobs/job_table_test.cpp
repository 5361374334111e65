/*
 * Drives the job table and the status record through their public calls, with job bodies that a
 * test can hold open. Gate blocks its bodies until the test grants a permit or the job is stopped,
 * so load, liveness and stop requests can be looked at while jobs are building. The usual path is
 * to admit jobs, wait until their bodies have reported in, check the table, then release and wait
 * for idle. Bodies run on the table's threads and touch the gate, so each test that uses one
 * declares it before the table.
 */
#include "internal/archive/jobs/job_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace sundrel::archive::jobs {
namespace {

// Bodies that block until released (or stopped) and record their start order.
struct Gate {
  std::mutex mu;
  // The wait that takes a stop token exists only on condition_variable_any, not on the plain
  // condition_variable.
  std::condition_variable_any cv;
  std::vector<std::string> started;
  int open = 0;  // bodies allowed to finish

  // The closure shares ownership of the job but holds the gate by bare pointer, so the gate must
  // outlive the thread that runs it.
  std::function<void()> Body(const std::shared_ptr<Job>& job) {
    return [this, job] {
      std::unique_lock lock(mu);
      started.push_back(job->ID());
      cv.notify_all();
      const std::stop_token stop = job->StopToken();
      cv.wait(lock, stop, [&] { return open > 0; });
      // A stopped body takes no permit. Were it to do so with open at 0, the count would become -1
      // and the next Release(1) would let no body through.
      if (!stop.stop_requested()) --open;
    };
  }
  // Counts bodies started since the gate was made, finished ones included, not those running now.
  void WaitStarted(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started.size() >= n; });
  }
  void Release(int n) {
    std::lock_guard lock(mu);
    open += n;
    cv.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

std::shared_ptr<Job> NewJob(const std::string& id) { return std::make_shared<Job>(id); }

TEST(JobTable, LimitsAndTheWaitingLine) {
  struct Case {
    Limits limits;
    int admitted;  // of 6 requests
    std::pair<int, int> load;
  };
  // With {2, 1} the first two jobs take the builders, the third waits and the last three are
  // refused: 3 admitted, load (1 waiting, 2 building). With {1, 0} nobody may wait, so only the
  // job that can start at once gets in.
  for (const Case& c : {Case{{2, 1}, 3, {1, 2}}, Case{{1, 0}, 1, {0, 1}}, Case{{2, 32}, 6, {4, 2}},
                        Case{{0, -1}, 6, {0, 6}}}) {
    SCOPED_TRACE(testing::Message() << c.limits.max_running << "/" << c.limits.max_pending);
    Gate gate;
    Table table(c.limits);
    int admitted = 0;
    for (int i = 0; i < 6; ++i) {
      auto job = NewJob("j" + std::to_string(i));
      admitted += table.Admit(job, {}, gate.Body(job));
    }
    EXPECT_EQ(admitted, c.admitted);
    // Bodies start on their own threads, so the load is compared only after the expected number
    // have begun.
    gate.WaitStarted(static_cast<std::size_t>(c.load.second));
    EXPECT_EQ(table.Load(), c.load);
    gate.Release(6);
    table.WaitIdle();
    EXPECT_EQ(table.Load(), std::make_pair(0, 0));
    EXPECT_EQ(gate.Started().size(), static_cast<std::size_t>(c.admitted));
  }
}

TEST(JobTable, WaitingJobsBuildOldestFirst) {
  Gate gate;
  Table table({1, 8});
  for (const char* id : {"a", "b", "c", "d"}) {
    auto job = NewJob(id);
    ASSERT_TRUE(table.Admit(job, {}, gate.Body(job)));
  }
  // The single builder means body n+1 can start only after body n has its permit, so the recorded
  // order is the order of the line.
  for (std::size_t n = 1; n <= 4; ++n) {
    gate.WaitStarted(n);
    gate.Release(1);
  }
  table.WaitIdle();
  EXPECT_EQ(gate.Started(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(JobTable, AJobCancelledWhileWaitingEndsWithoutABuilder) {
  Gate gate;
  Table table({1, 8});
  auto first = NewJob("first");
  auto waiting = NewJob("waiting");
  std::atomic<bool> saw_stop{false};
  ASSERT_TRUE(table.Admit(first, {}, gate.Body(first)));
  // While `first` holds the only builder, this body can run only because of the cancellation, and
  // then it must see its token requested.
  ASSERT_TRUE(table.Admit(waiting, {}, [&] { saw_stop = waiting->StopToken().stop_requested(); }));
  gate.WaitStarted(1);
  EXPECT_TRUE(table.Live("waiting"));
  table.CancelAndWait([](const Job& j) { return j.ID() == "waiting"; }, Table::kForget);
  EXPECT_TRUE(saw_stop);
  EXPECT_TRUE(waiting->Forgotten());
  EXPECT_EQ(table.Find("waiting"), nullptr);
  EXPECT_FALSE(first->Forgotten());
  EXPECT_EQ(table.Load(), std::make_pair(0, 1));
  // Kept jobs stay in the table once ended.
  table.CancelAndWait([](const Job& j) { return j.ID() == "first"; }, Table::kKeep);
  EXPECT_NE(table.Find("first"), nullptr);
  EXPECT_FALSE(table.Live("first"));
  EXPECT_EQ(table.Load(), std::make_pair(0, 0));
}

TEST(JobTable, AFailedPreparationOrBodyLeavesNoLiveJob) {
  Table table({1, 0});
  auto job = NewJob("x");
  // The error of the preparation comes out of Admit and leaves nothing behind, which is why the
  // same job object can be admitted again below.
  EXPECT_THROW(table.Admit(job, [] { throw std::runtime_error("no folder"); }, [] {}), std::runtime_error);
  EXPECT_EQ(table.Find("x"), nullptr);
  EXPECT_EQ(table.Load(), std::make_pair(0, 0));
  // The builder is free again after a body that throws.
  ASSERT_TRUE(table.Admit(job, {}, [] { throw std::runtime_error("boom"); }));
  table.WaitIdle();
  EXPECT_FALSE(table.AnyLive([](const Job&) { return true; }));
  auto next = NewJob("y");
  EXPECT_TRUE(table.Admit(next, {}, [] {}));
  table.WaitIdle();
}

TEST(JobTable, StopEndsRunningAndWaitingJobs) {
  Gate gate;
  auto table = std::make_unique<Table>(Limits{1, 8});
  std::vector<std::shared_ptr<Job>> jobs;
  for (const char* id : {"a", "b", "c"}) {
    jobs.push_back(NewJob(id));
    ASSERT_TRUE(table->Admit(jobs.back(), {}, gate.Body(jobs.back())));
  }
  gate.WaitStarted(1);
  // No permit was ever given, so only the stop requests can end these bodies; without them the
  // reset would hang.
  table.reset();  // returns only once every body has
  for (const auto& j : jobs) EXPECT_TRUE(j->StopToken().stop_requested());
}

// A cancel asks the chosen live jobs to stop and does not wait for them;
// it tells whether it reached any.
TEST(JobTable, CancelStopsTheChosenLiveJobsWithoutWaiting) {
  Gate gate;
  Table table;
  auto a = NewJob("a");
  auto b = NewJob("b");
  auto done = NewJob("done");
  ASSERT_TRUE(table.Admit(done, {}, [] {}));
  table.WaitIdle();
  ASSERT_TRUE(table.Admit(a, {}, gate.Body(a)));
  // b finishes only once released: the cancel must come back before that.
  std::atomic<bool> b_ended{false};
  // Unlike a Gate body, this one does not wait on its stop token, so it stays live after the
  // cancel until a permit appears.
  ASSERT_TRUE(table.Admit(b, {}, [&gate, b, &b_ended] {
    std::unique_lock lock(gate.mu);
    gate.started.push_back(b->ID());
    gate.cv.notify_all();
    gate.cv.wait(lock, [&] { return gate.open > 0; });
    b_ended = true;
  }));
  gate.WaitStarted(2);

  EXPECT_FALSE(table.Cancel([](const Job& j) { return j.ID() == "done"; })) << "an ended job";
  EXPECT_FALSE(table.Cancel([](const Job& j) { return j.ID() == "none"; }));
  // The choice covers both "done" and "b"; the ended job does not count, and the live one makes
  // the result true.
  EXPECT_TRUE(table.Cancel([](const Job& j) { return j.ID() != "a"; }));
  EXPECT_TRUE(b->StopToken().stop_requested());
  EXPECT_FALSE(b_ended.load());
  EXPECT_TRUE(table.Live("b"));
  EXPECT_FALSE(a->StopToken().stop_requested());
  // One permit might be taken by a before b looks at the count, leaving b blocked, so two are
  // given.
  gate.Release(2);
  table.WaitIdle();
  EXPECT_TRUE(b_ended.load());
}

TEST(JobRecord, FinalPhasesSetTheEndTime) {
  Record r;
  EXPECT_EQ(r.Get().phase, Phase::kPending);
  r.SetPhase(Phase::kRunning);
  r.SetProgress(0.5);
  EXPECT_FALSE(r.EndedAt());
  r.SetFailed("disk gone");
  const Record::State s = r.Get();
  EXPECT_EQ(s.phase, Phase::kFailed);
  EXPECT_EQ(s.error, "disk gone");
  EXPECT_EQ(s.progress, 0.5);
  EXPECT_TRUE(r.EndedAt());
  EXPECT_GE(*r.EndedAt(), r.CreatedAt());
}

}  // namespace
}  // namespace sundrel::archive::jobs

/*
 * Runs the real manager against an in-memory table and an executor that holds each restoration
 * until it is released or its context stops. Fixture wires them together, records each published
 * status and closes the manager after the test. The work happens on the manager's threads, so
 * tests poll with Eventually for a state to appear and sleep over a few ticks to show that nothing
 * more happens. The last two tests use a progress context alone.
 */
#include "internal/protect/m365backup/restore/restore_manager.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::restore {
namespace {

using namespace std::chrono_literals;
namespace errors = vask::errors;

// An in-memory restoration table with the store's claim rules.
class MemStore : public store::RestorationStore {
 public:
  // Rows are appended with a rising created_at, so scanning from the front claims the oldest
  // first. The tests count on a new Restoration being idle.
  void Add(std::string id, std::string task = "t1") {
    std::lock_guard lock(mu_);
    Restoration r;
    r.id = std::move(id);
    r.task_id = std::move(task);
    r.created_at = model::TimePoint(std::chrono::seconds(++clock_));
    rows_.push_back(r);
  }
  Restoration FetchIdleRestoration(const vask::ctx::Context&) override {
    std::lock_guard lock(mu_);
    for (auto& r : rows_) {
      if (r.status == RestorationStatus::kIdle) {
        // Finding and marking the row happen under one lock, so two attempts can't claim the same
        // one. The returned copy already says in-progress, which is what the manager then
        // publishes.
        r.status = RestorationStatus::kInProgress;
        claims_.push_back(r.id);
        return r;
      }
    }
    throw errors::NotFound("no idle restoration");
  }
  Restoration GetRestoration(const vask::ctx::Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    for (auto& r : rows_) {
      if (r.id == id) return r;
    }
    throw errors::NotFound("no such row");
  }
  std::vector<Restoration> ListRestorations(const vask::ctx::Context&, const std::string& task,
                                            model::M365Service) override {
    std::lock_guard lock(mu_);
    std::vector<Restoration> out;
    for (auto& r : rows_) {
      if (r.task_id == task) out.push_back(r);
    }
    return out;
  }
  void UpdateRestorationStatus(const vask::ctx::Context&, const std::string& id, RestorationStatus s) override {
    std::lock_guard lock(mu_);
    for (auto& r : rows_) {
      if (r.id == id) r.status = s;
    }
  }
  // Changes the stored row, not the executor's copy, so the manager sees the failures only by
  // reading the row again.
  void SetFailed(const std::string& id, std::int64_t n) {
    std::lock_guard lock(mu_);
    for (auto& r : rows_) {
      if (r.id == id) r.progress.failed_items = n;
    }
  }
  RestorationStatus Status(const std::string& id) { return GetRestoration({}, id).status; }
  std::vector<std::string> Claims() {
    std::lock_guard lock(mu_);
    return claims_;
  }

 private:
  std::mutex mu_;
  std::vector<Restoration> rows_;
  std::vector<std::string> claims_;
  int clock_ = 0;
};

// Runs until released or cancelled; may fail items or throw.
class FakeExecutor : public RestorationExecutor {
 public:
  explicit FakeExecutor(MemStore& s) : store_(s) {}
  void Execute(const vask::ctx::Context& ctx, Restoration r) override {
    int now = ++running_;
    int seen = max_.load();
    // Raises max_ to the highest number running at once. With now at 3 and max_ at 2 the exchange
    // stores 3; if another thread got there first, seen is reloaded as 3 and the loop ends.
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    ++executed_;
    {
      std::unique_lock lock(mu_);
      // released_ stays true, so after one Release later runs pass straight through.
      cv_.wait(lock, ctx.StopToken(), [this] { return released_; });
    }
    --running_;
    if (ctx.Done()) throw errors::Newf(errors::Kind::kCanceled, "context canceled");
    if (r.id == "boom") throw errors::Internal("graph down");
    if (r.id == "partial") store_.SetFailed(r.id, 2);
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::atomic<int> running_{0}, max_{0}, executed_{0};

 private:
  MemStore& store_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool released_ = false;
};

class FakeScopes : public ScopeComputer {
 public:
  RestorationScope ComputeScope(const vask::ctx::Context&, const Restoration& r) override {
    if (r.id == "no-scope") throw errors::NotFound("get target user: no such user");
    return {"whole-drive", "Ann", std::nullopt};
  }
};

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, in case the condition came true during the final sleep.
  return f();
}

// Declaration order matters: store comes before exec, which binds to it, and mgr comes last, so it
// is destroyed while the members it refers to still exist.
struct Fixture : ::testing::Test {
  std::chrono::milliseconds fallback = 50ms;
  MemStore store;
  FakeExecutor exec{store};
  FakeScopes scopes;
  std::mutex pub_mu;
  std::vector<std::pair<std::string, RestorationStatus>> published;
  std::unique_ptr<RestoreManager> mgr;

  void SetUp() override {
    // Built here and not in a constructor, so a derived fixture can change fallback first.
    mgr = std::make_unique<RestoreManager>(exec, store, &scopes, vask::logger::Logger{}, fallback);
    mgr->SetOnRestorationStatusChangedCallback([this](const vask::ctx::Context&, const Restoration& r) {
      std::lock_guard lock(pub_mu);
      published.emplace_back(r.id, r.status);
    });
  }
  void TearDown() override {
    exec.Release();
    mgr->Close();
  }
  std::vector<RestorationStatus> PublishedFor(const std::string& id) {
    std::lock_guard lock(pub_mu);
    std::vector<RestorationStatus> out;
    for (auto& [i, s] : published) {
      if (i == id) out.push_back(s);
    }
    return out;
  }
};

TEST(RestoreManagerNew, RefusesMissingScopeComputer) {
  MemStore store;
  FakeExecutor exec(store);
  try {
    RestoreManager m(exec, store, nullptr, {});
    FAIL() << "built without a scope computer";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "scopeComputer cannot be nil");
  }
}

TEST_F(Fixture, FiveIdleRunThreeAtOnceInCreationOrder) {
  for (const char* id : {"a", "b", "c", "d", "e"}) store.Add(id);
  mgr->Start();
  // One notification is enough: each claim wakes the loop for the next, until the three slots are
  // full.
  mgr->NotifyNewRestoration();
  ASSERT_TRUE(Eventually([&] { return exec.running_ == 3; }));
  std::this_thread::sleep_for(150ms);  // several fallback ticks: still three
  EXPECT_EQ(exec.running_.load(), 3);
  EXPECT_EQ(store.Claims(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(mgr->GetActiveRestorations("t1").size(), 3u);
  ASSERT_TRUE(mgr->GetActiveRestorationScope("a").has_value());
  EXPECT_EQ(mgr->GetActiveRestorationScope("a")->type, "whole-drive");
  exec.Release();
  ASSERT_TRUE(Eventually([&] { return store.Status("e") == RestorationStatus::kSucceeded; }));
  EXPECT_EQ(store.Claims(), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_LE(exec.max_.load(), 3);
  EXPECT_EQ(PublishedFor("a"),
            (std::vector<RestorationStatus>{RestorationStatus::kInProgress, RestorationStatus::kSucceeded}));
  EXPECT_FALSE(mgr->GetActiveRestorationScope("a").has_value());
}

struct SlowFallback : Fixture {
  // With an hour between ticks, only notifications can move the manager on within a test.
  SlowFallback() { fallback = 1h; }
};

TEST_F(SlowFallback, AClaimWithoutScopeEndsFailedAndIsTold) {
  std::mutex mu;
  std::map<std::string, std::string> errors_written;
  mgr->SetRestorationErrorWriter([&](const std::string& id, const std::string& error) {
    std::lock_guard lock(mu);
    errors_written[id] = error;
  });
  store.Add("no-scope");
  store.Add("after");
  exec.Release();
  mgr->Start();
  // One notification is sent for two rows. The second row is reached because the failed claim of
  // the first notifies the loop itself.
  mgr->NotifyNewRestoration();
  ASSERT_TRUE(Eventually([&] { return store.Status("after") == RestorationStatus::kSucceeded; }));
  EXPECT_EQ(store.Status("no-scope"), RestorationStatus::kFailed);
  EXPECT_EQ(exec.executed_.load(), 1);
  // In-progress is not published for this row, because its scope fails before that callback is
  // reached.
  EXPECT_EQ(PublishedFor("no-scope"), (std::vector<RestorationStatus>{RestorationStatus::kFailed}));
  std::lock_guard lock(mu);
  EXPECT_EQ(errors_written["no-scope"], "compute scope: get target user: no such user");
  EXPECT_TRUE(mgr->GetActiveRestorations("t1").empty());
}

TEST_F(Fixture, OutcomeFollowsErrorsAndFailedItems) {
  struct Case {
    const char* id;
    RestorationStatus want;
  } cases[] = {{"ok", RestorationStatus::kSucceeded},
               {"partial", RestorationStatus::kPartiallySuccessful},
               {"boom", RestorationStatus::kFailed}};
  for (auto& c : cases) store.Add(c.id);
  // Released beforehand, so no run is held. "ok" returns normally, "partial" leaves 2 failed items
  // in its row and "boom" throws, which gives the three outcomes.
  exec.Release();
  mgr->Start();
  mgr->NotifyNewRestoration();
  for (auto& c : cases) {
    EXPECT_TRUE(Eventually([&] { return store.Status(c.id) == c.want; })) << c.id;
  }
}

TEST_F(Fixture, CancelIdleNeverExecutes) {
  store.Add("a");
  // The manager is not started yet, so nothing can claim the row before the cancel.
  mgr->CancelRestoration({}, "a");
  EXPECT_EQ(store.Status("a"), RestorationStatus::kCancelled);
  EXPECT_EQ(PublishedFor("a"), std::vector<RestorationStatus>{RestorationStatus::kCancelled});
  mgr->Start();
  mgr->NotifyNewRestoration();
  // About three fallback ticks of 50 ms, each a chance to claim the row if it were still idle.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(exec.executed_.load(), 0);
}

TEST_F(Fixture, CancelRunningReturnsAfterRecordIsCancelled) {
  store.Add("a");
  mgr->Start();
  mgr->NotifyNewRestoration();
  ASSERT_TRUE(Eventually([&] { return exec.running_ == 1; }));
  mgr->CancelRestoration({}, "a");
  // No polling is needed: CancelRestoration returns after the attempt has stored the status and
  // removed its entry.
  EXPECT_EQ(store.Status("a"), RestorationStatus::kCancelled);
  EXPECT_TRUE(mgr->GetActiveRestorations("t1").empty());
}

TEST_F(Fixture, CancelByTaskLeavesFinishedAndOtherTasksAlone) {
  // The manager is not started: a running one would claim "idle" (the
  // executor is released) before the cancellation reaches it.
  store.Add("done");
  // Set straight in the table, so the manager has no entry for this row and its cancel changes
  // nothing.
  store.UpdateRestorationStatus({}, "done", RestorationStatus::kSucceeded);
  store.Add("idle");
  store.Add("other", "t2");
  mgr->CancelRestorationsByTask({}, "t1");
  EXPECT_EQ(store.Status("done"), RestorationStatus::kSucceeded);
  EXPECT_EQ(store.Status("idle"), RestorationStatus::kCancelled);
  EXPECT_NE(store.Status("other"), RestorationStatus::kCancelled);
}

TEST_F(Fixture, CancelUnknownIsNotFound) {
  try {
    mgr->CancelRestoration({}, "nope");
    FAIL();
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.kind(), errors::Kind::kNotFound);
    EXPECT_TRUE(errors::HasCode(e, kErrRestorationNotFound));
    // rfind from position 0 matches only at the start, so the text has to begin with the code.
    EXPECT_EQ(std::string(e.what()).rfind("restoration not found: ", 0), 0u) << e.what();
  }
}

TEST_F(Fixture, CloseCancelsRunningRestorations) {
  store.Add("a");
  mgr->Start();
  mgr->NotifyNewRestoration();
  ASSERT_TRUE(Eventually([&] { return exec.running_ == 1; }));
  mgr->Close();
  // The final status is stored through the background context, so the stop of the run's own
  // context does not reach that update.
  EXPECT_EQ(store.Status("a"), RestorationStatus::kCancelled);
}

TEST_F(Fixture, PoolReadyMakesLogFolderTwice) {
  // The process id keeps parallel runs apart in the shared temp directory.
  auto dir = std::filesystem::temp_directory_path() / ("m365r-pool-" + std::to_string(::getpid()));
  mgr->OnStoragePoolReady(dir.string());
  mgr->OnStoragePoolReady(dir.string());
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".m365_backups" / "restore_error_logs").c_str(), &st), 0);
  // Creation alone would give 0755 under a umask of 022; the exact 0770 comes from the separate
  // permissions call.
  EXPECT_EQ(st.st_mode & 0777, 0770u);
  std::filesystem::remove_all(dir);
}

TEST(RestorationContext, WritesOnlyChangesAndWaitsForTasks) {
  std::mutex mu;
  std::vector<RestorationProgress> writes;
  std::atomic<int> callbacks{0};
  auto rc = StartRestorationContext(
      vask::ctx::Background(), "r1",
      [&](const std::string&, const RestorationProgress& p) {
        std::lock_guard lock(mu);
        writes.push_back(p);
      },
      {}, [&](const vask::ctx::Context&, const std::string&) { ++callbacks; }, 20ms);
  rc->SetTotalItems(4);
  // All four are counted before any thread starts, so the count can't reach zero while some are
  // still to come.
  rc->AddTask(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      if (i == 0) {
        rc->IncrementFailed();
      } else {
        rc->IncrementProcessed();
      }
      rc->TaskDone();
    });
  }
  rc->WaitForCompletion();
  for (auto& t : ts) t.join();
  // How many writes the changes take depends on where the ticks fall, so only the last one is
  // checked: of 4 tasks, 1 failed and 3 were processed.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !writes.empty() && writes.back().processed_items == 3 && writes.back().failed_items == 1;
  }));
  // Leaves about five ticks for a last write to land before n is taken; about five more then have
  // to pass without one.
  std::this_thread::sleep_for(100ms);
  std::size_t n;
  {
    std::lock_guard lock(mu);
    n = writes.size();
  }
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(writes.size(), n) << "wrote without a change";
  }
  EXPECT_EQ(callbacks.load(), static_cast<int>(n));
  EXPECT_EQ(rc->GetProgress().total_items, 4);
  rc->Close();
}

TEST(RestorationContext, WaitEndsOnCancelAndCloseWaitsForTasks) {
  vask::ctx::Context parent;
  std::stop_source stop;
  // The writer and the callback may be empty, since WriterLoop tests each before calling it.
  auto rc = StartRestorationContext(parent.WithStopToken(stop.get_token()), "r1", {}, {}, {}, 20ms);
  // This task stays open until the end. WaitForCompletion returns on the stop with the count still
  // at 1, while Close waits until TaskDone brings it to 0.
  rc->AddTask(1);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  rc->WaitForCompletion();  // returns on the parent's cancel
  t.join();
  EXPECT_TRUE(rc->Context().Done());
  std::atomic<bool> closed{false};
  std::thread c([&] {
    rc->Close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load()) << "Close returned with a task outstanding";
  rc->TaskDone();
  c.join();
}

}  // namespace
}  // namespace sundrel::protect::m365backup::restore

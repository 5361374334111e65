/*
 * Drives a task manager over a real queue and checks naming, worker count, ordering, freezing and
 * stopping. Task bodies report through gates, journals and atomic counters owned by the test. Many
 * cases first park a worker in a task that opens one gate and waits on another, so that what is
 * added next must stay queued. Outcomes that depend on worker threads are polled with Eventually,
 * while short sleeps are kept for checks that something has not happened yet.
 */
#include "internal/taskqueue/manager.h"

#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/taskqueue/test_util.h"

namespace sundrel::taskqueue {
namespace {

using testing::Eventually;
using testing::Gate;
using testing::Journal;
using testing::MakeTask;
using vask::ctx::Background;
using vask::errors::Error;
using vask::errors::Kind;

// Keeps what the logger writes, one element per Write call. The mutex is needed because workers
// log from their own threads while the test reads.
class LineWriter final : public vask::logger::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(bytes);
  }
  // Returns a copy made under the lock, so a comparison is not disturbed by a later Write.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Reduces an entry to its level and message, so that expected lines can be compared as exact text.
class LevelMessage final : public vask::logger::Formatter {
 public:
  std::string Format(vask::logger::Entry& e) override {
    return std::string(vask::logger::PrintedName(e.level)) + " " + e.message;
  }
};

// Tracks how many tasks run at once. Tasks linger until `target` have run
// together once (or a second passes), then a little longer, so the measured
// maximum reaches the worker count and an extra worker would push it over.
struct Concurrency {
  explicit Concurrency(int target) : target(target) {}
  int target;
  void Hold() {
    Enter();
    // The maximum never falls, so once the target has been reached this returns at once for later
    // tasks. With too few workers it gives up after a second, and the caller's check on max then
    // fails.
    Eventually([&] { return max.load() >= target; }, std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Leave();
  }
  std::atomic<int> now{0};
  std::atomic<int> max{0};
  void Enter() {
    int n = ++now;
    int m = max.load();
    // A failed exchange reloads m, so the loop ends once another thread has stored a value at
    // least as large. If one thread brings 2 and another has already stored 3, the first sees 3
    // and leaves it.
    while (n > m && !max.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --now; }
};

// Catches only exceptions derived from std::exception; anything else passes through to the test.
std::string ThrownText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Counts of 0 and -2 are ignored and leave the default of one worker; 1 and 3 are taken as given.
TEST(TaskManagerTest, WorkerCountIsHonoured) {
  struct Case {
    std::int64_t option;
    int want;
  };
  for (const Case& c : {Case{0, 1}, Case{-2, 1}, Case{1, 1}, Case{3, 3}}) {
    // Twelve tasks are added faster than they finish, which the default capacity of 10 could
    // refuse.
    auto q = New(WithCapacity(50));
    auto m = NewManager(WithConcurrency(c.option), WithTaskQueue(q), WithLogger({}));
    m->Start();
    Concurrency conc(c.want);
    std::atomic<int> done{0};
    for (int i = 0; i < 12; ++i) {
      m->AddTask(Background(), MakeTask("t" + std::to_string(i), [&] {
        conc.Hold();
        ++done;
      }));
    }
    ASSERT_TRUE(Eventually([&] { return done == 12; }));
    // Equality checks both directions: fewer workers never reach the wanted count, and an extra
    // one would join during the linger in Hold and exceed it.
    EXPECT_EQ(conc.max.load(), c.want) << "option " << c.option;
  }
}

// A running task has left the queue, so its slot is free, but its name stays registered until it
// finishes. With capacity 1, "running" is on the worker, "waiting" takes the only slot and
// "refused" finds none.
TEST(TaskManagerTest, RunningTaskFreesItsSlotButKeepsItsName) {
  auto q = New(WithCapacity(1));
  auto m = NewManager(WithTaskQueue(q), WithLogger({}));
  m->Start();
  Gate started, release;
  m->AddTask(Background(), MakeTask("running", [&] {
    started.Open();
    release.Wait();
  }));
  // Without this wait "running" could still occupy the single slot, and adding "waiting" would be
  // refused.
  ASSERT_TRUE(started.Wait());

  m->AddTask(Background(), MakeTask("waiting"));
  try {
    m->AddTask(Background(), MakeTask("refused"));
    FAIL() << "a full queue accepted a task";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Has(kErrQueueAtCapacity));
    EXPECT_STREQ(e.what(), "queue is at capacity");
  }
  // The queue counts only "waiting", while the register below also lists "running".
  EXPECT_EQ(q->Cnt(), 1);
  std::set<std::string> names;
  for (const auto& t : m->GetTasks()) names.insert(t->Name());
  EXPECT_EQ(names, (std::set<std::string>{"running", "waiting"}));

  // The refused name was released and can come back once there is room.
  release.Open();
  // An empty register means that "waiting" has left the queue too, so the slot is free for the
  // next call.
  ASSERT_TRUE(Eventually([&] { return m->GetTasks().empty(); }));
  m->AddTask(Background(), MakeTask("refused"));
}

// The name is the key, not the task object: the second "job" is a different task and is still
// refused.
TEST(TaskManagerTest, DuplicateNameRefusedUntilTheTaskFinishes) {
  auto m = NewManager(WithTaskQueue(New()), WithLogger({}));
  m->Start();
  Gate started, release;
  std::atomic<int> second_runs{0};
  m->AddTask(Background(), MakeTask("job", [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  try {
    m->AddTask(Background(), MakeTask("job", [&] { ++second_runs; }));
    FAIL() << "a duplicate name was accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "task already existed");
    EXPECT_TRUE(e.Has(kErrTaskAlreadyExisted));
    EXPECT_EQ(e.kind(), Kind::kConflict);
  }
  // The refusal did not take the running task's name away.
  ASSERT_EQ(m->GetTasks().size(), 1u);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return m->GetTasks().empty(); }));
  m->AddTask(Background(), MakeTask("job", [&] { ++second_runs; }));
  // A count of exactly 1 comes from the task added after the first finished; the refused one would
  // have raised it to 2.
  ASSERT_TRUE(Eventually([&] { return second_runs == 1; }));
}

// The manager is never started, so no worker can remove a name and the register sizes are exact
// without polling.
TEST(TaskManagerTest, EndedContextReleasesTheName) {
  auto m = NewManager(WithTaskQueue(New()), WithLogger({}));
  std::stop_source source;
  source.request_stop();
  EXPECT_EQ(ThrownText([&] { m->AddTask(Background().WithStopToken(source.get_token()), MakeTask("a")); }),
            "context canceled");
  EXPECT_TRUE(m->GetTasks().empty());
  // This would throw for a duplicate name if the failed call had left "a" registered.
  m->AddTask(Background(), MakeTask("a"));
  EXPECT_EQ(m->GetTasks().size(), 1u);
}

// Covers a failure with a message and a thrown int, which has no what() and is logged as "unknown
// error". That "good" runs afterwards shows that the only worker survived both.
TEST(TaskManagerTest, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  auto writer = std::make_shared<LineWriter>();
  vask::logger::Logger log(vask::logger::Level::kInfo, writer, std::make_shared<LevelMessage>());
  auto m = NewManager(WithTaskQueue(New()), WithLogger(log));
  m->Start();
  Journal journal;
  m->AddTask(Background(), MakeTask("bad", [] { throw Error(Kind::kInternal, "disk gone"); }));
  m->AddTask(Background(), MakeTask("odd", [] { throw 42; }));
  m->AddTask(Background(), MakeTask("good", [&] { journal.Add("good"); }));
  // The single worker takes tasks in arrival order, so both failures are behind it once "good" has
  // run and the lines can be compared exactly.
  ASSERT_TRUE(Eventually([&] { return journal.Size() == 1 && m->GetTasks().empty(); }));
  EXPECT_EQ(writer->Lines(), (std::vector<std::string>{"error worker 0: task bad err: disk gone",
                                                       "error worker 0: task odd err: unknown error"}));
  // The failed names were released.
  m->AddTask(Background(), MakeTask("bad"));
}

// Priorities only order tasks that wait together. The blocker holds the single worker until the
// three are queued; otherwise "plain" could start before "urgent" was added.
TEST(TaskManagerTest, PriorityQueueOrdersWaitingTasks) {
  auto m = NewManager(WithTaskQueue(NewPriorityQueue()), WithLogger({}));
  m->Start();
  Gate started, release;
  Journal journal;
  m->AddTask(Background(), MakeTask("blocker", [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  // The name is captured by value because the parameter is gone when the task runs; the journal is
  // shared by reference.
  auto record = [&](std::string n) { return [&journal, n] { journal.Add(n); }; };
  m->AddTask(Background(), MakeTask("plain", record("plain")));
  m->AddTask(Background(), NewTaskWithPriority(MakeTask("later", record("later")), -1));
  m->AddTask(Background(), NewTaskWithPriority(MakeTask("urgent", record("urgent")), 2));
  release.Open();
  ASSERT_TRUE(Eventually([&] { return journal.Size() == 3; }));
  // Priorities 2, 0 and -1 give the reverse of nothing but their own order: "plain" arrived first
  // yet leaves second.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"urgent", "plain", "later"}));
}

// With one task running and three waiting, the queue reports 3 and the register 4.
TEST(TaskManagerTest, CntCountsWaitingNotRunning) {
  auto q = New();
  auto m = NewManager(WithTaskQueue(q), WithLogger({}));
  m->Start();
  Gate started, release;
  m->AddTask(Background(), MakeTask("run", [&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
  for (const char* n : {"a", "b", "c"}) m->AddTask(Background(), MakeTask(n));
  EXPECT_EQ(q->Cnt(), 3);
  EXPECT_EQ(m->GetTasks().size(), 4u);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return q->Cnt() == 0 && m->GetTasks().empty(); }));
}

// While frozen, this thread touches only the journal and the gates. A call to GetTasks or AddTask
// here would wait for an Unfreeze that this same thread has yet to make.
TEST(TaskManagerTest, FreezeHoldsTheRegisterAndTheWorkers) {
  auto m = NewManager(WithTaskQueue(New()), WithLogger({}));
  m->Start();
  Gate started, release;
  Journal journal;
  m->AddTask(Background(), MakeTask("first", [&] {
    started.Open();
    release.Wait();
    journal.Add("first");
  }));
  ASSERT_TRUE(started.Wait());
  m->AddTask(Background(), MakeTask("second", [&] { journal.Add("second"); }));

  EXPECT_EQ(m->Freeze(), (std::set<std::string>{"first", "second"}));
  release.Open();
  // The worker finishes "first" but must not take "second" while frozen.
  ASSERT_TRUE(Eventually([&] { return journal.Size() == 1; }));
  // Gives the worker time to take "second" wrongly; the body of "first" has ended, but finishing
  // the task needs the frozen register.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"first"});

  // A caller of AddTask waits for the unfreeze too.
  std::atomic<bool> added{false};
  // AddTask blocks during the freeze, so it needs a thread of its own while this one goes on to
  // unfreeze.
  std::thread adder([&] {
    m->AddTask(Background(), MakeTask("third", [&] { journal.Add("third"); }));
    added = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(added.load());

  m->Unfreeze();
  adder.join();
  // One worker and a first-in first-out queue make the final order certain, so it can be compared
  // as a list.
  ASSERT_TRUE(Eventually([&] { return journal.Size() == 3; }));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "second", "third"}));
}

// Both workers are held in tasks "a" and "b", so "queued" cannot start before the stop. Stop
// blocks until those two end, which is why another thread has to open the release gate.
TEST(TaskManagerTest, StopWaitsForRunningTasksAndLeavesQueuedOnesUnrun) {
  auto q = New();
  auto m = NewManager(WithTaskQueue(q), WithConcurrency(2), WithLogger({}));
  m->Start();
  Gate a_started, b_started, release;
  std::atomic<int> finished{0};
  std::atomic<bool> queued_ran{false};
  // Builds a task body with its own started gate; the release gate and the counter are shared by
  // both tasks.
  auto held = [&](Gate& started) {
    return [&] {
      started.Open();
      release.Wait();
      ++finished;
    };
  };
  m->AddTask(Background(), MakeTask("a", held(a_started)));
  m->AddTask(Background(), MakeTask("b", held(b_started)));
  ASSERT_TRUE(a_started.Wait() && b_started.Wait());
  m->AddTask(Background(), MakeTask("queued", [&] { queued_ran = true; }));

  // Release the running tasks only once the stop is under way.
  std::jthread releaser([&] {
    // The probe's ended context keeps it out of the queue before the stop.
    std::stop_source ended;
    ended.request_stop();
    auto probe = Background().WithStopToken(ended.get_token());
    // Before the stop the probe fails with the context's error and its name is released, so it can
    // be sent repeatedly. The different text "task manager stopped" tells that Stop has begun.
    Eventually([&] { return ThrownText([&] { m->AddTask(probe, MakeTask("probe")); }) == "task manager stopped"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    release.Open();
  });
  m->Stop();
  // Read without polling: Stop returns only after its workers have ended, so both increments must
  // be visible.
  EXPECT_EQ(finished.load(), 2);
  EXPECT_FALSE(queued_ran.load());
  // The task left unrun is still in the queue rather than dropped.
  EXPECT_EQ(q->Cnt(), 1);
  EXPECT_EQ(ThrownText([&] { m->AddTask(Background(), MakeTask("late")); }), "task manager stopped");
  m->Stop();  // a second stop is harmless
}

// If the second Start added two more workers there would be four, and the lingering tasks would
// push the maximum above 2.
TEST(TaskManagerTest, StartTwiceDoesNotAddWorkers) {
  auto m = NewManager(WithTaskQueue(New(WithCapacity(20))), WithConcurrency(2), WithLogger({}));
  m->Start();
  m->Start();
  Concurrency conc(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    m->AddTask(Background(), MakeTask(std::to_string(i), [&] {
      conc.Hold();
      ++done;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return done == 10; }));
  EXPECT_EQ(conc.max.load(), 2);
}

// Four threads make 200 attempts each on five shared names, so the same name is often offered
// while it still waits or runs.
TEST(TaskManagerTest, ConcurrentAddersNeverRunOneNameTwiceAtOnce) {
  auto m = NewManager(WithTaskQueue(New(WithCapacity(8))), WithConcurrency(4), WithLogger({}));
  m->Start();
  constexpr int kNames = 5;
  std::array<std::atomic<int>, kNames> running{};
  std::atomic<bool> overlap{false};
  std::atomic<int> accepted{0}, ran{0}, refused_dup{0}, refused_full{0};
  {
    std::vector<std::jthread> adders;
    for (int t = 0; t < 4; ++t) {
      // The loop variable t is copied because it changes while the thread runs; the task below
      // copies k for the same reason.
      adders.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          // Threads start one name apart and cycle through all five: thread 3 at i = 4 offers name
          // 7 % 5 = 2.
          int k = (t + i) % kNames;
          try {
            m->AddTask(Background(), MakeTask("n" + std::to_string(k), [&, k] {
              // A value above 1 means another run of this name has not yet left. The yield widens
              // the window in which such an overlap would show.
              if (++running[k] > 1) overlap = true;
              std::this_thread::yield();
              --running[k];
              ++ran;
            }));
            ++accepted;
          } catch (const Error& e) {
            if (e.Has(kErrTaskAlreadyExisted)) ++refused_dup;
            else if (e.Has(kErrQueueAtCapacity)) ++refused_full;
          }
        }
      });
    }
  }
  // The adders were joined at the end of the block above, so nothing is added any more and an
  // empty register means that every accepted task has finished.
  ASSERT_TRUE(Eventually([&] { return m->GetTasks().empty(); }));
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(ran.load(), accepted.load());
  // Each of the 4 * 200 attempts must land in one counter; an error with some other code would
  // leave the sum short.
  EXPECT_EQ(accepted + refused_dup + refused_full, 800);
  // Without a single duplicate refusal the run would not have exercised the contended case.
  EXPECT_GT(refused_dup.load(), 0);
}

// A null queue is ignored by the option, so building the manager succeeds and the error appears on
// first use.
TEST(TaskManagerTest, ManagerWithoutQueueRefusesClearly) {
  auto m = NewManager(WithTaskQueue(nullptr), WithLogger({}));
  EXPECT_EQ(ThrownText([&] { m->Start(); }), "task manager has no queue");
  EXPECT_EQ(ThrownText([&] { m->AddTask(Background(), MakeTask("a")); }), "task manager has no queue");
}

// The four workers are blocked waiting for a task that never comes, so the destructor has to wake
// them through its stop.
TEST(TaskManagerTest, DestroyingAStartedIdleManagerJoinsItsWorkers) {
  auto m = NewManager(WithTaskQueue(NewPriorityQueue()), WithConcurrency(4), WithLogger({}));
  m->Start();
  m.reset();  // must return: idle workers wake from their wait and end
  SUCCEED();
}

}  // namespace
}  // namespace sundrel::taskqueue

/*
 * Checks the life of a group's context: shared while live, ended by a cancel, held ended by a
 * lock, and replaced after an unlock or a lapse. Locks are timed with a hand-moved clock, so ten
 * minutes pass without waiting. Contexts are compared by their stop state, because Get builds a
 * new context object on each call. The last tests cover the map's prefix search and its use from
 * several threads.
 */
#include "pkg/groupctx/groupctx.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/errors/codes.h"

namespace sundrel::groupctx {
namespace {

using vask::errors::Error;
using vask::errors::Kind;

// A clock the test moves by hand.
struct FakeClock {
  // Shared with the functions made by Fn, so Advance also moves the clock already handed to a Map.
  std::shared_ptr<std::atomic<std::int64_t>> secs = std::make_shared<std::atomic<std::int64_t>>(1000);
  Clock Fn() const {
    return [s = secs] { return TimePoint(std::chrono::seconds(s->load())); };
  }
  void Advance(std::int64_t n) const { *secs += n; }
};

// Two contexts are "the same" when they share one stop state.
bool Same(const vask::ctx::Context& a, const vask::ctx::Context& b) { return a.StopToken() == b.StopToken(); }

TEST(GroupCtxTest, UncanceledGroupKeepsOneLiveContext) {
  Map m;
  auto g = m.GetOrCreateGroup("/pool/a");
  auto first = g->Get();
  EXPECT_FALSE(first.Done());
  EXPECT_FALSE(Cause(first).has_value());
  EXPECT_TRUE(Same(first, g->Get()));
  EXPECT_EQ(m.GetOrCreateGroup("/pool/a"), g);
  EXPECT_EQ(g->Name(), "/pool/a");
}

TEST(GroupCtxTest, CancelEndsTheContextAndTheNextGetIsFresh) {
  Map m;
  auto g = m.GetOrCreateGroup("d");
  auto before = g->Get();
  // Cancel sets no lock, so the Get below may renew without any time passing.
  g->Cancel();
  EXPECT_TRUE(before.Done());
  auto cause = Cause(before);
  ASSERT_TRUE(cause.has_value());
  EXPECT_STREQ(cause->what(), "context canceled");
  EXPECT_TRUE(cause->Has(vask::errors::codes::kContextCanceled));

  auto after = g->Get();
  EXPECT_FALSE(after.Done());
  EXPECT_FALSE(Same(before, after));
}

TEST(GroupCtxTest, CancelAndLockHoldsForTenMinutesWithItsCause) {
  FakeClock clock;
  Map m(clock.Fn());
  auto g = m.GetOrCreateGroup("d");
  auto work = g->Get();
  // Locked at second 1000 of the fake clock. The three checks on the cause below show that text,
  // code and kind survive the trip through the context.
  g->CancelAndLock(Error(Kind::kConflict, "drive is being encrypted", "E_BUSY"));
  EXPECT_TRUE(work.Done());

  // At 1599 the lock is 599 s old, one short of the lapse.
  clock.Advance(599);
  auto locked = g->Get();
  EXPECT_TRUE(locked.Done());
  auto cause = Cause(locked);
  ASSERT_TRUE(cause.has_value());
  EXPECT_STREQ(cause->what(), "drive is being encrypted");
  EXPECT_TRUE(cause->Has("E_BUSY"));
  EXPECT_EQ(cause->kind(), Kind::kConflict);

  clock.Advance(1);  // 600 s: the lock has lapsed
  auto fresh = g->Get();
  EXPECT_FALSE(fresh.Done());
  EXPECT_FALSE(Cause(fresh).has_value());
  // The lapse reset the lock: a later Get stays on the fresh context.
  EXPECT_TRUE(Same(fresh, g->Get()));
}

TEST(GroupCtxTest, UnlockGivesAFreshContextAtOnce) {
  FakeClock clock;
  Map m(clock.Fn());
  auto g = m.GetOrCreateGroup("d");
  g->CancelAndLock(Error(Kind::kConflict, "scrub"));
  EXPECT_TRUE(g->Get().Done());
  g->Unlock();
  // This Get is what makes the group cancelable again. Unlock only lifts the lock, so without a
  // Get in between the next CancelAndLock would keep the cause "scrub".
  auto fresh = g->Get();
  EXPECT_FALSE(fresh.Done());
  // The fresh context can be canceled and locked again with a new cause.
  g->CancelAndLock(Error(Kind::kConflict, "second"));
  EXPECT_STREQ(Cause(g->Get())->what(), "second");
}

TEST(GroupCtxTest, CancelWhileLockedChangesNothing) {
  FakeClock clock;
  Map m(clock.Fn());
  auto g = m.GetOrCreateGroup("d");
  g->CancelAndLock(Error(Kind::kConflict, "move"));
  // Must neither clear the cause nor end the lock.
  g->Cancel();
  auto ctx = g->Get();
  EXPECT_TRUE(ctx.Done());
  EXPECT_STREQ(Cause(ctx)->what(), "move");
}

TEST(GroupCtxTest, SecondCancelAndLockRenewsTheLockButKeepsTheFirstCause) {
  FakeClock clock;
  Map m(clock.Fn());
  auto g = m.GetOrCreateGroup("d");
  g->CancelAndLock(Error(Kind::kConflict, "first"));
  clock.Advance(500);
  g->CancelAndLock(Error(Kind::kConflict, "second"));
  // At 2000 the renewed lock from 1500 still holds; counted from 1000 it would have lapsed at
  // 1600.
  clock.Advance(500);  // 1000 s after the first, 500 after the renewal
  auto ctx = g->Get();
  EXPECT_TRUE(ctx.Done());
  EXPECT_STREQ(Cause(ctx)->what(), "first");
}

TEST(GroupCtxTest, PlainExceptionCauseKeepsItsText) {
  Map m;
  auto g = m.GetOrCreateGroup("d");
  // Not an Error, so it takes the branch that builds one of kind canceled from the text.
  g->CancelAndLock(std::runtime_error("pool removed"));
  EXPECT_STREQ(Cause(g->Get())->what(), "pool removed");
}

TEST(GroupCtxTest, WaitingWorkWakesOnCancel) {
  Map m;
  auto g = m.GetOrCreateGroup("d");
  auto ctx = g->Get();
  std::atomic<bool> woke{false};
  std::jthread worker([&] {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The predicate is never true, so the stop alone can end the wait. A stop that arrives before
    // the wait begins makes it return at once, so the test needs no handshake with the worker.
    cv.wait(lock, ctx.StopToken(), [] { return false; });
    woke = true;
  });
  g->CancelAndLock(Error(Kind::kConflict, "stop"));
  // If the cancel did not wake the worker, the test would hang here rather than fail.
  worker.join();
  EXPECT_TRUE(woke.load());
}

TEST(GroupCtxMapTest, GetByPrefixComparesBytes) {
  Map m;
  // "/ab" shares "/a" but not the second slash, and "/A/1" differs only in case; neither may match
  // "/a/".
  for (const char* n : {"/a/1", "/a/2", "/ab", "/b/1", "/A/1"}) m.GetOrCreateGroup(n);
  auto got = m.GetByPrefix("/a/");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got.contains("/a/1"));
  EXPECT_TRUE(got.contains("/a/2"));
  EXPECT_EQ(got["/a/1"], m.GetOrCreateGroup("/a/1"));
  // The empty prefix matches all five names.
  EXPECT_EQ(m.GetByPrefix("").size(), 5u);
  EXPECT_TRUE(m.GetByPrefix("/c").empty());
}

TEST(GroupCtxMapTest, ConcurrentCreationGivesOneGroupPerName) {
  Map m;
  // Sized up front, so each thread writes its own element and the vector never moves.
  std::vector<std::shared_ptr<GroupCtx>> seen(8);
  {
    // Leaving this block joins the threads, so `seen` is complete before it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      // `i` is copied, as the loop changes it while threads run.
      threads.emplace_back([&, i] {
        for (int k = 0; k < 100; ++k) m.GetOrCreateGroup("g" + std::to_string(k % 10))->Get();
        seen[i] = m.GetOrCreateGroup("g0");
      });
    }
  }
  for (const auto& g : seen) EXPECT_EQ(g, seen[0]);
  // k % 10 yields just the names g0 to g9, however the 800 calls interleave.
  EXPECT_EQ(m.GetByPrefix("g").size(), 10u);
}

}  // namespace
}  // namespace sundrel::groupctx

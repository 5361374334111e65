#include "vask/observer/hooks/hooks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vask::observer::hooks {
namespace {

using namespace std::chrono_literals;

TEST(HookListTest, CallsInRegistrationOrderUntilTheHandleGoes) {
  List<void(const std::string&, int)> list;
  std::vector<std::string> seen;
  auto rec = [&](const char* name) { return [&seen, name](const std::string& s, int n) {
    seen.push_back(std::string(name) + ":" + s + std::to_string(n));
  }; };
  Handle ab = list.Add(rec("a"), rec("b"));
  std::optional<Handle> c(list.Add(rec("c")));
  Handle d = list.Add(rec("d"));
  list.Call("x", 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:x1", "b:x1", "c:x1", "d:x1"}));

  seen.clear();
  c.reset();          // destruction unregisters
  Handle moved = std::move(ab);
  ab.Reset();         // moved from: nothing left to take back
  list.Call("y", 2);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:y2", "b:y2", "d:y2"}));

  seen.clear();
  moved = std::move(d);  // the handle assigned over lets go of its own hooks
  list.Call("z", 3);
  EXPECT_EQ(seen, (std::vector<std::string>{"d:z3"}));
  EXPECT_EQ(list.Size(), 1u);
  moved.Reset();
  EXPECT_EQ(list.Size(), 0u);
}

TEST(HookListTest, AdoptedRegistrationsGoWithTheAdoptingHandle) {
  List<void()> first;
  List<void(int)> second;
  int calls = 0;
  Handle all;
  all.Adopt(first.Add([&] { ++calls; }));
  all.Adopt(second.Add([&](int n) { calls += n; }));
  first.Call();
  second.Call(10);
  EXPECT_EQ(calls, 11);
  all.Reset();
  first.Call();
  second.Call(10);
  EXPECT_EQ(calls, 11);
  EXPECT_TRUE(all.Empty());
}

// Unregistering releases what the hook captured; so does a list dropping its
// hooks while the handles live, and a handle outliving its list is harmless.
TEST(HookListTest, CapturesGoWithTheRegistrationOrTheList) {
  auto held = std::make_shared<int>(0);
  auto list = std::make_unique<List<void()>>();
  Handle h1 = list->Add([held] {});
  Handle h2 = list->Add([held] {});
  ASSERT_EQ(held.use_count(), 3);
  h1.Reset();
  EXPECT_EQ(held.use_count(), 2);
  list->Clear();
  EXPECT_EQ(held.use_count(), 1);
  list->Call();  // nothing left
  Handle h3 = list->Add([held] {});
  list.reset();
  EXPECT_EQ(held.use_count(), 1);
  h2.Reset();
  h3.Reset();
}

TEST(HookListTest, AHookThrowingEndsTheCallAndReachesTheCaller) {
  List<void()> list;
  std::vector<int> seen;
  Handle h = list.Add([&] { seen.push_back(1); }, [] { throw std::runtime_error("boom"); },
                      [&] { seen.push_back(3); });
  EXPECT_THROW(list.Call(), std::runtime_error);
  EXPECT_EQ(seen, std::vector<int>{1});
  // A loop over a snapshot goes on past it.
  for (const auto& hook : list.Snapshot()) {
    try {
      hook();
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 1, 3}));
}

// What a hook may do to the list while a call runs it: the call works on the
// snapshot it took, except that an unregistered hook is skipped.
TEST(HookListTest, HooksChangeTheListDuringACall) {
  struct Case {
    const char* name;
    // What the first hook does; `self` is its handle, `other` the second's.
    std::function<void(List<void()>&, Handle& self, Handle& other, std::vector<Handle>& added,
                       std::vector<std::string>& seen)>
        first;
    std::vector<std::string> first_call, second_call;
  };
  const std::vector<Case> cases = {
      {"resets its own handle", [](auto&, Handle& self, Handle&, auto&, auto&) { self.Reset(); },
       {"first", "second"}, {"second"}},
      {"resets the next hook's handle", [](auto&, Handle&, Handle& other, auto&, auto&) { other.Reset(); },
       {"first"}, {"first"}},
      {"registers a hook",
       [](List<void()>& l, Handle&, Handle&, std::vector<Handle>& added, std::vector<std::string>& seen) {
         if (added.empty()) added.push_back(l.Add([&seen] { seen.push_back("added"); }));
       },
       {"first", "second"}, {"first", "second", "added"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    List<void()> list;
    std::vector<std::string> seen;
    std::vector<Handle> added;
    Handle self, other;
    self = list.Add([&] {
      seen.push_back("first");
      c.first(list, self, other, added, seen);
    });
    other = list.Add([&] { seen.push_back("second"); });
    list.Call();
    EXPECT_EQ(seen, c.first_call);
    seen.clear();
    list.Call();
    EXPECT_EQ(seen, c.second_call);
  }
}

// Once Reset returns the hook has ended on the other thread and never runs
// again.
TEST(HookListTest, ResetWaitsForACallUnderWayOnAnotherThread) {
  List<void()> list;
  std::promise<void> entered;
  std::atomic<bool> release{false};
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  Handle h = list.Add([&] {
    inside = true;
    if (calls++ == 0) entered.set_value();
    while (!release.load()) std::this_thread::sleep_for(1ms);
    inside = false;
  });
  std::thread caller([&] { list.Call(); });
  entered.get_future().wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    release = true;
  });
  h.Reset();
  const bool ended_first = !inside.load();
  releaser.join();
  caller.join();
  EXPECT_TRUE(ended_first) << "Reset returned while the hook still ran";
  list.Call();
  EXPECT_EQ(calls.load(), 1);
}

// Many threads calling while handles come and go: after a handle's Reset
// its hook never runs (checked by the hook itself).
TEST(HookListTest, NoCallAfterResetUnderConcurrentCalls) {
  List<void()> list;
  std::atomic<bool> stop{false};
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) list.Call();
    });
  }
  std::atomic<int> late_calls{0};
  for (int round = 0; round < 200; ++round) {
    auto gone = std::make_shared<std::atomic<bool>>(false);
    Handle h = list.Add([gone, &late_calls] {
      if (gone->load()) ++late_calls;
    });
    std::this_thread::yield();
    h.Reset();
    gone->store(true);
  }
  stop = true;
  for (auto& t : callers) t.join();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
}  // namespace vask::observer::hooks

/*
 * Drives the serialiser with real threads and checks what its callers can observe: refreshes do
 * not overlap, a call made during a refresh waits for the following one, a request from inside a
 * delivery returns false, and a throwing refresh leaves the serialiser usable. SlowRefresh and the
 * lambdas take the place of the real refresh and record times or run counts as they go. Where
 * threads are involved, they are joined or their future is taken before the plain records are
 * read, so those reads need no lock.
 */
#include "internal/storage/zfs_refresh_serialiser.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/storage/event_bus.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/observer/subscriber/subscriber.h"

namespace sundrel::storage {
namespace {

using Clock = std::chrono::steady_clock;

// A refresh against a slow source: it "reads" a report numbered in merge
// order, waits as a hung tool would, and publishes the report's number.
class SlowRefresh {
 public:
  explicit SlowRefresh(EventBus& bus) : bus_(bus) {}

  void operator()() {
    // Counts the calls inside at this moment; a second one overlapping the first would raise it to
    // 2, and max_inside_ keeps the peak.
    const int inside = ++inside_;
    max_inside_ = std::max(max_inside_.load(), inside);
    const auto begin = Clock::now();
    int report;
    {
      std::lock_guard lock(mu_);
      // The number and the begin time are stored under one lock, so report n belongs to begins_[n
      // - 1].
      report = ++reports_;
      begins_.push_back(begin);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    // Published after the merge, still inside the serialised refresh.
    bus_.Publish(kEventPoolUsageChanged, PoolUsageChangedEvent{report, "pool-a", 0, static_cast<std::uint64_t>(report)});
    {
      std::lock_guard lock(mu_);
      ends_.push_back(Clock::now());
    }
    --inside_;
  }

  std::atomic<int> max_inside_{0};
  std::mutex mu_;
  std::vector<Clock::time_point> begins_, ends_;

 private:
  EventBus& bus_;
  std::atomic<int> inside_{0};
  int reports_ = 0;
};

TEST(RefreshSerialiser, ConcurrentCallersRunOneByOneAndEachSeesARefreshBegunAfterItsCall) {
  auto bus = NewEventBus();
  bus->AddSubject(kEventPoolUsageChanged, PoolUsageChangedEvent{});
  std::mutex seen_mu;
  std::vector<int> seen;
  bus->Observable(kEventPoolUsageChanged)->Register(vask::observer::subscriber::New([&](const std::any& v) {
    std::lock_guard lock(seen_mu);
    seen.push_back(std::any_cast<const PoolUsageChangedEvent&>(v).pool_number);
  }));
  SlowRefresh refresh(*bus);
  vask::logger::testing::LogCapture log;
  RefreshSerialiser serialiser([&] { refresh(); }, log.Logger());

  struct Call {
    Clock::time_point called, returned;
  };
  // Sized before the threads start, so the references they hold to its elements stay valid.
  std::vector<Call> calls(8);
  std::vector<std::thread> threads;
  for (auto& c : calls) {
    threads.emplace_back([&] {
      c.called = Clock::now();
      EXPECT_TRUE(serialiser.Run());
      c.returned = Clock::now();
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(refresh.max_inside_.load(), 1);
  // Events come in merge order, one report after the other.
  ASSERT_FALSE(seen.empty());
  // Three refreshes must give 1, 2, 3. How many run depends on timing, because waiting callers
  // share one.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<int>(i) + 1);
  ASSERT_EQ(refresh.begins_.size(), seen.size());
  for (std::size_t i = 1; i < refresh.begins_.size(); ++i) EXPECT_LE(refresh.ends_[i - 1], refresh.begins_[i]);
  // Every caller returned after a whole refresh that began after its call.
  for (const auto& c : calls) {
    bool covered = false;
    for (std::size_t i = 0; i < refresh.begins_.size(); ++i) {
      // For a call made at 10 ms, a refresh from 5 to 35 ms does not count, while one from 35 to
      // 65 ms does if the call returned at 65 ms or later.
      covered = covered || (refresh.begins_[i] >= c.called && refresh.ends_[i] <= c.returned);
    }
    EXPECT_TRUE(covered);
  }
}

TEST(RefreshSerialiser, ACallerDuringARunningRefreshWaitsForTheNextOne) {
  std::promise<void> entered;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::atomic<int> runs{0};
  vask::logger::testing::LogCapture log;
  RefreshSerialiser serialiser(
      [&] {
        // Only the first run blocks; the next one has to pass straight through, or the second
        // caller would not get its result.
        if (++runs == 1) {
          entered.set_value();
          release_f.wait();
        }
      },
      log.Logger());
  std::thread first([&] { serialiser.Run(); });
  // Without this wait the second call could arrive first and start the blocking run itself.
  entered.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return serialiser.Run(); });
  // The second call may not ride on the refresh that began before it.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_TRUE(second.get());
  first.join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(RefreshSerialiser, ARefreshAskedForDuringItsOwnDeliveryIsSkipped) {
  auto bus = NewEventBus();
  bus->AddSubject(kEventPoolStatusChanged, PoolStatusChangedEvent{});
  vask::logger::testing::LogCapture log;
  int runs = 0;
  // The refresh and the subscriber refer to each other through the bus, so the pointer is declared
  // first; the subscriber reads it during a delivery, by which time it is assigned.
  std::unique_ptr<RefreshSerialiser> serialiser;
  serialiser = std::make_unique<RefreshSerialiser>(
      [&] {
        ++runs;
        bus->Publish(kEventPoolStatusChanged, PoolStatusChangedEvent{runs, "pool-a", "", "atRisk", "", {}});
      },
      log.Logger());
  std::vector<bool> nested;
  // The subscriber reacts like a callback that refreshes and republishes.
  bus->Observable(kEventPoolStatusChanged)->Register(vask::observer::subscriber::New([&](const std::any&) {
    nested.push_back(serialiser->Run());
    bus->Publish(kEventPoolUsageChanged, PoolUsageChangedEvent{});
  }));

  auto done = std::async(std::launch::async, [&] { return serialiser->Run(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "deadlocked";
  EXPECT_TRUE(done.get());
  EXPECT_EQ(runs, 1);
  // One delivery makes one nested request, and the false shows that it came on the thread that was
  // running the refresh.
  EXPECT_EQ(nested, (std::vector<bool>{false}));
  EXPECT_EQ(log.Count("refresh skipped: asked for during its own event delivery"), 1);

  // The serialiser is free again afterwards.
  EXPECT_TRUE(serialiser->Run());
  EXPECT_EQ(runs, 2);
}

TEST(RefreshSerialiser, AFailedRefreshReachesItsCallerAndFreesTheNext) {
  vask::logger::testing::LogCapture log;
  int runs = 0;
  RefreshSerialiser serialiser(
      [&] {
        if (++runs == 1) throw std::runtime_error("failed to get pool status");
      },
      log.Logger());
  EXPECT_THROW(serialiser.Run(), std::runtime_error);
  // On this same thread a running_ flag left set would make Run return false, so the true result
  // shows that the throw cleared it.
  EXPECT_TRUE(serialiser.Run());
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace sundrel::storage

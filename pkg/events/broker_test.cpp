/*
 * Runs the broker with int events, mostly on a single thread, so that how full a queue is at a
 * given Publish is known exactly. What was queued before a close is read back first; only then
 * does Recv throw the reason, which ReasonOf turns into text. Threads come in where a reader must
 * already be waiting, where a cancel must arrive during the wait, and where publishing races with
 * closing.
 */
#include "pkg/events/broker.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace sundrel::events {
namespace {

using namespace std::chrono_literals;

// Takes an event off the queue if one is left and then returns "event", so drain the subscription
// first. An open, empty one would keep it waiting.
std::string ReasonOf(Subscription<int>& sub) {
  try {
    sub.Recv(vask::ctx::Background());
    return "event";
  } catch (const vask::errors::Error& e) {
    return e.what();
  }
}

TEST(BrokerTest, PublishingWithoutSubscriptionsDoesNothing) {
  Broker<int> b;
  b.Publish(1);
  EXPECT_EQ(b.Len(), 0u);
}

TEST(BrokerTest, AReaderThatFallsBehindKeepsWhatItHadAndIsDropped) {
  Broker<int> b;
  auto slow = b.Subscribe(32);
  auto other = b.Subscribe(64);
  // Event 33 finds 32 of 32 places taken in the first queue, so that same Publish removes its
  // subscriber; the second holds 33 of 64.
  for (int i = 1; i <= 33; ++i) b.Publish(i);
  EXPECT_EQ(b.Len(), 1u);
  for (int i = 1; i <= 32; ++i) EXPECT_EQ(slow->Recv(vask::ctx::Background()), i);
  EXPECT_EQ(ReasonOf(*slow), "slow consumer");
  ASSERT_TRUE(slow->Close().has_value());
  EXPECT_STREQ(slow->Close()->what(), "slow consumer");
  for (int i = 1; i <= 33; ++i) EXPECT_EQ(other->Recv(vask::ctx::Background()), i);
}

TEST(BrokerTest, RoomForNothingTakesAnEventOnlyWhileItsReaderWaits) {
  Broker<int> b;
  auto sub = b.Subscribe(0);
  std::atomic<int> got{0};
  std::thread reader([&] { got = sub->Recv(vask::ctx::Background()); });
  while (sub->Events().Waiting() == 0) std::this_thread::sleep_for(1ms);
  // The reader is counted under the queue's mutex, which it gives up only by waiting, so this push
  // finds room for 0 + 1 events.
  b.Publish(7);
  reader.join();
  EXPECT_EQ(got.load(), 7);
  EXPECT_EQ(b.Len(), 1u);

  // Nobody waits now.
  b.Publish(8);
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(ReasonOf(*sub), "slow consumer");
}

TEST(BrokerTest, CloseTwiceAndCloseWithError) {
  Broker<int> b;
  auto a = b.Subscribe(4);
  EXPECT_FALSE(a->Close().has_value());
  EXPECT_FALSE(a->Close().has_value());
  EXPECT_EQ(ReasonOf(*a), "subscription closed");

  auto x = b.Subscribe(4);
  auto y = b.Subscribe(4);
  b.Publish(1);
  b.CloseWithError(vask::errors::Unavailable("shutting down"));
  EXPECT_EQ(b.Len(), 0u);
  for (auto* s : {x.get(), y.get()}) {
    EXPECT_EQ(s->Recv(vask::ctx::Background()), 1);
    EXPECT_EQ(ReasonOf(*s), "shutting down");
  }
  auto z = b.Subscribe(4);
  // Closed subscriptions do not give their numbers back: the three before took 1 to 3.
  EXPECT_EQ(z->ID(), 4u);
  b.Publish(2);
  EXPECT_EQ(z->Recv(vask::ctx::Background()), 2);
}

TEST(BrokerTest, AnEndedContextEndsTheWait) {
  Broker<int> b;
  auto sub = b.Subscribe(4);
  std::stop_source stop;
  stop.request_stop();
  try {
    sub->Recv(vask::ctx::Background().WithStopToken(stop.get_token()));
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kCanceled);
  }
  try {
    sub->Recv(vask::ctx::Background().WithTimeout(20ms));
    ADD_FAILURE();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
  // A cancel while waiting wakes the reader.
  std::stop_source later;
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  EXPECT_THROW(sub->Recv(vask::ctx::Background().WithStopToken(later.get_token())), vask::errors::Error);
  t.join();
  // A wait ended by its context leaves the subscription open, so it still receives.
  b.Publish(3);
  EXPECT_EQ(sub->Recv(vask::ctx::Background()), 3);
}

TEST(BrokerTest, ConcurrentPublishersAndClosersKeepTheInvariants) {
  Broker<int> b;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      while (!stop) b.Publish(1);
    });
  }
  // Nobody reads, so a publisher may drop a subscription before its Close does. Both hold the
  // broker's mutex, and the later one finds the number gone.
  for (int i = 0; i < 200; ++i) {
    auto s = b.Subscribe(8);
    s->Close();
  }
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_EQ(b.Len(), 0u);
}

}  // namespace
}  // namespace sundrel::events

/*
 * Checks the dropping broker from the subscriber's side: what happens to events when a queue is
 * full, when the broker or a subscription closes, when a context ends and when the capacity is
 * zero. Events carry a number, so that order and loss show in what Recv returns, and dropped
 * events are counted through the captured log.
 */
#include "orvane/pkg/event/broker.h"

#include <chrono>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"

namespace orvane::event {
namespace {

using namespace std::chrono_literals;

struct Changed {
  int n = 0;
};

// Falls back to the message when the error has no code, as with an expired context; "no error"
// marks a call that did not throw.
std::string CodeOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const vask::errors::Error& e) {
    return e.code().empty() ? std::string(e.what()) : e.code();
  }
  return "no error";
}

TEST(TypedBrokerTest, AFullQueueDropsTheEventForThatSubscriberOnly) {
  vask::logger::testing::LogCapture log;
  Broker<Changed> broker(log.Logger(), "groupAdd");
  // With room for one event, the second Publish finds this queue full, while the queue of four
  // takes both.
  auto slow = broker.Subscribe(1);
  auto other = broker.Subscribe(4);
  EXPECT_EQ(slow->ID(), 1);
  EXPECT_EQ(other->ID(), 2);
  broker.Publish({1});
  broker.Publish({2});
  EXPECT_TRUE(log.Contains("cannot publish event to subscription(1) of broker(groupAdd), len: 2"));
  // The deadline makes a missing event fail the test instead of blocking it.
  const auto ctx = vask::ctx::Background().WithTimeout(200ms);
  EXPECT_EQ(slow->Recv(ctx).n, 1);
  EXPECT_EQ(other->Recv(ctx).n, 1);
  EXPECT_EQ(other->Recv(ctx).n, 2);
  // The slow subscriber stays subscribed and gets what comes next.
  EXPECT_EQ(broker.Len(), 2u);
  broker.Publish({3});
  EXPECT_EQ(slow->Recv(ctx).n, 3);
}

TEST(TypedBrokerTest, ClosingWithAnErrorDeliversWhatWasQueuedThenTheError) {
  vask::logger::testing::LogCapture log;
  Broker<Changed> broker(log.Logger(), "groupDelete");
  auto sub = broker.Subscribe(4);
  broker.Publish({7});
  broker.CloseWithError(vask::errors::Error(vask::errors::Kind::kUnavailable, "box gone", "E_GONE"));
  // The broker forgets the subscription at once, but its holder can still drain the queue; the
  // closing error comes only after event 7.
  EXPECT_EQ(broker.Len(), 0u);
  EXPECT_EQ(sub->Recv(vask::ctx::Background()).n, 7);
  EXPECT_EQ(CodeOf([&] { sub->Recv(vask::ctx::Background()); }), "E_GONE");
  auto reason = sub->Close();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->code(), "E_GONE");
  // The broker takes new subscriptions.
  auto next = broker.Subscribe(1);
  // Numbering goes on after the close, so the ID 1 is not used again.
  EXPECT_EQ(next->ID(), 2);
  EXPECT_EQ(broker.Len(), 1u);
}

TEST(TypedBrokerTest, ClosedSubscriptionsAndEndedContexts) {
  vask::logger::testing::LogCapture log;
  Broker<Changed> broker(log.Logger(), "userDelete");
  auto sub = broker.Subscribe(1);
  // Closed by its own holder, a subscription has no reason to return, and Recv then throws the
  // general code.
  EXPECT_FALSE(sub->Close());
  EXPECT_EQ(broker.Len(), 0u);
  EXPECT_EQ(CodeOf([&] { sub->Recv(vask::ctx::Background()); }), kErrSubscriptionClosed);

  auto open = broker.Subscribe(1);
  // The deadline has already passed and the queue is empty, so Recv throws without waiting.
  EXPECT_EQ(CodeOf([&] { open->Recv(vask::ctx::Background().WithTimeout(-1ms)); }), "context deadline exceeded");
}

TEST(TypedBrokerTest, CapacityZeroTakesAnEventOnlyWhileTheSubscriberWaits) {
  vask::logger::testing::LogCapture log;
  Broker<Changed> broker(log.Logger(), "groupUpdate");
  auto sub = broker.Subscribe(0);
  broker.Publish({1});  // nobody waits: dropped
  std::jthread reader([&] { EXPECT_EQ(sub->Recv(vask::ctx::Background().WithTimeout(5s)).n, 2); });
  // Publish until the waiting reader took one.
  for (int i = 0; i < 500 && log.Count("cannot publish") < 2; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  broker.Publish({2});
  // Joined before the log is counted, so that the reader has finished: one warning in all means
  // that only event 1 was dropped.
  reader.join();
  EXPECT_EQ(log.Count("cannot publish event to subscription(1)"), 1);
}

}  // namespace
}  // namespace orvane::event

#include "orvane/pkg/event/broker.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::event {
namespace {

using namespace std::chrono_literals;

// A logger whose lines a test can read.
class Lines : public vask::logger::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

class BrokerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  Broker<int> broker_{"EventUserGroupAdd", vask::logger::Logger(vask::logger::Level::kInfo, lines_,
                                                                  std::make_shared<vask::logger::LogFormatter>())};
  vask::ctx::Context ctx_ = vask::ctx::Background().WithTimeout(5s);
};

TEST_F(BrokerTest, FullQueueDropsForThatSubscriberOnly) {
  auto slow = broker_.Subscribe(1);
  auto other = broker_.Subscribe(4);
  EXPECT_EQ(slow->ID(), 1);
  EXPECT_EQ(other->ID(), 2);
  EXPECT_EQ(broker_.Len(), 2u);
  broker_.Publish(1);
  broker_.Publish(2);
  EXPECT_EQ(slow->Recv(ctx_), 1);
  EXPECT_EQ(slow->Events().TryReceive(), std::nullopt);
  EXPECT_EQ(other->Recv(ctx_), 1);
  EXPECT_EQ(other->Recv(ctx_), 2);
  std::string log = lines_->Text();
  EXPECT_NE(log.find("[info] - broker(EventUserGroupAdd) publish event"), std::string::npos) << log;
  EXPECT_NE(log.find("[warning] - cannot publish event to subscription(1) of broker(EventUserGroupAdd), len: 2"),
            std::string::npos)
      << log;
}

TEST_F(BrokerTest, CloseWithErrorDrainsThenGivesTheError) {
  auto sub = broker_.Subscribe(4);
  broker_.Publish(7);
  broker_.Publish(8);
  broker_.CloseWithError(vask::errors::Unavailable("message box gone"));
  EXPECT_EQ(broker_.Len(), 0u);
  EXPECT_EQ(sub->Recv(ctx_), 7);
  EXPECT_EQ(sub->Recv(ctx_), 8);
  try {
    sub->Recv(ctx_);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "message box gone");
  }
  auto err = sub->Close();
  ASSERT_TRUE(err);
  EXPECT_STREQ(err->what(), "message box gone");
  // Still usable afterwards.
  auto again = broker_.Subscribe(1);
  EXPECT_EQ(again->ID(), 2);
  broker_.Publish(9);
  EXPECT_EQ(again->Recv(ctx_), 9);
}

TEST_F(BrokerTest, CloseGivesNoErrorAndRecvThenSaysClosed) {
  auto sub = broker_.Subscribe(1);
  EXPECT_FALSE(sub->Close());
  EXPECT_FALSE(sub->Close());
  EXPECT_EQ(broker_.Len(), 0u);
  try {
    sub->Recv(ctx_);
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.code(), kErrSubscriptionClosed);
  }
}

TEST_F(BrokerTest, EndedContextWins) {
  auto sub = broker_.Subscribe(1);
  std::stop_source stop;
  stop.request_stop();
  try {
    sub->Recv(vask::ctx::Background().WithStopToken(stop.get_token()));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "context canceled");
  }
  try {
    sub->Recv(vask::ctx::Background().WithTimeout(20ms));
    FAIL();
  } catch (const vask::errors::Error& e) {
    EXPECT_STREQ(e.what(), "context deadline exceeded");
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
}

TEST_F(BrokerTest, CapacityZeroTakesOnlyWhileSomeoneWaits) {
  auto sub = broker_.Subscribe(0);
  broker_.Publish(1);  // nobody waiting: dropped
  std::jthread receiver([&] { EXPECT_EQ(sub->Recv(ctx_), 2); });
  // Publish until the waiting receiver takes one.
  auto give_up = std::chrono::steady_clock::now() + 5s;
  while (sub->Events().Size() == 0 && std::chrono::steady_clock::now() < give_up) {
    broker_.Publish(2);
    std::this_thread::sleep_for(1ms);
  }
  receiver.join();
  EXPECT_EQ(sub->Events().TryReceive(), std::nullopt);
}

TEST_F(BrokerTest, ConcurrentPublishersAndReceiver) {
  auto sub = broker_.Subscribe(10000);
  {
    std::jthread a([&] { for (int i = 0; i < 1000; ++i) broker_.Publish(i); });
    std::jthread b([&] { for (int i = 0; i < 1000; ++i) broker_.Publish(i); });
  }
  int n = 0;
  while (sub->Events().TryReceive()) ++n;
  EXPECT_EQ(n, 2000);
}

}  // namespace
}  // namespace orvane::event

/*
 * Drives the stream through real clients and handlers, on a folder on disk and, in the last test,
 * with no stream at all, where messages wait in memory. The disk tests close and reopen the same
 * folder to tell acknowledged messages from those still owed to a handler. Handlers run apart from
 * the test body, so results pass through a locked list or atomics and are awaited by polling. The
 * checked error texts, error kinds and log lines are fixed here, so rewording one in the stream
 * fails a test.
 */
#include "pkg/zdstream/stream.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/eventually.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::zdstream {
namespace {

using google::protobuf::StringValue;
using sundrel::platform::testing::Eventually;
using vask::errors::Error;
using vask::errors::Kind;

// At most three deliveries with millisecond timings, so a test that uses them all up still ends
// quickly.
constexpr Redelivery kQuick{3, std::chrono::milliseconds(5), std::chrono::milliseconds(20)};

StringValue Msg(std::string text) {
  StringValue v;
  v.set_value(std::move(text));
  return v;
}

std::string Encoded(std::string text) { return Msg(std::move(text)).SerializeAsString(); }

// What a handler received, in order.
class Received {
 public:
  void Add(const std::string& v) {
    std::lock_guard lock(mu_);
    values_.push_back(v);
  }
  std::vector<std::string> Values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  std::size_t Size() const { return Values().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> values_;
};

class StreamTest : public ::testing::Test {
 protected:
  // The process id and test name keep tests that run at once out of each other's folders.
  // Leftovers are removed first, because old messages would be delivered again.
  StreamTest() {
    dir_ = std::filesystem::temp_directory_path() /
           ("zdstream-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  ~StreamTest() override { std::filesystem::remove_all(dir_); }

  // A folder that does not exist yet, parents included.
  std::shared_ptr<Stream> Open() { return Stream::Open((dir_ / "stream").string(), log_.Logger()); }

  // Handling continues when the returned client is dropped, as several tests do, so the
  // registration lives with the stream and not with the client.
  Client<StringValue> Register(Stream* stream, const std::string& name, Received& into) {
    return RegisterService<StringValue>(
        stream, log_.Logger(), name, [&into](const vask::ctx::Context&, const StringValue& m) { into.Add(m.value()); },
        kQuick);
  }

  std::filesystem::path dir_;
  vask::logger::testing::LogCapture log_;
};

TEST_F(StreamTest, MessagesNotYetHandledAreDeliveredAfterReopen) {
  {
    // The block destroys this stream before the folder is opened again. The subject is the prefix
    // "SUNDREL.DEFAULT." plus the name the consumer later registers with.
    auto stream = Open();
    // Published before any consumer exists.
    stream->Publish("SUNDREL.DEFAULT.RENAMER", Encoded("early"));
  }
  Received got;
  {
    auto stream = Open();
    std::atomic<bool> in_handler{false};
    // The first delivery is still in its handler when the stream closes.
    auto client = RegisterService<StringValue>(
        stream.get(), log_.Logger(), "RENAMER",
        [&](const vask::ctx::Context& ctx, const StringValue& m) {
          if (m.value() == "early") {
            in_handler = true;
            while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Leaving by an exception keeps the message unacknowledged, so it has to come back
            // after the reopen. The loop above ends only when closing the stream cancels the
            // context.
            throw vask::errors::Error(Kind::kCanceled, "stopping");
          }
          got.Add(m.value());
        },
        kQuick);
    client.Publish(vask::ctx::Background(), Msg("queued"));
    // Without this wait the stream could close before "early" reached the handler, and the
    // interrupted delivery would go untested.
    ASSERT_TRUE(Eventually([&] { return in_handler.load(); }));
  }
  EXPECT_TRUE(got.Values().empty());

  auto stream = Open();
  Register(stream.get(), "RENAMER", got);
  ASSERT_TRUE(Eventually([&] { return got.Size() == 2; }));
  EXPECT_EQ(got.Values(), (std::vector<std::string>{"early", "queued"}));
}

TEST_F(StreamTest, FailedHandlingIsRedeliveredUntilItSucceeds) {
  auto stream = Open();
  Received applied;
  std::atomic<int> calls{0};
  auto client = RegisterService<StringValue>(
      stream.get(), log_.Logger(), "REVOKER",
      [&](const vask::ctx::Context&, const StringValue& m) {
        // Only the first delivery fails; the second must carry the same message, which gives two
        // calls, one logged failure and one applied value.
        if (++calls == 1) throw vask::errors::Unavailable("db hiccup");
        applied.Add(m.value());
      },
      kQuick);
  client.Publish(vask::ctx::Background(), Msg("token-1"));
  ASSERT_TRUE(Eventually([&] { return applied.Size() == 1; }));
  EXPECT_EQ(applied.Values()[0], "token-1");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log_.Count("[ZDStream(REVOKER)] Handle incoming message failed: handle message failed: db hiccup"), 1);

  // Acknowledged once applied: nothing comes back after a reopen.
  stream.reset();
  stream = Open();
  Received again;
  Register(stream.get(), "REVOKER", again);
  // That nothing arrives can't be polled for, so this waits a fixed time, five times the longest
  // duration in kQuick.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(again.Values().empty());
}

TEST_F(StreamTest, HandlerFailuresAreRetriedABoundedNumberOfTimes) {
  auto stream = Open();
  Received after;
  std::atomic<int> calls{0};
  auto client = RegisterService<StringValue>(
      stream.get(), log_.Logger(), "FLAKY",
      [&](const vask::ctx::Context&, const StringValue& m) {
        if (m.value() == "poison") {
          ++calls;
          throw vask::errors::Internal("always fails");
        }
        after.Add(m.value());
      },
      kQuick);
  client.Publish(vask::ctx::Background(), Msg("poison"));
  // Expected only after "poison" has been given up, so once it is seen the counts below are final:
  // three calls, three logged failures and one drop.
  client.Publish(vask::ctx::Background(), Msg("next"));
  ASSERT_TRUE(Eventually([&] { return after.Size() == 1; }));
  EXPECT_EQ(calls, kQuick.max_deliveries);
  EXPECT_EQ(log_.Count("Handle incoming message failed: handle message failed: always fails"), kQuick.max_deliveries);
  EXPECT_EQ(log_.Count("[ZDStream(FLAKY)] message dropped after 3 deliveries"), 1);
}

TEST_F(StreamTest, UndecodableMessageIsLoggedAndAcknowledgedOnce) {
  auto stream = Open();
  Received got;
  Register(stream.get(), "DECODE", got);
  // Published on the stream itself, since the typed client serializes a StringValue and so can't
  // send bytes that fail to parse.
  stream->Publish("SUNDREL.DEFAULT.DECODE", std::string("\xff\xff\xff", 3));
  stream->Publish("SUNDREL.DEFAULT.DECODE", Encoded("good"));
  ASSERT_TRUE(Eventually([&] { return got.Size() == 1; }));
  EXPECT_EQ(got.Values()[0], "good");
  EXPECT_EQ(log_.Count("[ZDStream(DECODE)] Handle incoming message failed: unmarshal message failed"), 1);

  stream.reset();
  stream = Open();
  Received again;
  Register(stream.get(), "DECODE", again);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(again.Values().empty());
  // log_ belongs to the fixture and spans both openings, so a count of one shows the bad message
  // was neither retried nor delivered again.
  EXPECT_EQ(log_.Count("unmarshal message failed"), 1);
}

TEST_F(StreamTest, RegistrationAndPublishFailures) {
  auto stream = Open();
  Received got;
  auto client = Register(stream.get(), "ONCE", got);
  try {
    Register(stream.get(), "ONCE", got);
    FAIL() << "second consumer accepted";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "consumer already exists");
    EXPECT_EQ(e.kind(), Kind::kConflict);
  }
  stream.reset();
  try {
    client.Publish(vask::ctx::Background(), Msg("late"));
    FAIL() << "published on a closed stream";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "publish message failed: stream closed");
    EXPECT_EQ(e.kind(), Kind::kUnavailable);
  }
}

TEST(MemStreamTest, FullQueueFailsPublishAfterTheTimeoutInsteadOfGrowing) {
  vask::logger::testing::LogCapture log;
  std::atomic<bool> in_handler{false}, release{false};
  Received got;
  auto client = RegisterService<StringValue>(nullptr, log.Logger(), "MEM",
                                             [&](const vask::ctx::Context&, const StringValue& m) {
                                               in_handler = true;
                                               while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                               got.Add(m.value());
                                             });
  // One message in the handler, then the queue's 64 places.
  client.Publish(vask::ctx::Background(), Msg("0"));
  // The handler must have taken "0" out first, or it would still fill one of the queue's places
  // and the loop below would block on its last message.
  ASSERT_TRUE(Eventually([&] { return in_handler.load(); }));
  for (std::size_t i = 1; i <= kMemStreamCapacity; ++i) client.Publish(vask::ctx::Background(), Msg(std::to_string(i)));

  auto start = std::chrono::steady_clock::now();
  try {
    client.Publish(vask::ctx::Background(), Msg("overflow"));
    FAIL() << "publish on a full queue succeeded";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "publish mem stream timeout");
    EXPECT_EQ(e.kind(), Kind::kTimeout);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, kMemPublishTimeout);

  release = true;
  // 65 messages in all, ending with "64": the one that timed out was not queued late.
  ASSERT_TRUE(Eventually([&] { return got.Size() == kMemStreamCapacity + 1; }));
  EXPECT_EQ(got.Values().front(), "0");
  EXPECT_EQ(got.Values().back(), std::to_string(kMemStreamCapacity));
}

}  // namespace
}  // namespace sundrel::zdstream

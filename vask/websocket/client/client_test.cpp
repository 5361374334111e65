#include "vask/websocket/client/client.h"

#include <atomic>
#include <future>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"
#include "vask/websocket/conn/testing.h"

namespace vask::websocket::client {
namespace {

using namespace std::chrono_literals;
using conn::testing::Listener;
using vask::logger::testing::LogCapture;
using conn::testing::WaitFor;

struct Recorder : MessageHandler {
  std::mutex mu;
  std::vector<std::pair<int, std::string>> messages;
  void Handle(int type, std::string_view data) override {
    std::lock_guard lock(mu);
    messages.emplace_back(type, std::string(data));
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

// A client with short intervals, its Connect running on a task of its own.
struct Running {
  LogCapture logs;
  std::shared_ptr<Recorder> handler = std::make_shared<Recorder>();
  std::unique_ptr<Client> client;
  std::thread loop;

  Running(std::string url, std::chrono::milliseconds ping = 1h, std::chrono::milliseconds pong_wait = 1h,
          std::vector<Option> extra = {}) {
    extra.push_back(WithIntervals(30ms, ping, pong_wait));
    client = New(std::move(url), handler, logs.Logger(), extra);
    loop = std::thread([this] { client->Connect(); });
  }
  ~Running() { Stop(); }
  void Stop() {
    if (!loop.joinable()) return;
    client->Disconnect();
    loop.join();
  }
};

std::string ErrorCode(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e.code().empty() ? std::string("<") + e.what() + ">" : e.code();
  }
  return "";
}

TEST(ClientTest, MessagesBothWaysThenACleanDisconnect) {
  Listener listener;
  std::atomic<int> dials{0};
  Running r(listener.Url("/ipc"), 1h, 1h,
            {WithCustomDialer([&](std::string_view url, const conn::DialOptions& o) {
              ++dials;
              return conn::Dial(url, o);
            })});
  auto server = listener.Next();
  ASSERT_NE(server, nullptr);

  server->WriteMessage(conn::MessageType::kBinary, "from server");
  server->WriteMessage(conn::MessageType::kText, "text too");
  ASSERT_TRUE(WaitFor([&] { return r.handler->Size() == 2; }));
  EXPECT_EQ(r.handler->messages[0], (std::pair<int, std::string>{2, "from server"}));
  EXPECT_EQ(r.handler->messages[1], (std::pair<int, std::string>{1, "text too"}));

  r.client->Send("from client");
  auto m = server->ReadMessage();
  EXPECT_EQ(m.type, conn::MessageType::kBinary);
  EXPECT_EQ(m.data, "from client");

  // The server reads, so it answers the close frame.
  std::string closed;
  std::thread server_reader([&] {
    try {
      server->ReadMessage();
    } catch (const errors::Error& e) {
      closed = e.what();
    }
  });
  auto start = std::chrono::steady_clock::now();
  r.Stop();
  server_reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(closed, "websocket: close 1000 ");
  EXPECT_EQ(r.logs.Count("forcefully close"), 0);
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(r.logs.Count("info: websocket client is connected to: " + listener.Url("/ipc")), 1);
  EXPECT_EQ(r.logs.Count("info: websocket client is disconnecting from"), 1);
  EXPECT_EQ(r.logs.Count("info: websocket connection terminated"), 1);
  // The read that our own close ended is no error.
  EXPECT_EQ(r.logs.Count("error: "), 0) << ::testing::PrintToString(r.logs.Lines());
  EXPECT_EQ(ErrorCode([&] { r.client->Send("late"); }), kErrNoConnection);
}

TEST(ClientTest, DroppedConnectionIsDialledAgain) {
  Listener listener;
  Running r(listener.Url());
  auto first = listener.Next();
  ASSERT_NE(first, nullptr);
  first->Close();

  auto second = listener.Next();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(r.logs.Count("info: retry websocket connect after 30ms"), 1);
  EXPECT_EQ(r.logs.Count("info: force reconnect websocket to: "), 1);
  // A read ended by the peer stays an error.
  EXPECT_EQ(r.logs.Count("error: failed to read message from ws client, err: "), 1);

  // Writes reach the new connection once it is current.
  ASSERT_TRUE(WaitFor([&] { return r.logs.Count("websocket client is connected to") == 2; }));
  r.client->Send("again");
  EXPECT_EQ(second->ReadMessage().data, "again");
}

TEST(ClientTest, ServerThatStopsAnsweringPongsIsDialledAgain) {
  Listener listener;
  Running r(listener.Url(), 10ms, 80ms);
  auto server = listener.Next();
  ASSERT_NE(server, nullptr);
  // The server answers pings while it reads, and stops reading (without
  // closing) once told to.
  std::thread reader([&] {
    while (server->ReadMessage().data != "stop") {
    }
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(listener.Attempts(), 1);  // pongs keep moving the deadline
  r.client->Send("stop");
  reader.join();

  auto second = listener.Next(2s);
  ASSERT_NE(second, nullptr);
  // The reader logs its timeout on its own thread, which may come after the
  // new dial. The timeout also cancels the pinger's write under way, and
  // when that failure forces the reconnect first, the reader logs the same
  // timeout as ended by our own close.
  EXPECT_TRUE(WaitFor([&] { return r.logs.Count("websocket read: i/o timeout") == 1; }))
      << ::testing::PrintToString(r.logs.Lines());
}

TEST(ClientTest, ServerThatNeverAnswersAPingKeepsTheConnection) {
  Listener listener;
  Running r(listener.Url(), 10ms, 30ms);
  auto server = listener.Next();  // never reads, so never answers
  ASSERT_NE(server, nullptr);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(listener.Attempts(), 1);
  EXPECT_EQ(r.logs.Count("websocket ping failed"), 0);
  server->Close();
  // The transport's loss is noticed by the reader (or a ping).
  ASSERT_NE(listener.Next(), nullptr);
}

TEST(ClientTest, DisconnectFromAServerThatIgnoresTheCloseFrameClosesForcefully) {
  Listener listener;
  LogCapture logs;
  ClientOpts opts;
  opts.control_write_timeout = 50ms;
  Client client(listener.Url(), nullptr, logs.Logger(), opts);
  std::thread loop([&] { client.Connect(); });
  auto server = listener.Next();  // never reads, so never answers the close frame
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(WaitFor([&] { return logs.Count("websocket client is connected to") == 1; }));
  auto start = std::chrono::steady_clock::now();
  client.Disconnect();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(logs.Count("info: forcefully close websocket connection"), 1);
  EXPECT_EQ(logs.Count("info: websocket connection terminated"), 1);
  EXPECT_EQ(logs.Count("error: "), 0) << ::testing::PrintToString(logs.Lines());
}

TEST(ClientTest, ServerDownAtStartIsRetriedUntilItComesUp) {
  Listener listener;
  listener.SetRefuse(true);
  Running r(listener.Url());
  ASSERT_TRUE(WaitFor([&] { return listener.Attempts() >= 3; }));
  EXPECT_GE(r.logs.Count("error: websocket failed to connect: "), 2);
  EXPECT_EQ(ErrorCode([&] { r.client->Send("x"); }), kErrNoConnection);

  listener.SetRefuse(false);
  auto server = listener.Next();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(WaitFor([&] { return r.logs.Count("websocket client is connected to") == 1; }));
  r.client->Send("up");
  EXPECT_EQ(server->ReadMessage().data, "up");
}

TEST(ClientTest, DisconnectWhileWaitingToRedialReturnsAtOnce) {
  Listener listener;
  listener.SetRefuse(true);
  LogCapture logs;
  auto client = New(listener.Url(), nullptr, logs.Logger(), {WithIntervals(10s, 1h, 1h)});
  std::atomic<bool> returned{false};
  std::thread loop([&] {
    client->Connect();
    returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return logs.Count("retry websocket connect after 10s") == 1; }));
  client->Disconnect();
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }, 1s));
  loop.join();
  EXPECT_EQ(logs.Count("info: websocket connection terminated"), 1);
  EXPECT_EQ(logs.Count("info: websocket client is disconnected from"), 1);
  EXPECT_EQ(ErrorCode([&] { client->Send("x"); }), kErrNoConnection);

  // A stopped client cannot be started again.
  client->Connect();
  EXPECT_EQ(logs.Count("info: websocket connection terminated"), 2);
}

TEST(ClientTest, SecondConnectFailsWithAlreadyStarted) {
  Listener listener;
  Running r(listener.Url());
  ASSERT_NE(listener.Next(), nullptr);
  r.client->Connect();
  EXPECT_EQ(r.logs.Count("error: failed to connect to websocket server: already started"), 1);
}

TEST(ClientTest, SendBeforeAnyConnectionFails) {
  auto client = New("ws://127.0.0.1:1/", nullptr, vask::logger::Logger());
  EXPECT_EQ(ErrorCode([&] { client->Send("x"); }), kErrNoConnection);
}

}  // namespace
}  // namespace vask::websocket::client

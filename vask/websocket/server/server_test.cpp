#include "vask/websocket/server/server.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "vask/logger/testing/log_capture.h"
#include "vask/websocket/conn/testing.h"

namespace vask::websocket::server {
namespace {

using namespace std::chrono_literals;
using conn::testing::Listener;
using vask::logger::testing::LogCapture;
using conn::testing::WaitFor;

struct Received {
  std::mutex mu;
  std::vector<std::tuple<std::string, int, std::string>> messages;
  std::size_t Size() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};

// A server whose connections arrive through a loopback listener, each
// registered under the key of `next_key`.
struct Fixture {
  LogCapture logs;
  std::unique_ptr<Server> server;
  Received received;
  std::mutex key_mu;
  std::string next_key = "c1";
  std::unique_ptr<Listener> listener;

  explicit Fixture(Options options = {}, bool with_handler = true) {
    server = std::make_unique<Server>(logs.Logger(), options);
    if (with_handler) {
      server->SetMessageHandleFunc([this](const std::string& key, int type, std::string_view data) {
        std::lock_guard lock(received.mu);
        received.messages.emplace_back(key, type, std::string(data));
      });
    }
    listener = std::make_unique<Listener>([this](std::unique_ptr<conn::Conn> c) {
      std::string key;
      {
        std::lock_guard lock(key_mu);
        key = next_key;
      }
      server->Register(key, std::move(c));
    });
  }

  // A client connection registered under `key`.
  std::unique_ptr<conn::Conn> Connect(const std::string& key) {
    {
      std::lock_guard lock(key_mu);
      next_key = key;
    }
    const auto before = logs.Count("register websocket client: " + key);
    auto c = conn::Dial(listener->Url());
    EXPECT_TRUE(WaitFor([&] { return logs.Count("register websocket client: " + key) > before; }));
    return c;
  }

  bool Has(const std::string& key) {
    auto keys = server->Clients();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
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

TEST(ServerTest, MessagesBothWaysByKey) {
  Fixture f;
  auto a = f.Connect("a");
  auto b = f.Connect("b");
  auto keys = f.server->Clients();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  a->WriteMessage(conn::MessageType::kText, "hi");
  b->WriteMessage(conn::MessageType::kBinary, "yo");
  ASSERT_TRUE(WaitFor([&] { return f.received.Size() == 2; }));
  std::sort(f.received.messages.begin(), f.received.messages.end());
  EXPECT_EQ(f.received.messages[0], std::make_tuple(std::string("a"), 1, std::string("hi")));
  EXPECT_EQ(f.received.messages[1], std::make_tuple(std::string("b"), 2, std::string("yo")));
  EXPECT_EQ(f.logs.Count("trace: client: a, incoming message: 2 bytes"), 1);

  f.server->Send("b", "to b");
  auto m = b->ReadMessage();
  EXPECT_EQ(m.type, conn::MessageType::kBinary);
  EXPECT_EQ(m.data, "to b");
}

TEST(ServerTest, SendToUnknownKeyFails) {
  Fixture f;
  try {
    f.server->Send("nobody", "x");
    ADD_FAILURE() << "send succeeded";
  } catch (const errors::Error& e) {
    EXPECT_EQ(e.code(), kErrClientNotFound);
    EXPECT_EQ(e.kind(), errors::Kind::kNotFound);
    EXPECT_STREQ(e.what(), "client is not found");
  }
}

TEST(ServerTest, DroppedConnectionIsRemoved) {
  Fixture f;
  auto a = f.Connect("a");
  a->Close();
  ASSERT_TRUE(WaitFor([&] { return !f.Has("a"); }));
  EXPECT_EQ(f.logs.Count("error: failed to read message from ws client a: "), 1);
  EXPECT_EQ(f.logs.Count("info: unregister websocket client: a"), 1);
  EXPECT_EQ(ErrorCode([&] { f.server->Send("a", "x"); }), kErrClientNotFound);
}

TEST(ServerTest, ClientThatStopsAnsweringPongsIsRemoved) {
  Options o;
  // The wait is long against the ping interval, so that a loaded machine
  // delaying the reader does not end the connection before it is told to
  // stop.
  o.ping_interval = 10ms;
  o.pong_wait = 500ms;
  Fixture f(o);
  auto a = f.Connect("a");
  // The client answers pings while it reads, and stops reading (without
  // closing) once told to.
  std::thread reader([&] {
    while (a->ReadMessage().data != "stop") {
    }
  });
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(f.Has("a"));  // pongs keep moving the deadline past the first wait
  f.server->Send("a", "stop");
  reader.join();
  ASSERT_TRUE(WaitFor([&] { return !f.Has("a"); }, 5s));
  // The reader logs its failure as it ends, which may come just after the
  // removal. The timeout also cancels a ping being written, and when that
  // failure closes the client first, the reader logs the same timeout as
  // ended by our own close.
  EXPECT_TRUE(WaitFor([&] { return f.logs.Count("websocket read: i/o timeout") == 1; }, 5s))
      << [&] {
           std::string all;
           for (const auto& line : f.logs.Lines()) all += line + "\n";
           return all;
         }();
}

TEST(ServerTest, ClientThatNeverAnswersAPingKeepsNoDeadline) {
  Options o;
  o.ping_interval = 10ms;
  o.pong_wait = 30ms;
  Fixture f(o);
  auto a = f.Connect("a");  // never reads, so never answers
  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(f.Has("a"));
  EXPECT_EQ(f.logs.Count("failed to ping"), 0);
}

TEST(ServerTest, ReRegisteredKeyStaysWithTheNewerClient) {
  Fixture f;
  auto old_conn = f.Connect("k");
  auto new_conn = f.Connect("k");
  EXPECT_EQ(f.server->Clients(), std::vector<std::string>{"k"});

  // The earlier connection is still served...
  old_conn->WriteMessage(conn::MessageType::kText, "old");
  ASSERT_TRUE(WaitFor([&] { return f.received.Size() == 1; }));
  // ...and its failure leaves the newer client's entry alone.
  old_conn->Close();
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("failed to read message from ws client k") == 1; }));
  EXPECT_TRUE(f.Has("k"));
  f.server->Send("k", "to new");
  EXPECT_EQ(new_conn->ReadMessage().data, "to new");
}

TEST(ServerTest, UnregisterOnlyRemovesTheKey) {
  Fixture f;
  auto a = f.Connect("a");
  f.server->Unregister("a");
  f.server->Unregister("absent");
  EXPECT_FALSE(f.Has("a"));
  EXPECT_EQ(ErrorCode([&] { f.server->Send("a", "x"); }), kErrClientNotFound);
  a->WriteMessage(conn::MessageType::kText, "still served");
  ASSERT_TRUE(WaitFor([&] { return f.received.Size() == 1; }));
  EXPECT_EQ(std::get<2>(f.received.messages[0]), "still served");
}

TEST(ServerTest, MessagesWithoutAHandlerAreDropped) {
  Fixture f({}, /*with_handler=*/false);
  auto a = f.Connect("a");
  a->WriteMessage(conn::MessageType::kText, "x");
  a->WriteMessage(conn::MessageType::kText, "y");
  ASSERT_TRUE(WaitFor([&] { return f.logs.Count("warning: MessageHandler is not implemented") == 2; }));
  EXPECT_TRUE(f.Has("a"));
}

TEST(ServerTest, OneClientsMessagesArriveInOrder) {
  Fixture f;
  auto a = f.Connect("a");
  for (int i = 0; i < 100; ++i) a->WriteMessage(conn::MessageType::kBinary, std::to_string(i));
  ASSERT_TRUE(WaitFor([&] { return f.received.Size() == 100; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(std::get<2>(f.received.messages[i]), std::to_string(i));
}

TEST(ServerTest, DestroyingTheServerClosesItsConnections) {
  Fixture f;
  auto a = f.Connect("a");
  auto read = std::async(std::launch::async, [&] {
    try {
      a->ReadMessage();
    } catch (const errors::Error&) {
      return true;
    }
    return false;
  });
  f.listener.reset();
  f.server.reset();
  ASSERT_EQ(read.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(read.get());
  // The reads that our own stop ended are no errors.
  EXPECT_EQ(f.logs.Count("error: "), 0) << ::testing::PrintToString(f.logs.Lines());
}

}  // namespace
}  // namespace vask::websocket::server

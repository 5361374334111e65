/*
 * Exercises connections over real loopback sockets, mostly through Pair, which holds both ends of
 * one connection. Because reads block, and a close frame is finished only when the peer answers
 * it, many tests run one end in std::async and drive the other from the test thread. KindOfCall
 * turns a thrown error into a comparable kind. Timing checks bound the wait from above, so a hang
 * shows up as a failed expectation where the wait has a limit.
 */
#include "vask/websocket/conn/conn.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "vask/errors/error.h"
#include "vask/threads/io_thread.h"
#include "vask/websocket/conn/beast_accept.h"
#include "vask/websocket/conn/testing.h"

namespace vask::websocket::conn {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using errors::Kind;

// Members are destroyed in reverse order, so both connections go before the listener that produced
// the server end.
struct Pair {
  testing::Listener listener;
  std::unique_ptr<Conn> client;
  std::unique_ptr<Conn> server;

  Pair() {
    // Dial returns only after the handshake is done, so the listener has already been reached when
    // its next connection is asked for.
    client = Dial(listener.Url("/ipc"));
    server = listener.Next();
  }
};

// Returns kUnknown when the call does not throw, so comparing against kUnknown tests for "any
// failure". Exceptions other than errors::Error pass through to the caller.
Kind KindOfCall(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const errors::Error& e) {
    return e.kind();
  }
  return Kind::kUnknown;
}

TEST(ConnTest, MessagesBothWaysKeepTheirType) {
  Pair p;
  ASSERT_NE(p.server, nullptr);
  p.client->WriteMessage(MessageType::kText, "hello");
  // The length is explicit because the payload starts with a NUL byte; built from the bare
  // literal, the string would be empty.
  p.client->WriteMessage(MessageType::kBinary, std::string("\0\x01\xff", 3));
  auto m1 = p.server->ReadMessage();
  auto m2 = p.server->ReadMessage();
  EXPECT_EQ(m1.type, MessageType::kText);
  EXPECT_EQ(m1.data, "hello");
  EXPECT_EQ(m2.type, MessageType::kBinary);
  EXPECT_EQ(m2.data, std::string("\0\x01\xff", 3));

  p.server->WriteMessage(MessageType::kBinary, "reply");
  auto m3 = p.client->ReadMessage();
  EXPECT_EQ(m3.data, "reply");
  EXPECT_EQ(p.client->RemoteAddress(), "127.0.0.1:" + std::to_string(p.listener.Port()));
  EXPECT_TRUE(p.server->RemoteAddress().starts_with("127.0.0.1:"));
}

TEST(ConnTest, PingIsAnsweredWhileThePeerReadsAndPongReachesTheReader) {
  Pair p;
  // The server answers a ping only while it is reading, so this read has to be running before the
  // pong can come back.
  auto server_read = std::async(std::launch::async, [&] { return p.server->ReadMessage(); });

  std::promise<std::pair<std::string, std::thread::id>> pong;
  // Installed before the client starts reading, as the handler is called from within that read.
  // The promise can be set once, which matches the single ping sent below.
  p.client->SetPongHandler([&](std::string_view data) {
    pong.set_value({std::string(data), std::this_thread::get_id()});
  });
  auto client_read = std::async(std::launch::async, [&] {
    auto id = std::this_thread::get_id();
    auto m = p.client->ReadMessage();
    return std::make_pair(m.data, id);
  });
  // Written from the test thread while the client's read is running on another, the one overlap a
  // connection allows.
  p.client->WriteControl(MessageType::kPing, "abc", Conn::Clock::now() + 1s);
  auto got = pong.get_future();
  ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
  auto [payload, pong_thread] = got.get();
  EXPECT_EQ(payload, "abc");

  // A pong does not end ReadMessage; this data message does, and so lets the reader hand over its
  // thread id.
  p.server->WriteMessage(MessageType::kText, "done");
  auto [data, reader_thread] = client_read.get();
  EXPECT_EQ(data, "done");
  EXPECT_EQ(pong_thread, reader_thread);

  // Ends the server's read, which has been waiting since before the ping.
  p.client->WriteMessage(MessageType::kText, "bye");
  EXPECT_EQ(server_read.get().data, "bye");
}

TEST(ConnTest, ReadDeadlineFailsTheReadAndTheConnectionStaysBroken) {
  Pair p;
  p.server->SetReadDeadline(Conn::Clock::now() + 50ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KindOfCall([&] { p.server->ReadMessage(); }), Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Nothing has moved the deadline, so the second read must again report a timeout rather than a
  // different kind of failure.
  EXPECT_EQ(KindOfCall([&] { p.server->ReadMessage(); }), Kind::kTimeout);
  // Accepts any kind of error: the point is that writing fails too once a read has timed out.
  EXPECT_NE(KindOfCall([&] { p.server->WriteMessage(MessageType::kText, "x"); }), Kind::kUnknown);
}

TEST(ConnTest, MovingTheDeadlineDuringAReadKeepsItWaiting) {
  Pair p;
  p.server->SetReadDeadline(Conn::Clock::now() + 30ms);
  auto read = std::async(std::launch::async, [&] { return p.server->ReadMessage(); });
  // Replaces the 30 ms deadline. The message is sent after about 80 ms, past the old limit and
  // well inside the new one, so a leftover of the first deadline would make the read fail.
  p.server->SetReadDeadline(Conn::Clock::now() + 2s);
  std::this_thread::sleep_for(80ms);
  p.client->WriteMessage(MessageType::kText, "late");
  EXPECT_EQ(read.get().data, "late");
  p.server->SetReadDeadline({});
}

TEST(ConnTest, CloseUnblocksAReaderPromptly) {
  Pair p;
  auto read = std::async(std::launch::async, [&] { return KindOfCall([&] { p.client->ReadMessage(); }); });
  // Gives the reader time to block, so that Close meets a read in progress.
  std::this_thread::sleep_for(20ms);
  p.client->Close();
  ASSERT_EQ(read.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(read.get(), Kind::kUnavailable);
  EXPECT_EQ(KindOfCall([&] { p.client->WriteMessage(MessageType::kText, "x"); }), Kind::kUnavailable);
  // The peer sees the transport go away.
  EXPECT_EQ(KindOfCall([&] { p.server->ReadMessage(); }), Kind::kUnavailable);
}

TEST(ConnTest, CloseFrameEndsThePeersReadWithTheStatus) {
  Pair p;
  auto read = std::async(std::launch::async, [&]() -> std::string {
    try {
      p.server->ReadMessage();
    } catch (const errors::Error& e) {
      return e.what();
    }
    return "";
  });
  // Returns once the server has answered with its own close frame, which it does from the read
  // started above. Without that read this call would run into its deadline.
  p.client->WriteControl(MessageType::kClose, FormatCloseMessage(kCloseNormalClosure), Conn::Clock::now() + 2s);
  // The trailing space belongs to the text: the reason is empty but the separator before it is
  // still written.
  EXPECT_EQ(read.get(), "websocket: close 1000 ");
}

// The peer's close code is a field of the read's failure, for a blocking
// and for an asynchronous read; a close frame without one reads as 1005.
TEST(ConnTest, ThePeersCloseCodeIsReportedAsAField) {
  struct Case {
    std::string payload;
    std::uint16_t code;
    std::string reason;
  };
  // The second payload is empty, so the frame carries no code at all: Code() gives 1005 although
  // the text says 0.
  for (const Case& c : {Case{FormatCloseMessage(4001, "bye"), 4001, "bye"}, Case{"", kCloseNoStatus, ""}}) {
    SCOPED_TRACE(c.code);
    {
      Pair p;
      // The read answers the close frame, which the writer waits for.
      auto read = std::async(std::launch::async, [&]() -> std::pair<int, std::string> {
        try {
          p.server->ReadMessage();
        } catch (const CloseError& e) {
          // Real codes are unsigned 16-bit values, so the -1 of the other outcomes can never match
          // one.
          return {e.Code(), e.Reason()};
        } catch (const std::exception& e) {
          return {-1, e.what()};
        }
        return {-1, "read went on after the close"};
      });
      p.client->WriteControl(MessageType::kClose, c.payload, Conn::Clock::now() + 2s);
      EXPECT_EQ(read.get(), std::make_pair(static_cast<int>(c.code), c.reason));
      // A later read fails the same way.
      EXPECT_THROW(p.server->ReadMessage(), CloseError);
    }
    {
      Pair p;
      std::promise<std::pair<int, std::string>> ended;
      p.server->ReadAsync([](Message) {}, [&](const errors::Error& e) {
        // The handler receives the base class by reference; the cast recovers the close code and
        // gives null if reading ended for another reason.
        const auto* close = dynamic_cast<const CloseError*>(&e);
        ended.set_value({close ? close->Code() : -1, e.what()});
      });
      p.client->WriteControl(MessageType::kClose, c.payload, Conn::Clock::now() + 2s);
      auto got = ended.get_future();
      ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
      auto [code, text] = got.get();
      EXPECT_EQ(code, c.code);
      // Searching at position 0 only makes this a prefix test. The number is left out because the
      // text has 0 where the field has 1005.
      EXPECT_EQ(text.rfind("websocket: close ", 0), 0u) << text;
    }
  }
}

TEST(ConnTest, AsynchronousReadsAndWritesKeepTheirOrder) {
  Pair p;
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<std::string> ended;
  bool on_shared_thread = true;
  p.server->ReadAsync(
      [&](Message m) {
        std::lock_guard lock(mu);
        seen.push_back(m.data);
        // Once false it stays false, so a single call on a wrong thread is enough to fail the
        // check. Guarded by mu, like seen.
        on_shared_thread = on_shared_thread && vask::threads::OnIoThread();
        // Answered from the I/O thread, without waiting.
        p.server->WriteAsync(MessageType::kText, "echo " + m.data);
      },
      [&](const errors::Error& e) { ended.set_value(e.what()); });
  // The client uses the blocking calls while the server uses the asynchronous ones; the two styles
  // may not be mixed on one end, but the ends are independent.
  for (const char* m : {"one", "two", "three"}) p.client->WriteMessage(MessageType::kText, m);
  for (const char* m : {"echo one", "echo two", "echo three"}) EXPECT_EQ(p.client->ReadMessage().data, m);
  {
    // Each message is recorded before its echo is queued, so after the third echo has been read
    // all three entries are present.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
#ifndef NDEBUG
    // The shared threads are marked: a handler there must not block.
    EXPECT_TRUE(on_shared_thread);
#endif
  }
  // Once the connection is closed, queued writes fail and reading ends.
  p.server->Close();
  std::promise<std::string> failed;
  // A write after Close does not throw here; the failure reaches the handler as a non-null error.
  p.server->WriteAsync(MessageType::kBinary, "late", [&](const errors::Error* e) {
    failed.set_value(e ? e->what() : "");
  });
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "websocket: use of closed network connection");
  // Close also ends the read started at the top. Its wording is not fixed, so only a non-empty
  // text is required.
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(end.get().empty());
}

TEST(ConnTest, CloseFrameToAPeerThatNeverAnswersMissesItsDeadline) {
  Pair p;  // the server never reads, so it never answers the close frame
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KindOfCall([&] {
              p.client->WriteControl(MessageType::kClose, FormatCloseMessage(1000), Conn::Clock::now() + 100ms);
            }),
            Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Destroying the connection must not wait for the peer a second time: the one-second limit,
  // counted from the start, covers the missed deadline and the destructor together.
  p.client.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(ConnTest, OversizedMessageIsRefused) {
  Pair p;
  auto read = std::async(std::launch::async, [&] { return KindOfCall([&] { p.server->ReadMessage(); }); });
  // The writer's side reads too, so it answers the refusal's close frame.
  auto peer = std::async(std::launch::async, [&] { return KindOfCall([&] { p.client->ReadMessage(); }); });
  // One byte over the limit: 67108864 + 1.
  std::string big(kMaxMessageSize + 1, 'x');
  try {
    p.client->WriteMessage(MessageType::kBinary, big);
  } catch (const errors::Error&) {
    // The peer may drop the connection before the whole message is out.
  }
  EXPECT_EQ(read.get(), Kind::kInvalid);
  // Holds whether the close frame arrives or the transport just drops, since CloseError is of kind
  // unavailable as well.
  EXPECT_EQ(peer.get(), Kind::kUnavailable);
}

TEST(ConnTest, BadControlFramesAreRefusedLocally) {
  Pair p;
  auto deadline = Conn::Clock::now() + 1s;
  // A control frame carries at most 125 bytes, so 126 is the smallest payload to be refused.
  EXPECT_EQ(KindOfCall([&] { p.client->WriteControl(MessageType::kPing, std::string(126, 'x'), deadline); }),
            Kind::kInvalid);
  EXPECT_EQ(KindOfCall([&] { p.client->WriteControl(MessageType::kText, "x", deadline); }), Kind::kInvalid);
  EXPECT_EQ(KindOfCall([&] { p.client->WriteMessage(MessageType::kPing, "x"); }), Kind::kInvalid);
  // The refused calls must not have put anything on the wire or broken the connection, so an
  // ordinary message still gets through.
  p.client->WriteMessage(MessageType::kText, "still fine");
  EXPECT_EQ(p.server->ReadMessage().data, "still fine");
}

TEST(ConnTest, DialFailures) {
  testing::Listener refusing;
  refusing.SetRefuse(true);
  testing::Listener stopped;
  // Taken while the listener is still running; stopping it leaves an address on which nothing
  // listens.
  std::string stopped_url = stopped.Url();
  stopped.Stop();

  struct Case {
    std::string name;
    std::string url;
    Kind kind;
    std::string text;
  };
  // The text is looked for anywhere in the message, so each entry names just the part that tells
  // its failure from the others.
  const std::vector<Case> cases = {
      {"malformed", "ws://bad host/", Kind::kInvalid, "malformed url"},
      {"other scheme", "http://127.0.0.1:1/", Kind::kUnsupported, "scheme http is not supported"},
      {"refused handshake", refusing.Url(), Kind::kUnavailable, "bad handshake (status 403)"},
      {"nothing listening", stopped_url, Kind::kUnavailable, "websocket dial"},
      // A plain listener cannot complete a TLS handshake.
      {"tls to a plain server", "wss" + refusing.Url().substr(2), Kind::kUnavailable, "websocket dial wss://"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Dial(c.url);
      ADD_FAILURE() << "dial succeeded";
    } catch (const errors::Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

// A TCP listener that accepts but never answers, so a handshake hangs.
struct SilentListener {
  asio::io_context ioc;
  // Port 0 lets the system pick a free one. Nothing ever calls accept: the system completes the
  // TCP connection from the listen queue, so a dial connects and then waits for an upgrade answer
  // that never comes.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/"; }
};

TEST(ConnTest, DialTimesOutAndCanBeStopped) {
  SilentListener silent;
  DialOptions timed;
  timed.timeout = 100ms;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KindOfCall([&] { Dial(silent.Url(), timed); }), Kind::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  std::stop_source stop;
  DialOptions stoppable;
  stoppable.stop = stop.get_token();
  auto dial = std::async(std::launch::async, [&] { return KindOfCall([&] { Dial(silent.Url(), stoppable); }); });
  // Lets the dial get as far as waiting for the handshake, so the stop hits it in progress.
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  // The dial keeps its default timeout of 10 seconds, so finishing within 2 shows that the stop
  // ended it.
  ASSERT_EQ(dial.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(dial.get(), Kind::kCanceled);
}

TEST(ConnTest, HandshakeHeadersTravelBothWays) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::string seen_header;
  std::string seen_target;
  std::unique_ptr<Conn> server;
  // Needs its own thread: Dial blocks until the 101 answer, which is sent by AcceptUpgrade in
  // here.
  std::thread accept([&] {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(socket, buffer, req);
    seen_header = std::string(req["X-Device"]);
    seen_target = std::string(req.target());
    server = AcceptUpgrade(std::move(socket), req, {{"X-Answer", "42"}});
  });
  DialOptions options;
  options.headers = {{"X-Device", "console-1"}};
  auto client = Dial("ws://127.0.0.1:" + std::to_string(port) + "/ipc?x=1", options);
  // The variables filled by the thread, server among them, may be read only after this join.
  accept.join();
  EXPECT_EQ(seen_header, "console-1");
  EXPECT_EQ(seen_target, "/ipc?x=1");
  server->WriteMessage(MessageType::kText, "ok");
  EXPECT_EQ(client->ReadMessage().data, "ok");
}

TEST(ConnTest, AcceptUpgradeRefusesAPlainRequest) {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(ioc);
  // Connecting before accept works on one thread, because the listen queue completes the
  // connection.
  peer.connect(acceptor.local_endpoint());
  tcp::socket socket(ioc);
  acceptor.accept(socket);

  // An ordinary HTTP/1.1 GET (11 is the version) without the upgrade headers.
  http::request<http::string_body> req{http::verb::get, "/ipc", 11};
  req.set(http::field::host, "localhost");
  EXPECT_EQ(KindOfCall([&] { AcceptUpgrade(std::move(socket), req); }), Kind::kInvalid);

  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  // The refusal is answered before the exception is thrown, so the peer can read a complete 400
  // response afterwards.
  http::read(peer, buffer, res, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(res.result_int(), 400);
}

TEST(ConnTest, FormatCloseMessage) {
  EXPECT_EQ(FormatCloseMessage(1000), std::string("\x03\xe8", 2));
  // 1001 is 0x03e9. The literal is split because "b" is a hex digit and would otherwise be read as
  // part of the \xe9 escape.
  EXPECT_EQ(FormatCloseMessage(1001, "bye"), std::string("\x03\xe9" "bye", 5));
}

}  // namespace
}  // namespace vask::websocket::conn

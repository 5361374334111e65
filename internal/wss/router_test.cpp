/*
 * Drives the router end to end over real websocket connections to a local test server, from
 * request frame to the handler's answers. A test builds a frame with Request, writes it on a
 * connection from Dial, and takes the answers one at a time with Read. A call answers with frames
 * marked "data" for its items and one marked "end" that closes it, so tests read in exactly that
 * order. The fixture's handlers cover success, user lookup, failure and cancellation; the closing
 * test builds its own router because it has to destroy it while the server still runs.
 */
#include "internal/wss/router.h"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvane/auth/user.h"
#include "orvane/internal/service/http/ws/upgrader/upgrader.h"
#include "orvane/pkg/ncpv4/message/request/request.h"
#include "orvane/pkg/ncpv4/message/response/response.h"
#include "orvane/pkg/ncpv4/ncpv4.h"
#include "vask/http/server/testing/testing.h"
#include "vask/websocket/conn/conn.h"
#include "vask/websocket/conn/testing.h"
#include "vask/websocket/server/server.h"

namespace sundrel::wss {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ncp = orvane::ncpv4;
namespace seg = orvane::vodor::segment;
namespace wsconn = vask::websocket::conn;

// The framework's internal websocket server as the application wraps it.
class Adapter : public orvane::notification::WebsocketServer {
 public:
  std::vector<std::string> Clients() const override { return server.Clients(); }
  void Register(const std::string& key, std::unique_ptr<wsconn::Conn> conn) override {
    server.Register(key, std::move(conn));
  }
  void Send(const std::string& key, std::string_view data) override { server.Send(key, data); }
  void SetMessageHandleFunc(std::function<void(const std::string&, int, std::string_view)> h) override {
    server.SetMessageHandleFunc(std::move(h));
  }
  void Unregister(const std::string& key) override { server.Unregister(key); }

  // The adapter adds no state: the methods above hand their arguments straight to this server.
  vask::websocket::server::Server server{vask::logger::Logger()};
};

// One decoded response frame. The code starts at -1 so that a frame Read could not decode never
// passes for a success, which is 0.
struct Answer {
  std::string id;
  std::int64_t code = -1;
  std::string error;
  // Kept as raw JSON because a header extra may be absent, and null then differs from any real
  // value.
  json stream;
  json service_err_code;
  seg::Content body;
};

// An HTTP server whose "/api/ws" is the internal websocket route, the router
// on it, and calls for the tests.
class RouterTest : public ::testing::Test {
 public:
  // Public and static so that the closing test, which does not use the fixture, can build frames
  // too. With an empty id the header keeps what New gave it.
  static std::string Request(const std::string& action, seg::Content params, const std::string& id = "") {
    auto r = ncp::message::request::New(action);
    if (!id.empty()) r.Header()->SetID(id);
    r.SetPayload(std::move(params));
    return r.Build();
  }

 protected:
  RouterTest()
      : router_(vask::logger::Logger(), internal_),
        upgrader_(vask::logger::Logger(), internal_, "internal"),
        http_([this](auto& w, auto& r) {
          if (r.path != "/api/ws") {
            w.WriteHeader(404);
            return;
          }
          // The user has to be in the request's context before the upgrade, since that request is
          // what the upgrader gets to see. An empty or absent header gives an empty id.
          orvane::auth::User user;
          user.unique_id = r.headers.Get("X-Test-User");
          r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), user);
          upgrader_.ServeWebsocket(w, r);
        }) {
    // Sends {"i":0} up to {"i":n-1}; without "n" it sends no item, so the end frame is the whole
    // answer.
    router_.HandleStreaming("count", [](const vask::ctx::Context&, const json& params, Stream& stream) {
      int n = params.value("n", 0);
      for (int i = 0; i < n; ++i) stream.Send(json{{"i", i}});
    });
    // Answers null when the context has no metadata, which a test can tell apart from a user id
    // that is merely unknown.
    router_.HandleStreaming("whoami", [](const vask::ctx::Context& ctx, const json&, Stream& stream) {
      const Metadata* md = FromIncomingContext(ctx);
      stream.Send(md == nullptr ? json() : json(FirstValue(*md, kUserIDKey)));
    });
    // Fails after an item has gone out, to show that earlier items still arrive and the status
    // comes with the end frame.
    router_.HandleStreaming("denied", [](const vask::ctx::Context&, const json&, Stream& stream) {
      stream.Send(json{{"partial", true}});
      throw StatusError(kCodePermissionDenied, "no access to this folder");
    });
    // Throws an exception without a status code; the error table expects it to arrive as
    // kCodeInternal with its text kept.
    router_.HandleStreaming("broken", [](const vask::ctx::Context&, const json&, Stream&) {
      throw std::runtime_error("walk failed");
    });
    // Sends an item first so that the test knows the call is running before it cancels. The 20 s
    // limit keeps a lost cancel from hanging the test, and the flag is taken from the stop token,
    // so running out of time stores false.
    router_.HandleStreaming("wait", [this](const vask::ctx::Context& ctx, const json&, Stream& stream) {
      stream.Send(json("started"));
      auto until = std::chrono::steady_clock::now() + 20s;
      while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      wait_saw_cancel_ = ctx.StopToken().stop_requested();
    });
  }

  std::unique_ptr<wsconn::Conn> Dial(const std::string& user = "u1") {
    wsconn::DialOptions opts;
    opts.headers = {{"X-Test-User", user}};
    auto c = wsconn::Dial("ws://127.0.0.1:" + std::to_string(http_.Port()) + "/api/ws", opts);
    // Set once, so the 30 s cover every read on this connection. It is longer than the 20 s of
    // "wait", so a lost cancel shows up as a false flag and not as a read timeout.
    c->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    return c;
  }

  // Takes exactly one message off the connection. ASSERT macros need a void function, hence EXPECT
  // and an early return of the default Answer.
  static Answer Read(wsconn::Conn& c) {
    auto m = ncp::CreateMessage(c.ReadMessage().data);
    EXPECT_TRUE(m && m->Header());
    Answer a;
    if (!m || !m->Header()) return a;
    ncp::message::response::Response r(*m);
    EXPECT_EQ(r.Header()->GetType(), "response");
    a.id = r.ID();
    a.code = r.ReturnCode();
    a.error = r.ErrorMessage();
    a.stream = r.Header()->Extra(kStreamKey);
    a.service_err_code = r.Header()->Extra(kServiceErrCodeKey);
    a.body = r.Result();
    return a;
  }

  // The member order matters: the router and upgrader are built on internal_, and http_ uses the
  // upgrader. Destruction runs backwards, so the server goes first and this flag, which the "wait"
  // handler writes, goes last.
  std::atomic<bool> wait_saw_cancel_{false};
  Adapter internal_;
  Router router_;
  orvane::service::http::ws::upgrader::Upgrader upgrader_;
  vask::http::server::testing::TestServer http_;
};

TEST_F(RouterTest, StreamingCallSendsItsItemsThenTheEnd) {
  auto c = Dial();
  c->WriteMessage(wsconn::MessageType::kBinary, Request("count", json{{"n", 3}}, "call-1"));
  for (int i = 0; i < 3; ++i) {
    Answer a = Read(*c);
    EXPECT_EQ(a.id, "call-1");
    EXPECT_EQ(a.code, 0);
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(a.stream, "data");
    EXPECT_EQ(a.body.JSON(), (json{{"i", i}}));
  }
  // A fourth frame follows the items 0, 1 and 2. On success it has code 0 and no service error
  // code at all, rather than a zero one.
  Answer end = Read(*c);
  EXPECT_EQ(end.id, "call-1");
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(end.stream, "end");
  EXPECT_TRUE(end.service_err_code.is_null());
}

TEST_F(RouterTest, CallsReadTheCallersUserFromTheContext) {
  for (auto [header, want] : {std::pair{"u7", "u7"}, std::pair{"", "unknown"}}) {
    // The user is fixed by the upgrade request, so each user needs a connection of its own.
    auto c = Dial(header);
    c->WriteMessage(wsconn::MessageType::kBinary, Request("whoami", json::object()));
    EXPECT_EQ(Read(*c).body.JSON(), want);
    EXPECT_EQ(Read(*c).stream, "end");
  }
}

TEST_F(RouterTest, ErrorsEndTheCallWithTheirStatusCode) {
  struct Case {
    std::string name;
    std::string frame;
    int code;
    std::string error;
  };
  // The last two cases differ in how the parameters are sent: as declared JSON that lacks its
  // closing brace, and as plain text. Both must be refused before "count" sends any item.
  const std::vector<Case> cases = {
      {"status error", Request("denied", json::object(), "e1"), kCodePermissionDenied, "no access to this folder"},
      {"other failure", Request("broken", json::object(), "e1"), kCodeInternal, "walk failed"},
      {"unknown call", Request("nothing", json::object(), "e1"), kCodeUnimplemented, "unknown call nothing"},
      {"params not JSON", Request("count", seg::Content::EncodedJSON("{\"n\": 3"), "e1"), kCodeInvalidArgument,
       "parameters are not JSON"},
      {"params text not JSON", Request("count", seg::Content(std::string("n=3")), "e1"), kCodeInvalidArgument,
       "parameters are not JSON"},
  };
  // One connection and one call id serve all cases, so each failure must leave both usable for the
  // next call.
  auto c = Dial();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c->WriteMessage(wsconn::MessageType::kBinary, tc.frame);
    Answer a = Read(*c);
    if (tc.name == "status error") {
      EXPECT_EQ(a.stream, "data");  // what came before the failure
      a = Read(*c);
    }
    EXPECT_EQ(a.id, "e1");
    EXPECT_EQ(a.code, tc.code);
    EXPECT_EQ(a.service_err_code, tc.code);
    EXPECT_EQ(a.error, tc.error);
    EXPECT_EQ(a.stream, "end");
  }
  // The connection is still served, and so are frames that are no messages.
  c->WriteMessage(wsconn::MessageType::kBinary, "garbage");
  c->WriteMessage(wsconn::MessageType::kBinary, Request("count", seg::Content(std::string(R"({"n":1})")), "ok"));
  // The first answer belongs to "ok", so the garbage frame drew no reply. Parameters sent as text
  // are accepted when the text is JSON, unlike "n=3" above.
  Answer a = Read(*c);
  EXPECT_EQ(a.id, "ok");
  EXPECT_EQ(a.body.JSON(), (json{{"i", 0}}));
  EXPECT_EQ(Read(*c).stream, "end");
}

TEST_F(RouterTest, CancelEndsTheCallsContextAndOtherCallsGoOn) {
  auto c = Dial();
  c->WriteMessage(wsconn::MessageType::kBinary, Request("wait", json::object(), "long"));
  ASSERT_EQ(Read(*c).body.JSON(), "started");

  // The long call does not hold up another call of the same connection.
  c->WriteMessage(wsconn::MessageType::kBinary, Request("count", json{{"n", 1}}, "short"));
  // Were calls served one after the other, the next frame would be the end of "long", some 20 s
  // later.
  EXPECT_EQ(Read(*c).id, "short");
  EXPECT_EQ(Read(*c).stream, "end");

  // A cancel message names the call to end by carrying that call's id.
  auto cancel = ncp::New(std::string(ncp::kTypeCancel), {ncp::WithID("long")});
  c->WriteMessage(wsconn::MessageType::kBinary, cancel.Build());
  Answer end = Read(*c);
  EXPECT_EQ(end.id, "long");
  EXPECT_EQ(end.stream, "end");
  // The handler stores the flag before it returns, and the end frame read above follows that
  // return.
  EXPECT_TRUE(wait_saw_cancel_.load());
}

TEST(RouterCloseTest, ClosingTheRouterEndsRunningCalls) {
  Adapter server;
  // Declared before the router because its handler holds references to both. The promise can be
  // set just once, so the handler must not run a second time.
  std::atomic<bool> saw_stop{false};
  std::promise<void> started;
  auto router = std::make_unique<Router>(vask::logger::Logger(), server);
  router->HandleStreaming("wait", [&](const vask::ctx::Context& ctx, const json&, Stream&) {
    started.set_value();
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!ctx.Done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    saw_stop = ctx.StopToken().stop_requested();
  });
  orvane::service::http::ws::upgrader::Upgrader upgrader(vask::logger::Logger(), server, "internal");
  vask::http::server::testing::TestServer http([&](auto& w, auto& r) { upgrader.ServeWebsocket(w, r); });
  auto c = wsconn::Dial("ws://127.0.0.1:" + std::to_string(http.Port()) + "/api/ws");
  c->WriteMessage(wsconn::MessageType::kBinary, RouterTest::Request("wait", json::object(), "long"));
  // Without this wait the router could close before the call began, and saw_stop would stay false.
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);

  auto start = std::chrono::steady_clock::now();
  // Closing must wait for the handler to return, as saw_stop is read right after. The 15 s bound
  // is below the handler's own 20 s, so a call that merely ran out of time cannot pass.
  router.reset();
  EXPECT_TRUE(saw_stop.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the call ran on after the router closed";
  // Messages after the close find no router and are dropped.
  c->WriteMessage(wsconn::MessageType::kBinary, RouterTest::Request("wait", json::object(), "late"));
}

}  // namespace
}  // namespace sundrel::wss

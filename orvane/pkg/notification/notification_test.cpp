/*
 * Tests client keys and the Manager that sends by them, first with keys built by hand and then
 * over websocket connections to a local test server. Adapter forwards the WebsocketServer
 * interface to the framework's server. The upgraders register each connection there under a key,
 * and Manager reads the user and client details back out of that key.
 */
#include "orvane/pkg/notification/notification.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "orvane/auth/user.h"
#include "orvane/internal/service/http/ws/upgrader/upgrader.h"
#include "vask/http/server/testing/testing.h"
#include "vask/timeutil/timeutil.h"
#include "vask/websocket/conn/testing.h"
#include "vask/websocket/server/server.h"

namespace orvane::notification {
namespace {

using namespace std::chrono_literals;
namespace up = orvane::service::http::ws::upgrader;

// The framework's websocket server, as the application wraps it.
class Adapter : public WebsocketServer {
 public:
  std::vector<std::string> Clients() const override { return server.Clients(); }
  void Register(const std::string& key, std::unique_ptr<vask::websocket::conn::Conn> conn) override {
    server.Register(key, std::move(conn));
  }
  void Send(const std::string& key, std::string_view data) override { server.Send(key, data); }
  void SetMessageHandleFunc(std::function<void(const std::string&, int, std::string_view)> h) override {
    server.SetMessageHandleFunc(std::move(h));
  }
  void Unregister(const std::string& key) override { server.Unregister(key); }
  vask::websocket::server::Server server{vask::logger::Logger()};
};

class UTC : public ::testing::Environment {
 public:
  void SetUp() override {
    // The 1 replaces a TZ that is already set, and tzset makes the C library take up the new
    // value.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// GoogleTest takes ownership of the environment, so it must not be deleted here. Registering it in
// a namespace-scope initialiser puts it in place before the tests run.
const auto* const kUTC = ::testing::AddGlobalTestEnvironment(new UTC);

TEST(WsKeyTest, FormatAndParse) {
  using namespace std::chrono;
  auto at = sys_days{year{2024} / 5 / 1} + 12h + 500ms;
  WsKey key{"u1", "10.0.0.2", "web", at};
  // The half second prints as ".5", without trailing zeros.
  EXPECT_EQ(key.String(), "u1_10.0.0.2_web_2024-05-01T12:00:00.5Z");
  auto parsed = ParseWSKey(key.String());
  EXPECT_EQ(parsed.connected_at, at);
  EXPECT_EQ(parsed.platform, "web");
  // 14:00 at an offset of +02:00 is 12:00 UTC, the same instant as at.
  EXPECT_EQ(vask::timeutil::ParseRFC3339("2024-05-01T14:00:00.5+02:00"), at);

  Adapter wss;
  Manager m(wss);
  EXPECT_TRUE(m.KeyBelongsToUser("u1", key.String()));
  // The whole user id is compared, so "u" does not match a key of "u1".
  EXPECT_FALSE(m.KeyBelongsToUser("u", key.String()));
  WsKey unknown{"unknown", "", "", at};
  EXPECT_TRUE(m.KeyBelongsToUser("unknown", unknown.String()));

  // A "_" in the platform shifts the time piece: the key no longer parses.
  WsKey odd{"u1", "", "my_app", at};
  try {
    m.GetUserIDFromKey(odd.String());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("bad key: parsing time")) << e.what();
  }
  // KeyBelongsToUser catches the parse error seen above and answers false, while GetUserIDFromKey
  // lets it through.
  EXPECT_FALSE(m.KeyBelongsToUser("u1", odd.String()));
  EXPECT_STREQ([&] {
    try {
      ParseWSKey("a_b_c");
    } catch (const std::exception& e) {
      // Static, because the returned pointer is compared after the lambda has ended and a local
      // string would be gone by then.
      static std::string s;
      s = e.what();
      return s.c_str();
    }
    return "";
  }(), "bad key");
}

TEST(UpgraderTest, RegistersClientsAndNotificationsReachThem) {
  Adapter internal, external;
  up::Upgrader in_up({}, internal, "internal");
  up::Upgrader ex_up({}, external, "external");
  // Declared after the adapters and upgraders its handler refers to, so it is destroyed before
  // them.
  vask::http::server::testing::TestServer http([&](auto& w, auto& r) {
    // This path puts no user into the context, and its client is expected under the id "unknown",
    // just like the one with an empty id on the other path.
    if (r.path == "/ex") return ex_up.ServeWebsocket(w, r);
    orvane::auth::User user;
    user.unique_id = r.headers.Get("X-Test-User");
    r.context = r.context.WithValue(std::string(orvane::auth::kUserKey), user);
    in_up.ServeWebsocket(w, r);
  });
  auto url = [&](std::string path) { return "ws://127.0.0.1:" + std::to_string(http.Port()) + path; };
  vask::websocket::conn::DialOptions opts;
  opts.headers = {{"X-Test-User", "u1"}, {"X-Forwarded-For", "10.0.0.2"}, {"X-Client-Platform", "web"}};
  auto a = vask::websocket::conn::Dial(url("/in"), opts);
  opts.headers = {{"X-Test-User", ""}};
  auto b = vask::websocket::conn::Dial(url("/in"), opts);
  auto c = vask::websocket::conn::Dial(url("/ex"), opts);
  // The server side registers a connection on its own time, so the test waits for the expected
  // counts before it reads any keys.
  ASSERT_TRUE(vask::websocket::conn::testing::WaitFor([&] { return internal.Clients().size() == 2; }));
  ASSERT_TRUE(vask::websocket::conn::testing::WaitFor([&] { return external.Clients().size() == 1; }));

  Manager m(internal);
  std::vector<std::string> users;
  for (const auto& key : m.Clients()) users.push_back(m.GetUserIDFromKey(key));
  // Sorted so that the comparison does not depend on the order in which Clients() lists the keys.
  std::sort(users.begin(), users.end());
  EXPECT_EQ(users, (std::vector<std::string>{"u1", "unknown"}));
  EXPECT_EQ(ParseWSKey(external.Clients()[0]).user_id, "unknown");
  for (const auto& key : m.Clients()) {
    if (m.KeyBelongsToUser("u1", key)) {
      auto info = m.GetClientInfoFromKey(key);
      EXPECT_EQ(info.forwarded_for, "10.0.0.2");
      EXPECT_EQ(info.platform, "web");
    }
  }

  m.NotifyAll("hello");
  EXPECT_EQ(a->ReadMessage().data, "hello");
  EXPECT_EQ(b->ReadMessage().data, "hello");
  m.Notify("no-such-key", "x");  // not reported

  Adapter empty;
  Manager none(empty);
  none.NotifyAll("nobody");  // nothing to send to
  EXPECT_TRUE(none.Clients().empty());
}

}  // namespace
}  // namespace orvane::notification

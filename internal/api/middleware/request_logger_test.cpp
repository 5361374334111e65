/*
 * Runs the request logger behind a real test server: the RequestLogger tests wrap a small handler
 * in the middleware, send it one request and read back what the two loggers captured, while a
 * table test checks the query redaction by itself. Logs gives either logger an in-memory sink of
 * its own, so request lines and writer warnings are asserted separately. The sinks lock a mutex,
 * because the server may write an entry while the test thread reads.
 */
#include "internal/api/middleware/request_logger.h"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"
#include "vask/websocket/conn/conn.h"

namespace sundrel::api::middleware {
namespace {

namespace srv = vask::http::server;

// Keeps every entry written through it.
class Capture : public vask::logger::Formatter, public vask::logger::Writer {
 public:
  // The entry is copied here, while its fields are still typed. The line it returns carries string
  // fields alone, so the integer status shows in Entries() but not in Text().
  std::string Format(vask::logger::Entry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    std::string line = std::string(vask::logger::PrintedName(e.level)) + " " + e.message;
    for (const auto& [k, v] : e.fields) {
      if (auto* s = std::get_if<std::string>(&v)) line += " " + k + "=" + *s;
    }
    return line + "\n";
  }
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
  }
  // Hands out a copy, so a test can index the result without the lock while the server goes on
  // logging.
  std::vector<vask::logger::Entry> Entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::vector<vask::logger::Entry> entries_;
  std::string text_;
};

struct Logs {
  std::shared_ptr<Capture> http = std::make_shared<Capture>();
  std::shared_ptr<Capture> shttp = std::make_shared<Capture>();
  srv::Middleware Middleware() {
    // One Capture serves as formatter and writer of its logger; debug level lets both info lines
    // and warnings through.
    return RequestLoggerMiddleware(vask::logger::Logger(vask::logger::Level::kDebug, http, http),
                                   vask::logger::Logger(vask::logger::Level::kDebug, shttp, shttp));
  }
};

// The key "%74oken" decodes to "token" and is redacted, yet it is written back as it was sent. A
// bare "flag" gets no "=", and "id" is hidden on the login-token route but kept on the drives
// route.
TEST(LoggablePath, RedactsCredentialsInTheQuery) {
  struct Case {
    std::string path, query, want;
  } cases[] = {
      {"/public/api/v1/share/x", "token=SECRET123&page=2", "/public/api/v1/share/x?token=REDACTED&page=2"},
      {"/api/v2/a", "accessToken=a&jwt=b&password=c&x_api_key=d", "/api/v2/a?accessToken=REDACTED&jwt=REDACTED&password=REDACTED&x_api_key=REDACTED"},
      {"/public/api/v1/auth/qva-login-token", "id=one-time", "/public/api/v1/auth/qva-login-token?id=REDACTED"},
      {"/api/v2/drives", "id=d1&limit=5", "/api/v2/drives?id=d1&limit=5"},
      {"/api/v2/drives", "", "/api/v2/drives"},
      {"/api/v2/a", "%74oken=S&flag", "/api/v2/a?%74oken=REDACTED&flag"},
  };
  for (const auto& tc : cases) EXPECT_EQ(LoggablePath(tc.path, tc.query), tc.want) << tc.query;
}

// The second status, 500, must reach neither the client nor the log line; its one trace is the
// warning, whose path has to be redacted too.
TEST(RequestLogger, FirstStatusWinsOnTheWireInTheLogLineAndOneWarning) {
  Logs logs;
  srv::Handler h = logs.Middleware()([](srv::ResponseWriter& w, srv::Request&) {
    w.WriteHeader(404);
    w.WriteHeader(500);
    w.Write("gone");
  });
  srv::testing::TestServer server(h);
  auto resp = srv::testing::Do(server.Port(), "GET", "/public/api/v1/files/x?token=SECRET123&q=1");
  EXPECT_EQ(resp.status, 404);
  EXPECT_EQ(resp.body, "gone");

  auto lines = logs.shttp->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "/public/api/v1/files/x?token=REDACTED&q=1");
  EXPECT_EQ(std::get<std::int64_t>(lines[0].fields.at("status")), 404);
  EXPECT_EQ(std::get<std::string>(lines[0].fields.at("method")), "GET");
  for (const char* key : {"requestTime", "duration", "ip", "qxConnType", "client", "platform"}) {
    EXPECT_TRUE(lines[0].fields.count(key)) << key;
  }

  auto warnings = logs.http->Entries();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, vask::logger::Level::kWarn);
  EXPECT_EQ(warnings[0].message,
            "multiple WriteHeader calls detected for API: /public/api/v1/files/x?token=REDACTED&q=1\n");
  // Text() includes string fields besides the message, so a token leaking through a field would be
  // found as well.
  EXPECT_EQ(logs.http->Text().find("SECRET123"), std::string::npos);
  EXPECT_EQ(logs.shttp->Text().find("SECRET123"), std::string::npos);
}

// No WriteHeader call reaches the wrapper, so the logged status is its initial 200.
TEST(RequestLogger, BodyWithoutStatusLogs200) {
  Logs logs;
  srv::testing::TestServer server(logs.Middleware()([](srv::ResponseWriter& w, srv::Request&) { w.Write("ok"); }));
  auto resp = srv::testing::Do(server.Port(), "GET", "/api/v2/x");
  EXPECT_EQ(resp.status, 200);
  auto lines = logs.shttp->Entries();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(lines[0].fields.at("status")), 200);
  EXPECT_TRUE(logs.http->Entries().empty());
}

TEST(RequestLogger, WebsocketUpgradePassesThroughTheWrapper) {
  Logs logs;
  srv::testing::TestServer server(logs.Middleware()([](srv::ResponseWriter& w, srv::Request&) {
    auto conn = w.UpgradeWebsocket();
    auto msg = conn->ReadMessage();
    conn->WriteMessage(msg.type, "echo:" + msg.data);
    try {
      conn->ReadMessage();  // until the client closes
    } catch (...) {
    }
  }));
  auto client = vask::websocket::conn::Dial("ws://127.0.0.1:" + std::to_string(server.Port()) + "/api/ws");
  client->WriteMessage(vask::websocket::conn::MessageType::kText, "hi");
  EXPECT_EQ(client->ReadMessage().data, "echo:hi");
  client->WriteControl(vask::websocket::conn::MessageType::kClose,
                       vask::websocket::conn::FormatCloseMessage(vask::websocket::conn::kCloseNormalClosure),
                       std::chrono::steady_clock::now() + std::chrono::seconds(2));
  client.reset();
  // The line is logged after the handler returns on the server's side, so the test polls for up to
  // 100 × 20 ms = 2 seconds.
  for (int i = 0; i < 100 && logs.shttp->Entries().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(logs.shttp->Entries().size(), 1u);
  EXPECT_EQ(logs.shttp->Entries()[0].message, "/api/ws");
}

}  // namespace
}  // namespace sundrel::api::middleware

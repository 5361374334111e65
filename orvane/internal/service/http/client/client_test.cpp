#include "orvane/internal/service/http/client/client.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace orvane::service::http::client {
namespace {

using namespace std::chrono_literals;
using vask::http::server::Request;
using vask::http::server::ResponseWriter;
using vask::http::server::testing::TestServer;

TEST(HttpClientTest, SendsUserAgentMethodBodyAndHeaders) {
  std::string seen;
  TestServer server([&](ResponseWriter& w, Request& r) {
    seen = r.method + " " + r.target + " " + r.headers.Get("User-Agent") + " " + r.headers.Get("X-Source") + " " +
           r.body;
    w.Header().Set("X-Answer", "yes");
    w.WriteHeader(201);
    w.Write("made");
  });
  auto client = New({}, "sundrel", "1.2.3");
  Response resp = client.Do({}, {"POST", URL("http", "127.0.0.1", server.Port(), "/a/b"), {{"X-Source", "app"}}, "{}"});
  EXPECT_EQ(resp.status_code, 201);
  EXPECT_EQ(resp.body, "made");
  EXPECT_EQ(resp.Header("x-answer"), "yes");
  EXPECT_EQ(seen, "POST /a/b sundrel/1.2.3 app {}");
}

TEST(HttpClientTest, RetriesErrorStatusOnlyWithTheCondition) {
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter& w, Request&) {
    int n = ++calls;
    w.WriteHeader(n < 3 ? 503 : 200);
    w.Write(std::to_string(n));
  });
  std::string url = URL("http", "127.0.0.1", server.Port(), "/");

  auto plain = New({}, "a", "1");
  plain.SetRetryCount(5).SetRetryWaitTime(1ms);
  EXPECT_EQ(plain.Do({}, {"GET", url}).status_code, 503);
  EXPECT_EQ(calls.load(), 1);

  calls = 0;
  auto retrying = New({}, "a", "1");
  retrying.SetRetryCount(5).SetRetryWaitTime(1ms).SetRetryMaxWaitTime(4ms).AddRetryCondition(RetryOnErrorStatus);
  Response resp = retrying.Do({}, {"GET", url});
  EXPECT_EQ(resp.status_code, 200);
  EXPECT_EQ(resp.body, "3");

  calls = -10;  // never recovers: the last answer comes back after every retry
  auto few = New({}, "a", "1");
  few.SetRetryCount(2).SetRetryWaitTime(1ms).AddRetryCondition(RetryOnErrorStatus);
  EXPECT_EQ(few.Do({}, {"GET", url}).status_code, 503);
  EXPECT_EQ(calls.load(), -7);
}

TEST(HttpClientTest, RetryLogLineHidesTokensOfTheQuery) {
  std::atomic<int> calls{0};
  TestServer server([&](ResponseWriter& w, Request&) { w.WriteHeader(++calls < 2 ? 503 : 200); });
  vask::logger::testing::LogCapture capture;
  auto c = New(capture.Logger(), "a", "1");
  c.SetRetryCount(2).SetRetryWaitTime(1ms).AddRetryCondition(RetryOnErrorStatus);
  std::string url = URL("http", "127.0.0.1", server.Port(), "/files") + "?page=2&access_token=tok-secret";
  EXPECT_EQ(c.Do({}, {"GET", url}).status_code, 200);
  EXPECT_TRUE(capture.Contains("retry GET")) << capture.Lines().size();
  EXPECT_TRUE(capture.Contains("page=2"));
  for (const auto& line : capture.Lines()) EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
}

TEST(HttpClientTest, RetryWaitsDoubleUpToTheMaximumBetweenTheirHalfAndWhole) {
  auto c = New({}, "a", "1");
  c.SetRetryWaitTime(100ms).SetRetryMaxWaitTime(350ms);
  auto waits = [&c](double random) {
    vask::retry::Backoff backoff(c.RetryPolicy(), [random] { return random; });
    std::vector<std::chrono::milliseconds> out;
    for (int i = 0; i < 5; ++i) out.push_back(*backoff.Next());
    return out;
  };
  EXPECT_EQ(waits(0.999999), (std::vector{100ms, 200ms, 350ms, 350ms, 350ms}));
  EXPECT_EQ(waits(0.0), (std::vector{50ms, 100ms, 175ms, 175ms, 175ms}));
  // A first wait above the maximum starts at the maximum.
  c.SetRetryWaitTime(500ms);
  EXPECT_EQ(waits(0.999999).front(), 350ms);
  EXPECT_EQ(waits(0.0).front(), 175ms);
}

TEST(HttpClientTest, TransportFailureIsRetriedThenThrown) {
  std::uint16_t port;
  {
    TestServer gone([](ResponseWriter&, Request&) {});
    port = gone.Port();
  }
  auto c = New({}, "a", "1");
  c.SetRetryCount(2).SetRetryWaitTime(1ms);
  try {
    c.Do({}, {"GET", URL("http", "127.0.0.1", port, "/")});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kUnavailable);
  }
}

TEST(HttpClientTest, TimeoutAndContextEndAnAttempt) {
  TestServer server([](ResponseWriter& w, Request& r) {
    for (int i = 0; i < 100 && !r.context.Done(); ++i) std::this_thread::sleep_for(10ms);
    w.WriteHeader(200);
  });
  std::string url = URL("http", "127.0.0.1", server.Port(), "/slow");
  auto c = New({}, "a", "1");
  c.SetTimeout(100ms);
  auto start = std::chrono::steady_clock::now();
  try {
    c.Do({}, {"GET", url});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kTimeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);

  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto plain = New({}, "a", "1");
  try {
    plain.Do(vask::ctx::Background().WithStopToken(stop.get_token()), {"GET", url});
    FAIL() << "no error";
  } catch (const vask::errors::Error& e) {
    EXPECT_EQ(e.kind(), vask::errors::Kind::kCanceled);
  }
}

TEST(URLTest, BuildsAddresses) {
  struct Case {
    std::vector<UrlOption> opts;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, "http://h:80/p/q"},
      {{WithQueryString("useHttp", "")}, "http://h:80/p/q?useHttp="},
      {{WithQueryString("b", "x y"), WithQueryString("a", "1&2"), WithQueryString("b", "z")},
       "http://h:80/p/q?a=1%262&b=x+y&b=z"},
  };
  for (const auto& c : cases) EXPECT_EQ(URL("http", "h", 80, "/p/q", c.opts), c.want);
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

}  // namespace
}  // namespace orvane::service::http::client

/*
 * Runs CloudStorageGate against a local HTTP server whose document, status and delay each test
 * sets through Serve. The server counts requests, which shows whether an answer came from the
 * cache or the network. Time for the cache comes from now_, so expiry is tested without waiting,
 * while the request time-out runs in real time.
 */
#include "internal/api/ncsapi/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "vask/http/server/testing/testing.h"
#include "vask/logger/testing/log_capture.h"

namespace sundrel::api::ncsapi {
namespace {

namespace srv = vask::http::server;
using namespace std::chrono_literals;

// The access configuration service as a real socket: the document and the
// status it answers, a delay, and how often it was asked.
class CloudStorageGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<srv::testing::TestServer>([this](srv::ResponseWriter& w, srv::Request&) {
      ++requests_;
      std::string body;
      int status = 0;
      std::chrono::milliseconds delay{};
      {
        // The answer is copied under the lock and the sleep happens after it is released, so a
        // delayed reply does not block the next Serve call.
        std::lock_guard lk(mu_);
        body = body_;
        status = status_;
        delay = delay_;
      }
      std::this_thread::sleep_for(delay);
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      w.Write(body);
    });
  }
  void Serve(std::string body, int status = 200, std::chrono::milliseconds delay = {}) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
    status_ = status;
    delay_ = delay;
  }
  GateDeps Deps() {
    // The time-out of 500 ms is shorter than the 900 ms delay of the slow case, and the clock
    // reads now_ as whole seconds.
    return {.log = capture_.Logger(),
            .config_url = "http://127.0.0.1:" + std::to_string(server_->Port()) + "/access.json",
            .ttl = 300s,
            .timeout = 500ms,
            .now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now_.load())); }};
  }

  vask::logger::testing::LogCapture capture_;
  std::mutex mu_;
  std::string body_ = "{}";
  int status_ = 200;
  std::chrono::milliseconds delay_{};
  std::atomic<int> requests_{0};
  std::atomic<long> now_{1000};
  // Declared last so that it is destroyed first, while the mutex and the answer fields its handler
  // uses still exist.
  std::unique_ptr<srv::testing::TestServer> server_;
};

TEST_F(CloudStorageGateTest, EnabledAndReleasedIsCachedForItsLifetime) {
  CloudStorageGate gate(Deps());
  Serve(R"({"enabled": true, "released": true, "url": "https://x"})");
  EXPECT_TRUE(gate.Supported({}));
  EXPECT_EQ(gate.AccessConfig({}).url, "https://x");
  EXPECT_EQ(requests_, 1) << "the second call within 300 s asks nothing";
  // A failing service does not replace a good configuration before it
  // expires; after that the gate fails closed and asks on every call.
  Serve("oops", 500);
  // Fetched at 1000 s, the entry expires at 1300 s. At 1299 s it still serves; one second more
  // makes it stale, since the comparison is strict.
  now_ += 299;
  EXPECT_TRUE(gate.Supported({}));
  EXPECT_EQ(requests_, 1);
  now_ += 1;
  EXPECT_FALSE(gate.Supported({}));
  EXPECT_FALSE(gate.Supported({}));
  // One request filled the cache and two failed ones followed, because a failure stores nothing.
  EXPECT_EQ(requests_, 3);
  EXPECT_TRUE(capture_.Contains("cloud storage gate: fail-closed: fetch access config: HTTP 500"));
  Serve(R"({"enabled": true, "released": false})");
  EXPECT_FALSE(gate.Supported({}));
  EXPECT_FALSE(gate.Supported({}));
  EXPECT_EQ(requests_, 4) << "a good but closed configuration is cached too";
}

TEST_F(CloudStorageGateTest, EveryFailureIsClosedAndRetried) {
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::chrono::milliseconds delay;
  };
  const std::vector<Case> cases = {
      {"not JSON", "<html>", 200, 0ms},
      {"not an object", "[true]", 200, 0ms},
      {"a flag that is no boolean", R"({"enabled": "yes", "released": true})", 200, 0ms},
      {"not 200", R"({"enabled": true, "released": true})", 204, 0ms},
      {"slower than the time-out", R"({"enabled": true, "released": true})", 200, 900ms},
      {"1 MiB", R"({"enabled": true, "released": true, "url": ")" + std::string(1 << 20, 'u') + "\"}", 200, 0ms},
  };
  for (const auto& c : cases) {
    // A new gate for each case starts with an empty cache, so an earlier success cannot hide a
    // failure.
    CloudStorageGate gate(Deps());
    Serve(c.body, c.status, c.delay);
    const int before = requests_;
    EXPECT_FALSE(gate.Supported({})) << c.what;
    Serve(R"({"enabled": true, "released": true})");
    EXPECT_TRUE(gate.Supported({})) << c.what << ": the failure was not cached";
    // One request for the failure and one for the success. The slow case counts too, as the
    // handler increments before it sleeps.
    EXPECT_EQ(requests_ - before, 2) << c.what;
  }
  // With no address Fetch throws before it sends a request, and the free function answers false
  // for a null gate.
  GateDeps none = Deps();
  none.config_url.clear();
  CloudStorageGate empty(none);
  EXPECT_FALSE(empty.Supported({}));
  EXPECT_FALSE(CloudStorageSupported(nullptr, {}));
  EXPECT_TRUE(CloudStorageSupported(&empty, {}) == false);
}

}  // namespace
}  // namespace sundrel::api::ncsapi

#include "internal/analytics/manager.h"
#include "internal/analytics/trace_sink_testing.h"

#include <gtest/gtest.h>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"
#include "vask/errors/error.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/websocket/conn/testing.h"

namespace sundrel::analytics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fw = orvane::internal::analytics;
namespace standin = sundrel::platform::ncore;

// Fails the first `failures` uploads, remembering when each came.
class FlakySender : public TraceSender {
 public:
  explicit FlakySender(int failures) : failures_(failures) {}
  void SendTrace(std::string_view ns, std::string_view type, const std::optional<json>&, const json& payload) override {
    std::lock_guard lock(mu_);
    // Recorded before the throw, so refused attempts are in the list too. With failures_ at 2,
    // calls one and two throw, and the third returns because 3 <= 2 is false.
    calls.push_back({std::string(ns), std::string(type), payload, std::chrono::steady_clock::now()});
    if (static_cast<int>(calls.size()) <= failures_) throw vask::errors::Unavailable("sink down");
  }
  struct Call {
    std::string ns, type;
    json payload;
    std::chrono::steady_clock::time_point at;
  };
  std::vector<Call> calls;

 private:
  std::mutex mu_;
  int failures_;
};

TEST(AnalyticsReportingTest, RetriesWithGrowingWaitsUntilAccepted) {
  vask::logger::testing::LogCapture log;
  auto sender = std::make_shared<FlakySender>(2);
  // The retry limit counts attempts, not extra tries: two refusals and one success just fit into
  // 3.
  Manager m(log.Logger(), sender, Settings{.retry_limit = 3}, Backoff{20ms, 1s});
  m.SendTrace("events", json{{"event_name", "x"}});
  ASSERT_EQ(sender->calls.size(), 3u);
  EXPECT_EQ(sender->calls[0].ns, "sundrel:application:events");
  EXPECT_EQ(sender->calls[0].type, "report");
  // Only lower bounds are checked, since a busy machine can stretch a wait. The second bound is
  // twice the first, which is what shows that the waits grow.
  EXPECT_GE(sender->calls[1].at - sender->calls[0].at, 20ms);
  EXPECT_GE(sender->calls[2].at - sender->calls[1].at, 40ms);
  // A failure that a later attempt makes good leaves no error in the log.
  EXPECT_FALSE(log.Contains("send trace err"));
}

TEST(AnalyticsReportingTest, InvalidTraceIsTriedOnce) {
  class Refusing : public TraceSender {
   public:
    int calls = 0;
    void SendTrace(std::string_view, std::string_view, const std::optional<json>&, const json&) override {
      // Counted before the throw, so a total of 1 proves there was no second attempt. Unlike the
      // Unavailable error above, an Invalid one ends the retries although the limit is 3.
      ++calls;
      throw vask::errors::Invalid("create put request for trace err: invalid address");
    }
  };
  vask::logger::testing::LogCapture log;
  auto sender = std::make_shared<Refusing>();
  // The Manager is gone at the end of this statement; the test's own shared_ptr keeps the sender
  // readable afterwards.
  Manager(log.Logger(), sender, Settings{.retry_limit = 3}, Backoff{1ms, 1ms}).SendTrace("events", json::object());
  EXPECT_EQ(sender->calls, 1);
  EXPECT_EQ(log.Count("send trace err: create put request for trace err: invalid address"), 1);
}

TEST(AnalyticsReportingTest, ReadSettingsTable) {
  // Anything but a usable value falls back to the defaults of 3 and "@daily": a missing key, a
  // null section, a limit of 0 and a number written as a string.
  struct Case {
    json section;
    int retry_limit;
    std::string schedule;
  } cases[] = {{json{{"retryLimit", 5}, {"reportSchedule", "0 0 3 * * *"}}, 5, "0 0 3 * * *"},
               {json::object(), 3, "@daily"},
               {json(), 3, "@daily"},
               {json{{"retryLimit", 0}}, 3, "@daily"},
               {json{{"retryLimit", "7"}}, 3, "@daily"}};
  for (const auto& c : cases) {
    auto s = ReadSettings(c.section);
    EXPECT_EQ(s.retry_limit, c.retry_limit) << c.section.dump();
    EXPECT_EQ(s.report_schedule, c.schedule) << c.section.dump();
  }
}

TEST(AnalyticsReportingTest, LoginEventNames) {
  const std::pair<const char*, const char*> success[] = {
      {"norvi", "norvi_login_success"},
      {"local_nos", "local_nos_login_success"},
      {"local_drive_portal", "local_drive_portal_login_success"},
      {"cloud_drive_portal", "cloud_drive_portal_login_success"},
      {"nid", "nid_login_success"},
      {"samba", "samba_login_success"}};
  // Equal sizes together with the lookups below prove the maps hold exactly these keys; an extra
  // entry would fail here.
  EXPECT_EQ(LoginSuccessEventNames().size(), std::size(success));
  EXPECT_EQ(LoginFailureEventNames().size(), std::size(success));
  for (auto [type, name] : success) {
    EXPECT_EQ(LoginSuccessEventNames().at(type), name);
    std::string failure = name;
    // The 8 is the length of "_success", so "nid_login_success" becomes "nid_login_failure".
    failure.replace(failure.find("_success"), 8, "_failure");
    EXPECT_EQ(LoginFailureEventNames().at(type), failure);
  }
}

TEST_F(AnalyticsSinkTest, GivesUpAtTheRetryLimitAndLogs) {
  Start("anonymous");
  stand_in_.SetHttpReply(standin::kTraces, {500, ""});
  manager_->SendTrace("events", json{{"event_name", "x"}});
  // All three attempts reach the endpoint, but giving up is logged once, not per attempt.
  EXPECT_EQ(Traces().size(), 3u);
  EXPECT_EQ(log_.Count("error: send trace err: sent trace was not accepted, status code: 500"), 1);
}

TEST_F(AnalyticsSinkTest, DisabledDiagnosticsSendNothingAndDoNotRetry) {
  Start("none");
  manager_->SendTrace("events", json{{"event_name", "x"}});
  EXPECT_TRUE(Traces().empty());
  // Skipping is a debug matter and not a failed send, hence the check that no error line appears.
  EXPECT_TRUE(log_.Contains("debug: analytics is disabled, skip sending events trace"));
  EXPECT_FALSE(log_.Contains("send trace err"));
}

TEST_F(AnalyticsSinkTest, ErrorSenderIsSilentUntilInstalled) {
  Start("anonymous");
  ErrorSender sender;
  // Before Install both calls must do nothing at all: no trace, no log line and no exception.
  sender.SendError("storage", "zstackctl failed");
  sender.SendGeneralError("early");
  EXPECT_TRUE(Traces().empty());
  EXPECT_TRUE(log_.Lines().empty());

  sender.Install(manager_);
  sender.SendError("storage", "zstackctl failed");
  auto traces = Traces();
  ASSERT_EQ(traces.size(), 1u);
  auto body = json::parse(traces[0].body);
  EXPECT_EQ(body["meta"]["namespace"], "sundrel:application:events");
  // The event travels as a JSON string inside the JSON body, so it takes a second parse.
  auto payload = json::parse(body["traces"][0]["payload"]["data"].get<std::string>());
  // The event name is built from the error type: "storage" gives "storage_error".
  EXPECT_EQ(payload["event_name"], "storage_error");
  EXPECT_EQ(payload["event_type"], "error");
  EXPECT_EQ(payload["error_type"], "storage");
  EXPECT_EQ(payload["error_msg"], "zstackctl failed");
  EXPECT_TRUE(log_.Contains("info: report error: type: storage, message: zstackctl failed"));

  sender.SendGeneralError("recycle bin migration failed");
  traces = Traces();
  ASSERT_EQ(traces.size(), 2u);
  // Traces() still holds the first request, so the general error is at index 1.
  payload = json::parse(json::parse(traces[1].body)["traces"][0]["payload"]["data"].get<std::string>());
  EXPECT_EQ(payload["event_name"], "general_error");
  EXPECT_EQ(payload["event_type"], "error");
  EXPECT_EQ(payload["error_msg"], "recycle bin migration failed");
  EXPECT_TRUE(log_.Contains("info: report general error: recycle bin migration failed"));
}

TEST_F(AnalyticsSinkTest, UnconfiguredAddressIsNotRetried) {
  Start("anonymous", "");
  manager_->SendTrace("events", json{{"event_name", "x"}});
  // With an empty address only the path "/traces" is left, which is refused while the request is
  // being built; nothing reaches the endpoint.
  EXPECT_EQ(log_.Count("error: send trace err: create put request for trace err: invalid address \"/traces\""), 1);
  EXPECT_TRUE(Traces().empty());
}

}  // namespace
}  // namespace sundrel::analytics

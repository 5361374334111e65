#include "orvane/internal/analytics/manager.h"

#include <gtest/gtest.h>

#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/timeutil/timeutil.h"
#include "vask/websocket/conn/testing.h"

namespace orvane::internal::analytics {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using vask::websocket::conn::testing::WaitFor;
namespace standin = sundrel::platform::ncore;

class FakeModel : public ModelServices {
 public:
  // Only the name is set here. The version in the uploads comes from Status, so "1.2.3" in a body
  // shows which source was used.
  analytics::Manifest Manifest() const override { return {.name = "sundrel"}; }
  orvane::status::Status Status() const override {
    orvane::status::Status s;
    s.version = "1.2.3";
    return s;
  }
};

class FakeSettings : public Settings {
 public:
  std::string Value(std::string_view key) const override { return key == "applicationId" ? "app-1" : ""; }
};

class AnalyticsManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stand_in_.Start();
    std::string sink = "http://" + stand_in_.Host();
    config_ = json{{"ncore", {{"host", stand_in_.Host()}, {"grpcAddress", stand_in_.GrpcAddress()}, {"retryInterval", "50ms"}}},
                   {"manifest", {{"name", "sundrel"}}},
                   {"release", {{"env", "prod"}}},
                   {"analytics", {{"traceURL", sink}, {"crashReportURL", sink}, {"traceDevURL", "http://127.0.0.1:1"},
                                  {"crashReportDevURL", "http://127.0.0.1:1"}}}};
  }
  void TearDown() override {
    // Null in a test that never calls Make.
    if (ncore_) ncore_->Disconnect();
  }
  // Connects the console core client and waits for the stand-in's
  // system information.
  Manager& Make(std::string send_diagnostics = "anonymous") {
    json info = standin::DefaultInfo();
    info["sendDiagnostics"] = send_diagnostics;
    // Set before Connect, so the client finds the wanted diagnostics value from its first read on.
    stand_in_.SetInfo(info);
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(config_);
    orvane::ncore::Options o;
    o.info_interval = 40ms;
    o.reconnect_delay = 50ms;
    ncore_ = orvane::ncore::New(*core_, std::make_shared<orvane::event::Manager>(), o);
    ncore_->Connect();
    // Without this wait a test could run on the empty snapshot, which counts as diagnostics on,
    // and the "none" case would send. EXPECT is used because ASSERT cannot return from a function
    // with a result.
    EXPECT_TRUE(WaitFor([&] { return ncore_->SysInfoSnapshot().send_diagnostics == send_diagnostics; }));
    manager_ = std::make_unique<Manager>(*core_, *ncore_, model_, settings_);
    return *manager_;
  }
  std::vector<standin::HttpCall> SinkCalls() {
    std::vector<standin::HttpCall> out;
    for (auto& c : stand_in_.HttpCalls()) {
      if (c.path == "/traces" || c.path == "/v1/crash") out.push_back(c);
    }
    return out;
  }

  standin::StandIn stand_in_;
  json config_;
  FakeModel model_;
  FakeSettings settings_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::unique_ptr<Manager> manager_;
};

// Covers both ways to send, since each makes its own check of the diagnostics choice.
TEST_F(AnalyticsManagerTest, DiagnosticsNoneSendsNothing) {
  auto& m = Make("none");
  for (auto send : {std::function<void()>([&] { m.SendTrace("ns", "report", std::nullopt, json{{"a", 1}}); }),
                    std::function<void()>([&] { m.SendCrashReport("stack"); })}) {
    try {
      send();
      ADD_FAILURE() << "no error";
    } catch (const vask::errors::Error& e) {
      EXPECT_TRUE(e.Has(kErrAnalyticsDisabled));
      EXPECT_STREQ(e.what(), "analytics is disabled");
    }
  }
  EXPECT_TRUE(SinkCalls().empty());
}

TEST_F(AnalyticsManagerTest, TraceBodyCarriesConsoleMetadataInOrder) {
  auto& m = Make();
  m.SendTrace("sundrel:application:events", "report", json{{"k", "v"}}, json{{"event_name", "x"}});
  auto calls = SinkCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "PUT");
  EXPECT_EQ(calls[0].headers["Content-Type"], "application/json");
  // Compared as text because the order of the keys is part of the check. The payload appears as an
  // escaped string, and "is_internal" is absent here, while a crash report carries it even when
  // false.
  EXPECT_EQ(calls[0].body,
            R"({"meta":{"namespace":"sundrel:application:events","type":"report","meta":{"console_model":"CN",)"
            R"("console_firmware_version":"4.0.0","anonymous_console_id":"anon-1","anonymous_application_id":"app-1",)"
            R"("application_version":"1.2.3"}},"traces":[{"meta":{"k":"v"},"payload":{"data":"{\"event_name\":\"x\"}"}}]})");
}

TEST_F(AnalyticsManagerTest, TraceWithoutMetadataHasNoInnerMeta) {
  auto& m = Make();
  m.SendTrace("ns", "report", std::nullopt, json::array({1, 2}));
  auto body = json::parse(SinkCalls().at(0).body);
  EXPECT_FALSE(body["traces"][0].contains("meta"));
  EXPECT_EQ(body["traces"][0]["payload"]["data"], "[1,2]");
  // Empty fields are left out of the metadata altogether, not written as empty strings.
  EXPECT_EQ(Metainfo{}.ToJSON().dump(), "{}");
}

TEST_F(AnalyticsManagerTest, WrongSuccessStatusIsAFailure) {
  auto& m = Make();
  // The two statuses are swapped on purpose: 200 is the success of a crash report and 202 that of
  // a trace, so a check for any 2xx answer would let both pass.
  stand_in_.SetHttpReply(standin::kTraces, {200, "ok"});
  stand_in_.SetHttpReply(standin::kCrashReport, {202, ""});
  try {
    m.SendTrace("ns", "report", std::nullopt, json::object());
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sent trace was not accepted, status code: 200");
  }
  try {
    m.SendCrashReport("stack");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "sent crash report was not accepted, status code: 202");
  }
}

TEST_F(AnalyticsManagerTest, PayloadThatDoesNotEncodeIsAGenerateError) {
  auto& m = Make();
  try {
    // These two bytes are not valid UTF-8, so encoding throws. A crash log with the same bytes
    // would be sent with them replaced.
    m.SendTrace("ns", "report", std::nullopt, json("\xff\xfe"));
    ADD_FAILURE();
  } catch (const std::exception& e) {
    // Only the start is compared, as the rest is the JSON library's own text.
    EXPECT_TRUE(std::string(e.what()).starts_with("generate trace err: marshal trace err: ")) << e.what();
  }
  EXPECT_TRUE(SinkCalls().empty());
}

TEST_F(AnalyticsManagerTest, CrashReportHasAllTenKeys) {
  auto& m = Make();
  m.SendCrashReport("goroutine 1 [running]");
  auto calls = SinkCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "POST");
  EXPECT_EQ(calls[0].path, "/v1/crash");
  // Parsed as ordered_json to keep the keys in the order they were sent; plain json would sort
  // them and the comparison below would fail.
  auto body = nlohmann::ordered_json::parse(calls[0].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"product_line", "type", "console_model", "console_firmware_version",
                                            "anonymous_console_id", "anonymous_application_id", "version",
                                            "is_internal", "system_time", "crash_log"}));
  EXPECT_EQ(body["product_line"], "sundrel_application");
  EXPECT_EQ(body["type"], "app_crash");
  EXPECT_EQ(body["is_internal"], false);
  EXPECT_EQ(body["crash_log"], "goroutine 1 [running]");
  // The time differs on each run, so only its format is checked.
  EXPECT_NO_THROW(vask::timeutil::ParseRFC3339(body["system_time"].get<std::string>()));
}

TEST_F(AnalyticsManagerTest, ReleaseEnvChoosesEndpoints) {
  struct Case {
    json release;  // null: no section
    std::string env;
    bool dev;
  } cases[] = {{json{{"env", "dev"}}, "dev", true},
               {json{{"env", "prod"}}, "prod", false},
               {json{{"env", ""}}, "", false},
               {json(), "prod", false}};
  for (const auto& c : cases) {
    json config = config_;
    if (c.release.is_null()) {
      config.erase("release");
    } else {
      config["release"] = c.release;
    }
    orvane::ncore::testing::TestCore core(config);
    // Never connected: the environment and the addresses come from the configuration alone.
    auto ncore = orvane::ncore::New(core, nullptr);
    Manager m(core, *ncore, model_, settings_);
    EXPECT_EQ(m.ReleaseEnv(), c.env) << c.release.dump();
    EXPECT_EQ(m.Urls().trace, c.dev ? "http://127.0.0.1:1" : "http://" + stand_in_.Host()) << c.release.dump();
    EXPECT_EQ(m.Urls().crash_report, c.dev ? "http://127.0.0.1:1" : "http://" + stand_in_.Host());
  }
}

TEST_F(AnalyticsManagerTest, CrashHandlerLogsAndSends) {
  auto& m = Make();
  vask::logger::testing::LogCapture log;
  // Makes the upload fail, to show that ReportCrash returns normally and leaves the failure as the
  // last log line.
  stand_in_.SetHttpReply(standin::kCrashReport, {500, ""});
  ReportCrash(log.Logger(), m, "boom", "stack");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"error: panic: boom, stack", "info: start sending crash report...",
                                                   "error: send crash report err: sent crash report was not accepted, "
                                                   "status code: 500"}));
}

}  // namespace
}  // namespace orvane::internal::analytics

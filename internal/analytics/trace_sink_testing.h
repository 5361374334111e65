#pragma once

// The tests' road to the console core stand-in's trace sink: the
// framework's analytics manager over a real stand-in, and the program's
// analytics manager sending through it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/analytics/manager.h"
#include "orvane/internal/ncore/ncore.h"
#include "orvane/internal/ncore/testing_core.h"
#include "platform/ncore/standin.h"
#include "vask/logger/testing/log_capture.h"
#include "vask/websocket/conn/testing.h"

namespace sundrel::analytics {

// Reporting through the framework's manager to the console core stand-in's
// trace sink.
class AnalyticsSinkTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  class Model : public orvane::internal::analytics::ModelServices {
    orvane::internal::analytics::Manifest Manifest() const override { return {.name = "sundrel"}; }
    orvane::status::Status Status() const override { return {}; }
  };
  class NoSettings : public orvane::internal::analytics::Settings {
    std::string Value(std::string_view) const override { return {}; }
  };

  void Start(std::string send_diagnostics, std::optional<std::string> trace_url = std::nullopt) {
    stand_in_.Start();
    json info = sundrel::platform::ncore::DefaultInfo();
    info["sendDiagnostics"] = send_diagnostics;
    stand_in_.SetInfo(info);
    std::string sink = "http://" + stand_in_.Host();
    core_ = std::make_unique<orvane::ncore::testing::TestCore>(
        json{{"ncore", {{"host", stand_in_.Host()}, {"grpcAddress", stand_in_.GrpcAddress()}}},
             {"manifest", {{"name", "sundrel"}}},
             {"analytics", {{"traceURL", trace_url.value_or(sink)}, {"crashReportURL", sink}}}});
    orvane::ncore::Options o;
    o.info_interval = std::chrono::milliseconds(40);
    ncore_ = orvane::ncore::New(*core_, std::make_shared<orvane::event::Manager>(), o);
    ncore_->Connect();
    // The managers are built only once the snapshot shows the wanted diagnostics setting, so a
    // test does not race the first info. A timeout leaves Start alone, not the test, with
    // framework_ and manager_ still null.
    ASSERT_TRUE(vask::websocket::conn::testing::WaitFor(
        [&] { return ncore_->SysInfoSnapshot().send_diagnostics == send_diagnostics; }));
    framework_ = std::make_unique<orvane::internal::analytics::Manager>(*core_, *ncore_, model_, settings_);
    manager_ = std::make_shared<Manager>(log_.Logger(), FrameworkSender(*framework_), Settings{.retry_limit = 3},
                                         Backoff{std::chrono::milliseconds(5), std::chrono::milliseconds(20)});
  }
  void TearDown() override {
    // Null when Start was not called.
    if (ncore_) ncore_->Disconnect();
  }
  std::vector<sundrel::platform::ncore::HttpCall> Traces() {
    std::vector<sundrel::platform::ncore::HttpCall> out;
    for (auto& c : stand_in_.HttpCalls()) {
      // Crash reports share the host, so the path tells the traces apart.
      if (c.path == "/traces") out.push_back(c);
    }
    return out;
  }

  sundrel::platform::ncore::StandIn stand_in_;
  Model model_;
  NoSettings settings_;
  vask::logger::testing::LogCapture log_;
  std::unique_ptr<orvane::ncore::testing::TestCore> core_;
  std::unique_ptr<orvane::ncore::NCore> ncore_;
  std::unique_ptr<orvane::internal::analytics::Manager> framework_;
  std::shared_ptr<Manager> manager_;
};

}  // namespace sundrel::analytics

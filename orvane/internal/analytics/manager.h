#pragma once

// The framework's analytics: traces and crash reports uploaded to the
// maker's services, wrapped with the console's model, firmware and anonymous
// ids, and only while the console owner allows diagnostics.
//
//   analytics::Manager m(core, ncore, model_services, settings);
//   m.SendTrace("sundrel:application:events", "report", std::nullopt, payload);
//
// Errors are vask::errors::Error. A disabled upload throws the code
// kErrAnalyticsDisabled before anything is encoded or sent; an answer with a
// status other than the service's success status throws kind unavailable.
// Nothing is retried or queued: the caller decides.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/analytics/errors.h"
#include "orvane/internal/core/core.h"
#include "orvane/internal/ncore/core_client.h"
#include "orvane/internal/service/http/client/client.h"
#include "orvane/internal/status/status.h"
#include "orvane/pkg/analytics/analytics.h"

namespace orvane::internal::analytics {

using namespace orvane::analytics;

// The application's manifest as the analytics manager reads it.
struct Manifest {
  std::string name;
  std::string type;
  int port = 0;
  std::string ui_dir;
  std::string ui_cdn;
  std::string ui_index;
  std::string ui_version;
  std::string version;
  std::string swai_version;
  std::shared_ptr<const nlohmann::json> features;  // null: the manifest has none
};

// Where the manager takes the manifest and the status record from.
class ModelServices {
 public:
  virtual ~ModelServices() = default;
  virtual analytics::Manifest Manifest() const = 0;
  virtual orvane::status::Status Status() const = 0;
};

// The application settings as a key-value view ("applicationId").
class Settings {
 public:
  virtual ~Settings() = default;
  // Empty when the key has no value.
  virtual std::string Value(std::string_view key) const = 0;
};

// The upload addresses, from the section "analytics": "traceURL",
// "crashReportURL" (production) and "traceDevURL", "crashReportDevURL"
// (used when "release"."env" is exactly "dev"). Each is a base address; the
// paths "/traces" and "/v1/crash" are added to it.
struct Endpoints {
  std::string trace;
  std::string crash_report;
};
Endpoints ReadEndpoints(const orvane::core::Core& core);

inline constexpr std::chrono::milliseconds kRequestTimeout{5000};

class Manager {
 public:
  // Reads "release"."env" ("prod" without the section) and the endpoints
  // once. The references must outlive the manager.
  Manager(orvane::core::Core& core, orvane::ncore::CoreClient& ncore, const ModelServices& model,
          const Settings& settings);

  // PUT <trace>/traces, success 202. `metadata` is the trace's own "meta",
  // left out when absent.
  void SendTrace(std::string_view namespace_, std::string_view type, const std::optional<nlohmann::json>& metadata,
                 const nlohmann::json& payload) const;
  // POST <crash report>/v1/crash, success 200.
  void SendCrashReport(std::string_view crash_log) const;

  // Diagnostics are off only when the console says "none" (an empty value,
  // before the first system information arrives, counts as on).
  bool IsAnalyticsEnabled() const;
  const std::string& ReleaseEnv() const { return release_env_; }
  const Endpoints& Urls() const { return endpoints_; }

  // The bodies, as they are sent.
  Metainfo GenMeta() const;
  CrashReport GenCrashReport(std::string_view crash_log) const;

 private:
  void Upload(std::string_view method, const std::string& url, std::string body, int success_status,
              std::string_view create_err, std::string_view send_err, std::string_view rejected) const;

  orvane::service::http::client::HttpClient http_client_;
  orvane::ncore::CoreClient& ncore_;
  const ModelServices& model_;
  const Settings& settings_;
  std::string release_env_;
  Endpoints endpoints_;
};

// The application's panic handler body: logs "panic: <value>, <stack>",
// "start sending crash report...", sends the stack as a crash report and
// logs a failure as "send crash report err: <error>".
void ReportCrash(const vask::logger::Logger& logger, const Manager& manager, std::string_view panic_value,
                 std::string_view stack_trace);

}  // namespace orvane::internal::analytics

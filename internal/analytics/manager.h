#pragma once

// The program's analytics reporting: traces of its own use sent through the
// framework's analytics service with retries, the process-wide error
// reporter, the login event names and the API operation statistics.
//
//   auto m = std::make_shared<analytics::Manager>(logger, sender, analytics::ReadSettings(core.Config("analytics")));
//   m->SendTrace("events", metric);           // blocks while it retries
//   analytics::DefaultErrorSender().Install(m);
//
// Nothing here throws to its caller: failures are logged.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "orvane/internal/analytics/manager.h"
#include "vask/logger/logger.h"
#include "vask/retry/retry.h"

namespace sundrel::encryption::migration::analytics {
class Aggregator;
}  // namespace sundrel::encryption::migration::analytics
namespace sundrel::model {
struct ReportMetric;
}  // namespace sundrel::model

namespace sundrel::analytics {

// What reporting needs of the framework's analytics: one upload of a trace,
// throwing on failure (orvane::internal::analytics::kErrAnalyticsDisabled
// when the console owner does not allow diagnostics).
class TraceSender {
 public:
  virtual ~TraceSender() = default;
  virtual void SendTrace(std::string_view namespace_, std::string_view type, const std::optional<nlohmann::json>& metadata,
                         const nlohmann::json& payload) = 0;
};

// The framework's manager as a sender; it must outlive the result.
std::shared_ptr<TraceSender> FrameworkSender(const orvane::internal::analytics::Manager& manager);

// Section "analytics": "retryLimit" (tries of one trace, 3 when absent or
// not positive) and "reportSchedule" (the report job's cron schedule,
// "@daily" when absent).
struct Settings {
  int retry_limit = 3;
  std::string report_schedule = "@daily";
};
Settings ReadSettings(const nlohmann::json& section);

// The waits between the tries of a trace (vask/retry): `initial` after the
// first failed try, doubled after each further one up to `max`, not varied.
struct Backoff : vask::retry::Policy {
  Backoff(std::chrono::milliseconds initial = std::chrono::seconds(1),
          std::chrono::milliseconds max = std::chrono::seconds(30))
      : vask::retry::Policy{.initial = initial, .multiplier = 2, .randomization = 0, .max_interval = max} {}
};

inline constexpr std::string_view kTraceNamespaceFormat = "sundrel:application:{}";
inline constexpr std::string_view kTraceKindReport = "report";
inline constexpr std::string_view kNamespaceEvents = "events";
inline constexpr std::string_view kEventGeneralError = "general_error";
inline constexpr std::string_view kEventTypeError = "error";

class Manager {
 public:
  Manager(vask::logger::Logger logger, std::shared_ptr<TraceSender> sender, Settings settings, Backoff backoff = {});

  // Sends the payload as a trace "sundrel:application:<namespace>" of kind
  // "report", trying up to the retry limit with exponential back-off on the
  // caller's thread (an invalid trace or address is not tried again). A
  // final failure is logged "send trace err: <error>";
  // disabled diagnostics end it at once (debug "analytics is disabled, skip
  // sending <namespace> trace"). Returns whether the trace was accepted.
  bool SendTrace(std::string_view namespace_, const nlohmann::json& payload);
  // Logs "report general error: <text>" and sends an "events" trace
  // {event_name "general_error", event_type "error", error_msg text}.
  void SendGeneralError(std::string_view text);
  // Logs "report error: type: <category>, message: <text>" and sends an
  // "events" trace {event_name "<category>_error", event_type "error",
  // error_type category, error_msg text}.
  void SendError(std::string_view category, std::string_view text);

  const Settings& Config() const { return settings_; }

  // The state of the encrypted drives' mount-mode migration, asked afresh
  // each time a report is assembled. Until one is set the report leaves
  // the migration out (need_encryption_migration false, report null).
  void SetMigrationAggregator(std::shared_ptr<encryption::migration::analytics::Aggregator> aggregator);
  // Copies the migration state into the report: need_encryption_migration,
  // and encryption_migration_report {drive_count, snapshot_count, status,
  // personal_drive_failed_error_codes, shared_drive_failed_error_codes}
  // whenever a migration is needed (null otherwise). A failing read is
  // logged "get encryption migration report err: <error>" and leaves both
  // fields unchanged.
  void FillMigrationReport(model::ReportMetric& report);

 private:
  vask::logger::Logger logger_;
  std::shared_ptr<TraceSender> sender_;
  Settings settings_;
  Backoff backoff_;
  std::mutex migration_mu_;
  std::shared_ptr<encryption::migration::analytics::Aggregator> migration_;
};

// The process-wide error reporter. It does nothing until a manager is
// installed; it never fails.
class ErrorSender {
 public:
  void Install(std::shared_ptr<Manager> manager);
  void SendError(std::string_view category, std::string_view text);
  void SendGeneralError(std::string_view text);

 private:
  std::shared_ptr<Manager> Current();
  std::mutex mu_;
  std::shared_ptr<Manager> manager_;
};
ErrorSender& DefaultErrorSender();

// Login type ("norvi", "local_nos", "local_drive_portal",
// "cloud_drive_portal", "nid", "samba") to its analytics event name.
const std::map<std::string, std::string, std::less<>>& LoginSuccessEventNames();
const std::map<std::string, std::string, std::less<>>& LoginFailureEventNames();

}  // namespace sundrel::analytics

/*
 * Sends analytics traces with retries on the calling thread, and builds the error events,
 * migration fields and login event names that reporting uses. Error reports can enter through the
 * process-wide ErrorSender, which passes them to the installed Manager; the manager turns them
 * into event payloads for SendTrace. FillMigrationReport stands apart from that path and copies
 * the aggregator's state into a report. Manager and aggregator can both be replaced at run time,
 * so each is copied out under a mutex and used with the lock released.
 */
#include "internal/analytics/manager.h"

#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/encryption/migration/analytics/aggregator.h"
#include "internal/model/analytics.h"
#include "internal/model/encryption.h"
#include "vask/errors/error.h"
#include "vask/meta/meta.h"

namespace sundrel::analytics {

namespace fw = orvane::internal::analytics;

namespace {

class Framework : public TraceSender {
 public:
  explicit Framework(const fw::Manager& m) : m_(m) {}
  void SendTrace(std::string_view ns, std::string_view type, const std::optional<nlohmann::json>& metadata,
                 const nlohmann::json& payload) override {
    m_.SendTrace(ns, type, metadata, payload);
  }

 private:
  const fw::Manager& m_;
};

// Marshals to text and parses it back, so the payload has the shape vask's encoding gives the
// metric.
nlohmann::json EventPayload(const model::EventMetric& metric) { return nlohmann::json::parse(vask::meta::Marshal(metric)); }

}  // namespace

std::shared_ptr<TraceSender> FrameworkSender(const fw::Manager& manager) { return std::make_shared<Framework>(manager); }

Settings ReadSettings(const nlohmann::json& section) {
  Settings s;
  if (!section.is_object()) return s;
  if (auto it = section.find("retryLimit"); it != section.end() && it->is_number_integer() && it->get<int>() > 0) {
    s.retry_limit = it->get<int>();
  }
  if (auto it = section.find("reportSchedule"); it != section.end() && it->is_string() && !it->get<std::string>().empty()) {
    s.report_schedule = it->get<std::string>();
  }
  return s;
}

Manager::Manager(vask::logger::Logger logger, std::shared_ptr<TraceSender> sender, Settings settings, Backoff backoff)
    : logger_(std::move(logger)), sender_(std::move(sender)), settings_(std::move(settings)), backoff_(backoff) {
  // SendTrace takes the limit minus one as its number of retries, which a limit of 0 would make
  // negative.
  if (settings_.retry_limit < 1) settings_.retry_limit = 1;
}

bool Manager::SendTrace(std::string_view namespace_, const nlohmann::json& payload) {
  std::string name = fmt::format(fmt::runtime(kTraceNamespaceFormat), namespace_);
  vask::retry::Policy policy = backoff_;
  // The limit counts tries, the policy retries: 3 tries leave 2 waits, by default 1 s and 2 s.
  policy.max_retries = settings_.retry_limit - 1;
  vask::retry::Backoff waits(policy);
  for (;;) {
    // Stays empty when the trace is invalid or the retries are used up, which ends the loop with
    // the error log.
    std::optional<std::chrono::milliseconds> wait;
    try {
      sender_->SendTrace(name, kTraceKindReport, std::nullopt, payload);
      return true;
    } catch (const std::exception& e) {
      // Has to precede the retry decision, or disabled diagnostics could be retried and end up in
      // the log as an error.
      if (vask::errors::HasCode(e, fw::kErrAnalyticsDisabled)) {
        logger_.Debugf("analytics is disabled, skip sending {} trace", namespace_);
        return false;
      }
      // A trace that does not encode or an address that is not one stays so.
      if (vask::errors::KindOf(e) != vask::errors::Kind::kInvalid) wait = waits.Next();
      if (!wait) {
        logger_.Errorf("send trace err: {}", e.what());
        return false;
      }
    }
    // Sleeps outside the catch block, so the exception is released before the wait.
    std::this_thread::sleep_for(*wait);
  }
}

void Manager::SendGeneralError(std::string_view text) {
  logger_.Infof("report general error: {}", text);
  model::EventMetric metric;
  metric.name = std::string(kEventGeneralError);
  metric.type = std::string(kEventTypeError);
  metric.error_msg = std::string(text);
  // The result can be ignored, as SendTrace has logged a failed send itself; the caller is held
  // until the last try ends.
  SendTrace(kNamespaceEvents, EventPayload(metric));
}

void Manager::SendError(std::string_view category, std::string_view text) {
  logger_.Infof("report error: type: {}, message: {}", category, text);
  model::EventMetric metric;
  metric.name = fmt::format("{}_error", category);
  metric.type = std::string(kEventTypeError);
  metric.error_type = std::string(category);
  metric.error_msg = std::string(text);
  SendTrace(kNamespaceEvents, EventPayload(metric));
}

void Manager::SetMigrationAggregator(std::shared_ptr<encryption::migration::analytics::Aggregator> aggregator) {
  std::lock_guard lock(migration_mu_);
  migration_ = std::move(aggregator);
}

void Manager::FillMigrationReport(model::ReportMetric& report) {
  std::shared_ptr<encryption::migration::analytics::Aggregator> aggregator;
  {
    std::lock_guard lock(migration_mu_);
    // The copy keeps the aggregator alive through Get even if SetMigrationAggregator replaces it
    // meanwhile.
    aggregator = migration_;
  }
  if (!aggregator) return;
  encryption::migration::analytics::MigrationReport state;
  try {
    state = aggregator->Get();
  } catch (const std::exception& e) {
    logger_.Errorf("get encryption migration report err: {}", e.what());
    return;
  }
  report.need_encryption_migration = state.need_migration;
  // Cleared first, so that a value already in the caller's report does not survive the return
  // below.
  report.encryption_migration_report = nullptr;
  // Without a last migration there is no status or error code to copy; the detail stays null while
  // need_encryption_migration keeps the value just set.
  if (!state.last_migration) return;
  model::EncryptionMigrationReport out;
  out.drive_count = state.drive_count;
  out.snapshot_count = state.snapshot_count;
  out.status = state.last_migration->status;
  out.personal_drive_failed_error_codes = state.last_migration->personal_drive_failed_error_codes;
  out.shared_drive_failed_error_codes = state.last_migration->shared_drive_failed_error_codes;
  report.encryption_migration_report = vask::meta::Any(out.ToView());
}

void ErrorSender::Install(std::shared_ptr<Manager> manager) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
}

// Hands out a shared copy so that a send, which can block for seconds, runs without the lock; a
// manager replaced meanwhile lives until that send ends.
std::shared_ptr<Manager> ErrorSender::Current() {
  std::lock_guard lock(mu_);
  return manager_;
}

void ErrorSender::SendError(std::string_view category, std::string_view text) {
  // With no manager installed the report is dropped without a log line.
  if (auto m = Current()) m->SendError(category, text);
}

void ErrorSender::SendGeneralError(std::string_view text) {
  if (auto m = Current()) m->SendGeneralError(text);
}

ErrorSender& DefaultErrorSender() {
  // Initialised once, on the first call, even when several threads make it at the same time.
  static ErrorSender sender;
  return sender;
}

namespace {
// Serves both outcomes from one list of types, so the success and failure tables have the same
// keys.
std::map<std::string, std::string, std::less<>> LoginTable(bool success) {
  std::map<std::string, std::string, std::less<>> out;
  for (auto type : {model::kLoginTypeNorvi, model::kLoginTypeLocalNOS, model::kLoginTypeLocalDrivePortal,
                    model::kLoginTypeCloudDrivePortal, model::kLoginTypeNID, model::kLoginTypeSamba}) {
    out.emplace(std::string(type), model::LoginEventName(type, success));
  }
  return out;
}
}  // namespace

const std::map<std::string, std::string, std::less<>>& LoginSuccessEventNames() {
  // Built on first use and constant afterwards, so callers may keep the returned reference.
  static const auto table = LoginTable(true);
  return table;
}

const std::map<std::string, std::string, std::less<>>& LoginFailureEventNames() {
  static const auto table = LoginTable(false);
  return table;
}

}  // namespace sundrel::analytics

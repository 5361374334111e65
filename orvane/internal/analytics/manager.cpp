/*
 * Builds trace and crash report bodies from the console's system information, the application's
 * manifest and status and its settings, and uploads them as JSON. SendTrace and SendCrashReport
 * check the diagnostics choice first, then encode the body and hand it to Upload, which makes one
 * request and reports failures in the wording its caller passes in. The addresses are read once in
 * the constructor, but the diagnostics choice and the ids are read again for each upload.
 * ReportCrash sits on top and logs a failed upload instead of passing it on.
 */
#include "orvane/internal/analytics/manager.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vask/errors/error.h"

namespace orvane::internal::analytics {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// A section that is no object, a missing key and a value that is not a string all give the empty
// string, so a gap in the configuration does not throw here.
std::string Text(const nlohmann::json& section, const char* key) {
  if (!section.is_object()) return {};
  auto it = section.find(key);
  return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "2006-01-02T15:04:05+07:00" in the process's local time zone.
std::string LocalRFC3339(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long offset = tm.tm_gmtoff;
  // UTC is written as "Z", not as "+00:00".
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // Made positive before the division, or both the hours and the minutes would carry a minus sign.
  // An offset of -12600 gives 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, so "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset / 60 % 60);
}

bool IsHttpUrl(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

}  // namespace

Endpoints ReadEndpoints(const orvane::core::Core& core) {
  nlohmann::json section = core.Config("analytics");
  nlohmann::json release = core.Config("release");
  bool dev = Text(release, "env") == "dev";
  return {Text(section, dev ? "traceDevURL" : "traceURL"), Text(section, dev ? "crashReportDevURL" : "crashReportURL")};
}

Manager::Manager(orvane::core::Core& core, orvane::ncore::CoreClient& ncore, const ModelServices& model,
                 const Settings& settings)
    : http_client_(core.Logger("analytics"), "sundrel", "analytics"),
      ncore_(ncore),
      model_(model),
      settings_(settings),
      endpoints_(ReadEndpoints(core)) {
  http_client_.SetTimeout(kRequestTimeout);
  nlohmann::json release = core.Config("release");
  // Only a missing section counts as "prod". A section without a usable "env" leaves the name
  // empty, though ReadEndpoints still picks the production addresses for it.
  release_env_ = release.is_null() ? "prod" : Text(release, "env");
}

bool Manager::IsAnalyticsEnabled() const { return ncore_.SysInfoSnapshot().send_diagnostics != "none"; }

Metainfo Manager::GenMeta() const {
  // One snapshot fills the model, firmware and ids, so they belong together even if new system
  // information arrives meanwhile.
  auto info = ncore_.SysInfoSnapshot();
  Metainfo m;
  m.console_model = info.hardware.short_name;
  m.console_firmware_version = info.hardware.fw_version;
  m.anonymous_console_id = info.anonymous_device_id;
  m.anonymous_application_id = settings_.Value("applicationId");
  m.application_version = model_.Status().version;
  m.is_internal = info.is_internal_user;
  return m;
}

CrashReport Manager::GenCrashReport(std::string_view crash_log) const {
  Metainfo meta = GenMeta();
  CrashReport r;
  r.product_line = fmt::format("{}_application", model_.Manifest().name);
  r.type = "app_crash";
  r.console_model = std::move(meta.console_model);
  r.console_firmware_version = std::move(meta.console_firmware_version);
  r.anonymous_console_id = std::move(meta.anonymous_console_id);
  r.anonymous_application_id = std::move(meta.anonymous_application_id);
  r.version = std::move(meta.application_version);
  r.is_internal = meta.is_internal;
  r.system_time = LocalRFC3339(std::chrono::system_clock::now());
  r.crash_log = std::string(crash_log);
  return r;
}

void Manager::Upload(std::string_view method, const std::string& url, std::string body, int success_status,
                     std::string_view create_err, std::string_view send_err, std::string_view rejected) const {
  // An address missing from the configuration arrives here as just the path, such as "/traces",
  // and is refused before a request is made.
  if (!IsHttpUrl(url)) {
    throw Error(Kind::kInvalid, fmt::format("{}: invalid address \"{}\"", create_err, url));
  }
  orvane::service::http::client::Request request;
  request.method = std::string(method);
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  orvane::service::http::client::Response response;
  try {
    response = http_client_.Do({}, std::move(request));
  } catch (const std::exception& e) {
    throw Error(std::string(send_err), e);
  }
  // Exactly one status counts as success: a trace answered with 200 instead of 202 is a failure.
  if (response.status_code != success_status) {
    throw Error(Kind::kUnavailable, fmt::format("{}, status code: {}", rejected, response.status_code));
  }
}

void Manager::SendTrace(std::string_view namespace_, std::string_view type,
                        const std::optional<nlohmann::json>& metadata, const nlohmann::json& payload) const {
  if (!IsAnalyticsEnabled()) throw Error(Kind::kUnavailable, std::string(kErrAnalyticsDisabled), std::string(kErrAnalyticsDisabled));
  Trace trace;
  try {
    // The payload travels as a string of JSON inside the JSON body. dump throws on text that is
    // not valid UTF-8, so such a payload fails before anything is sent.
    trace.payload_data = payload.dump();
  } catch (const std::exception& e) {
    throw Error("generate trace err", Error(Kind::kInvalid, "marshal trace err", e));
  }
  // Dumped and parsed again to get from json to the ordered type the trace holds. A JSON null is
  // treated like absent metadata.
  if (metadata && !metadata->is_null()) trace.meta = std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::parse(metadata->dump()));
  TraceRequest request{{std::string(namespace_), std::string(type), GenMeta()}, std::move(trace)};
  std::string body;
  try {
    body = request.ToJSON().dump();
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, "marshal trace req err", e);
  }
  Upload("PUT", endpoints_.trace + "/traces", std::move(body), 202, "create put request for trace err",
         "send http request err", "sent trace was not accepted");
}

void Manager::SendCrashReport(std::string_view crash_log) const {
  if (!IsAnalyticsEnabled()) throw Error(Kind::kUnavailable, std::string(kErrAnalyticsDisabled), std::string(kErrAnalyticsDisabled));
  std::string body;
  try {
    // A stack trace is not always valid UTF-8; replace what is not.
    body = GenCrashReport(crash_log).ToJSON().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    throw Error(Kind::kInvalid, "marshal crash report err", e);
  }
  Upload("POST", endpoints_.crash_report + "/v1/crash", std::move(body), 200,
         "create post request for crash report err", "send crash report err", "sent crash report was not accepted");
}

void ReportCrash(const vask::logger::Logger& logger, const Manager& manager, std::string_view panic_value,
                 std::string_view stack_trace) {
  // Logged before the upload, so the panic is on record whatever happens to the report. The panic
  // value appears only here; the report carries just the stack.
  logger.Errorf("panic: {}, {}", panic_value, stack_trace);
  logger.Info("start sending crash report...");
  try {
    manager.SendCrashReport(stack_trace);
  } catch (const std::exception& e) {
    logger.Errorf("send crash report err: {}", e.what());
  }
}

}  // namespace orvane::internal::analytics

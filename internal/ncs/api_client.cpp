/*
 * Asks the account API for subscription, credentials, settings and usage, and turns its JSON
 * answers into structs. Each getter goes through Fetch, which serves a stored answer or runs Call;
 * Call sends the request with the device identity, renews that identity once on a 401 and maps
 * HTTP codes to errors. Credentials bypass the answer cache, the other three use it. mu_ guards
 * both the device identity and the cache, and it is not held while a request runs.
 */
#include "internal/ncs/api_client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/ncs/ncs.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::ncs {

namespace errs = vask::errors;
namespace http = orvane::service::http::client;
using nlohmann::json;

namespace {

// Answers up to 1 MiB; an error keeps 1 KiB of the body.
constexpr std::size_t kMaxAnswer = std::size_t{1} << 20;
constexpr std::size_t kErrorBody = 1024;

struct RouteInfo {
  const char* name;
  const char* path;
  const char* op;
};

// A missing key and a value of another type both read as empty text, so callers that need a field
// must test it themselves.
std::string Opt(const json& j, const char* key) { return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : ""; }
// Unlike Opt, this tells "no value" apart, and it counts an empty string as no value too.
std::optional<std::string> OptText(const json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string() || j[key].get<std::string>().empty()) return std::nullopt;
  return j[key].get<std::string>();
}
// Only JSON integers count: 1.5 or "10" gives 0, the same as a missing key.
std::int64_t Int(const json& j, const char* key) {
  return j.contains(key) && j[key].is_number_integer() ? j[key].get<std::int64_t>() : 0;
}

json Parse(std::string_view op, const std::string& body) {
  // The last argument turns off parse exceptions. Bad JSON then gives a discarded value, which is
  // no object and fails the test below, as do arrays and plain values.
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) throw errs::Newf(errs::Kind::kInternal, "{}: undecodable answer", op);
  return j;
}

}  // namespace

bool AllowedURL(std::string_view url, bool allow_plain_http) {
  if (url.starts_with("https://") && url.size() > 8) return true;
  return allow_plain_http && url.starts_with("http://") && url.size() > 7;
}

CloudAPIClient::CloudAPIClient(vask::logger::Logger logger, APIClientOptions options, CloudStatusSource status)
    : logger_(std::move(logger)),
      options_(std::move(options)),
      status_(std::move(status)),
      http_(http::New(logger_, "sundrel-ncs", "1")) {
  while (options_.base_url.ends_with('/')) options_.base_url.pop_back();
  if (!AllowedURL(options_.base_url, options_.allow_plain_http)) {
    throw errs::Invalid("ncs: the account API address must be an https URL");
  }
  if (options_.allow_plain_http) logger_.Warnf("ncs: plain http allowed for the cloud storage (test set-up)");
  http_.SetTimeout(options_.timeout);
}

// Returns the remembered identity unless renew is set. The source is asked without holding mu_, so
// a slow one doesn't block cache readers; callers arriving together may each ask it, and the last
// to finish is remembered. An incomplete identity throws before it is stored, leaving the earlier
// one in place.
orvane::cloudapi::CloudStatus CloudAPIClient::Device(const vask::ctx::Context& ctx, bool renew) {
  {
    std::lock_guard lock(mu_);
    if (device_ && !renew) return *device_;
  }
  auto status = status_(ctx);
  if (status.device_id.empty() || status.device_auth.empty()) {
    throw errs::Unavailable("ncs: the console has no cloud device identity");
  }
  std::lock_guard lock(mu_);
  device_ = status;
  return status;
}

http::Response CloudAPIClient::Send(const vask::ctx::Context& ctx, std::string_view path,
                                    const orvane::cloudapi::CloudStatus& device) const {
  http::Request req;
  req.method = "GET";
  req.url = options_.base_url + std::string(path);
  req.headers = {{"Accept", "application/json"},
                 {"x-qx-device-id", device.device_id},
                 {"x-qx-device-auth", device.device_auth}};
  try {
    return http_.Do(ctx, std::move(req));
  } catch (const errs::Error& e) {
    // Cancellation passes through unchanged so that callers can still recognise its kind. Other
    // transport errors become a cloud storage error with the path added.
    if (e.kind() == errs::Kind::kCanceled) throw;
    throw errs::Error(std::string(path), CloudStorageError(0, e.what()));
  }
}

std::string CloudAPIClient::Call(const vask::ctx::Context& ctx, Route route) {
  static constexpr RouteInfo kRoutes[] = {{"subscription", "/v1/subscription", "get subscription"},
                                          {"credentials", "/v1/credentials", "get credentials"},
                                          {"settings", "/v1/settings", "get settings"},
                                          {"usage", "/v1/usage", "get usage"}};
  // The enum value is the table index, so the rows must stay in the order of Route's values, and a
  // new route needs a row here.
  const RouteInfo& info = kRoutes[static_cast<int>(route)];
  auto resp = Send(ctx, info.path, Device(ctx, false));
  if (resp.status_code == 401) {
    // The device credentials may have changed: read them again, once.
    logger_.Infof("ncs: {} answered 401, renewing the device credentials", info.path);
    resp = Send(ctx, info.path, Device(ctx, true));
  }
  const int s = resp.status_code;
  if (s == 200) {
    // The limit applies to successful answers and is tested once the body has been received.
    if (resp.body.size() > kMaxAnswer) throw errs::Newf(errs::Kind::kInternal, "{}: answer too large", info.op);
    return std::move(resp.body);
  }
  // Reached with 401 only when the renewed identity was refused as well. The codes handled from
  // here to the switch mean the same for every route.
  if (s == 401) throw ErrUnauthorized();
  if (s == 422) throw ErrUnprocessableEntity();
  // Covers 500, 502, 503 and 504. 501 is left out and ends in the general error at the bottom.
  if (s == 500 || (s >= 502 && s <= 504)) {
    throw errs::Error(errs::Kind::kUnavailable, fmt::format("{}: {} (HTTP {})", info.op, kServerError, s),
                      std::string(kServerError));
  }
  switch (route) {
    case Route::kSubscription:
      if (s == 404) throw ErrNoSubscription();
      break;
    case Route::kCredentials:
      if (s == 403) {
        const auto j = json::parse(resp.body, nullptr, false);
        // Either field marks a suspended device. A 403 whose body is not a JSON object, or names
        // neither, is taken as a missing subscription.
        const bool suspended = j.is_object() && (Opt(j, "code") == "device_suspended" || Opt(j, "accessStatus") == "suspended");
        throw suspended ? ErrDeviceSuspended() : ErrNoSubscription();
      }
      if (s == 404) throw ErrHostNotFound();
      if (s == 409) throw ErrHostConflict();
      break;
    case Route::kSettings:
    case Route::kUsage:
      if (s == 403) throw ErrNoSubscription();
      if (s == 404) throw ErrHostNotFound();
      break;
  }
  std::string body = resp.body.substr(0, kErrorBody);
  throw errs::Newf(errs::Kind::kInternal, "{}: HTTP {}: {}", info.op, s, body);
}

// With cached set, returns a stored answer younger than cache_ttl or fetches a new one through
// flights_, keyed by route. If Call throws, nothing is stored, so failures are not cached and the
// next caller tries again.
std::string CloudAPIClient::Fetch(const vask::ctx::Context& ctx, Route route, bool cached) {
  if (!cached) return Call(ctx, route);
  const std::string name = std::to_string(static_cast<int>(route));
  const auto fresh = [&]() -> std::optional<std::string> {
    std::lock_guard lock(mu_);
    auto it = cache_.find(name);
    // The steady clock keeps changes of the system time from affecting the age. An answer exactly
    // cache_ttl old is already stale, so a TTL of 0 turns reuse off.
    if (it == cache_.end() || std::chrono::steady_clock::now() - it->second.at >= options_.cache_ttl) return std::nullopt;
    return it->second.body;
  };
  if (auto hit = fresh()) return *hit;
  return flights_.Do(name, [&] {
    // A caller that waited for the lock may find the answer already there.
    if (auto hit = fresh()) return *hit;
    std::string body = Call(ctx, route);
    // Locked only now, because Call takes mu_ itself through Device. The age counts from the
    // arrival of the answer, not from the start of the request.
    std::lock_guard lock(mu_);
    cache_[name] = Cached{body, std::chrono::steady_clock::now()};
    return body;
  });
}

SubscriptionInfo CloudAPIClient::GetSubscription(const vask::ctx::Context& ctx) {
  const json j = Parse("get subscription", Fetch(ctx, Route::kSubscription, true));
  SubscriptionInfo out;
  out.subscription_id = Opt(j, "subscriptionId");
  out.type = Opt(j, "type");
  out.status = Opt(j, "status");
  out.is_active = j.value("isActive", false);
  out.expired_at = OptText(j, "expiredAt");
  out.data_will_be_deleted_at = OptText(j, "dataWillBeDeletedAt");
  out.data_deleted_at = OptText(j, "dataDeletedAt");
  return out;
}

// Asks the server on each call, so the keys are never served from the cache. The result is
// returned only after the checks at the end have passed.
CredentialsResponse CloudAPIClient::GetCredentials(const vask::ctx::Context& ctx) {
  const json j = Parse("get credentials", Fetch(ctx, Route::kCredentials, false));
  CredentialsResponse out;
  out.endpoint = Opt(j, "endpoint");
  out.bucket = Opt(j, "bucket");
  out.prefix = Opt(j, "prefix");
  out.access_key_id = Opt(j, "accessKeyId");
  out.secret_access_key = Opt(j, "secretAccessKey");
  out.region = Opt(j, "region");
  // Without an expiry, expires_at keeps its default. One that is present but unreadable fails the
  // whole call instead of being ignored.
  if (const auto at = OptText(j, "expiresAt")) {
    try {
      out.expires_at = std::chrono::time_point_cast<std::chrono::system_clock::duration>(vask::timeutil::ParseRFC3339(*at));
    } catch (const errs::Error& e) {
      throw errs::Error("get credentials: expiresAt", e);
    }
  }
  if (j.contains("serverSideEncryption") && j["serverSideEncryption"].is_object()) {
    const json& e = j["serverSideEncryption"];
    out.encryption.algorithm = Opt(e, "algorithm");
    out.encryption.kms_key_id = Opt(e, "kmsKeyId");
  }
  if (j.contains("requiredMetadata") && j["requiredMetadata"].is_object()) {
    for (const auto& [k, v] : j["requiredMetadata"].items()) {
      // Metadata values that are not strings are dropped without an error.
      if (v.is_string()) out.required_metadata[k] = v.get<std::string>();
    }
  }
  out.access_level = Opt(j, "accessLevel");
  out.access_status = Opt(j, "accessStatus");
  // A 200 answer can report suspension too. Testing this before the endpoint and keys means a
  // suspended answer that lacks them is still reported as suspended.
  if (out.access_status == "suspended") throw ErrDeviceSuspended();
  // The endpoint comes from the server, so it has to meet the same scheme rule as the configured
  // base address.
  if (!AllowedURL(out.endpoint, options_.allow_plain_http)) {
    throw errs::Invalid("get credentials: the storage endpoint must be an https URL");
  }
  if (out.bucket.empty() || out.access_key_id.empty() || out.secret_access_key.empty()) {
    throw errs::Internal("get credentials: the answer lacks bucket or keys");
  }
  return out;
}

// A missing policy or limit reads as 0, so callers can't tell it from a 0 that was sent.
SettingsResponse CloudAPIClient::GetSettings(const vask::ctx::Context& ctx) {
  const json j = Parse("get settings", Fetch(ctx, Route::kSettings, true));
  SettingsResponse out;
  if (j.contains("retentionPolicy") && j["retentionPolicy"].is_object()) {
    out.retention_keep_versions = Int(j["retentionPolicy"], "keepVersions");
  }
  out.quota_limit_bytes = Int(j, "quotaLimitBytes");
  return out;
}

// Figures may be as old as cache_ttl, and a counter missing from the answer reads as 0.
UsageResponse CloudAPIClient::GetUsage(const vask::ctx::Context& ctx) {
  const json j = Parse("get usage", Fetch(ctx, Route::kUsage, true));
  UsageResponse out;
  out.host_used_bytes = Int(j, "hostUsedBytes");
  out.application_used_bytes = Int(j, "applicationUsedBytes");
  out.application_limit_bytes = Int(j, "applicationLimitBytes");
  out.total_used_bytes = Int(j, "totalUsedBytes");
  out.total_quota_bytes = Int(j, "totalQuotaBytes");
  return out;
}

}  // namespace sundrel::ncs

#pragma once

// The client of the family cloud storage account API: the console's
// subscription, its object storage credentials, its storage settings and its
// usage. Every call carries the console's device identity from the cloud
// status; a 401 answer renews that identity once and repeats the call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvane/internal/service/http/client/client.h"
#include "orvane/pkg/cloudapi/cloudapi.h"
#include "internal/ncs/ncs.h"
#include "pkg/singleflight/singleflight.h"
#include "vask/ctx/context.h"
#include "vask/errors/error.h"
#include "vask/logger/logger.h"

namespace sundrel::ncs {

struct SubscriptionInfo {
  std::string subscription_id;
  std::string type;
  std::string status;
  bool is_active = false;
  std::optional<std::string> expired_at;
  std::optional<std::string> data_will_be_deleted_at;
  std::optional<std::string> data_deleted_at;
};

struct ServerSideEncryption {
  // "AES256" or "aws:kms"; empty for none.
  std::string algorithm;
  // The KMS key of "aws:kms".
  std::string kms_key_id;
};

struct CredentialsResponse {
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string access_key_id;
  std::string secret_access_key;
  std::string region;
  // When the keys stop working; absent for keys without an end.
  std::optional<std::chrono::system_clock::time_point> expires_at;
  ServerSideEncryption encryption;
  // Object metadata every upload must carry.
  std::map<std::string, std::string> required_metadata;
  std::string access_level;
  std::string access_status;
};

struct SettingsResponse {
  std::int64_t retention_keep_versions = 0;
  std::int64_t quota_limit_bytes = 0;
};

struct UsageResponse {
  std::int64_t host_used_bytes = 0;
  std::int64_t application_used_bytes = 0;
  std::int64_t application_limit_bytes = 0;
  std::int64_t total_used_bytes = 0;
  std::int64_t total_quota_bytes = 0;
};

// Reads the console's cloud status (device id and device auth).
using CloudStatusSource = std::function<orvane::cloudapi::CloudStatus(const vask::ctx::Context&)>;

struct APIClientOptions {
  // scheme://host[:port], without a trailing "/".
  std::string base_url;
  // Allows an "http://" base URL and "http://" storage endpoints (tests).
  bool allow_plain_http = false;
  std::chrono::milliseconds timeout{30000};
  std::chrono::seconds cache_ttl{60};
};

class CloudAPIClient {
 public:
  // Throws vask::errors::Error (invalid) for a base URL that is not https
  // (nor http while plain http is allowed).
  CloudAPIClient(vask::logger::Logger logger, APIClientOptions options, CloudStatusSource status);

  SubscriptionInfo GetSubscription(const vask::ctx::Context& ctx);
  // Never cached: every call asks anew.
  CredentialsResponse GetCredentials(const vask::ctx::Context& ctx);
  SettingsResponse GetSettings(const vask::ctx::Context& ctx);
  UsageResponse GetUsage(const vask::ctx::Context& ctx);

  bool AllowPlainHttp() const { return options_.allow_plain_http; }

 private:
  struct Cached {
    std::string body;
    std::chrono::steady_clock::time_point at;
  };
  enum class Route { kSubscription, kCredentials, kSettings, kUsage };

  // The body of a 200 answer, from the cache when it is fresh.
  std::string Fetch(const vask::ctx::Context& ctx, Route route, bool cached);
  std::string Call(const vask::ctx::Context& ctx, Route route);
  orvane::service::http::client::Response Send(const vask::ctx::Context& ctx, std::string_view path,
                                               const orvane::cloudapi::CloudStatus& device) const;
  orvane::cloudapi::CloudStatus Device(const vask::ctx::Context& ctx, bool renew);

  vask::logger::Logger logger_;
  APIClientOptions options_;
  CloudStatusSource status_;
  orvane::service::http::client::HttpClient http_;

  std::mutex mu_;
  std::optional<orvane::cloudapi::CloudStatus> device_;
  std::map<std::string, Cached> cache_;
  singleflight::Group<std::string, std::string> flights_;
};

// True for "https://..." and, when plain http is allowed, "http://...".
bool AllowedURL(std::string_view url, bool allow_plain_http);

}  // namespace sundrel::ncs

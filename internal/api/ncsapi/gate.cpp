/*
 * Decides whether cloud storage backup is available by fetching a small JSON document and keeping
 * the parsed result for d_.ttl. Supported asks AccessConfig, which returns the cached entry or
 * goes through Fetch; Fetch reports problems by throwing, and Supported turns a throw into false.
 * The cache is an atomic pointer to an entry that is not changed once stored, so the const methods
 * share it without a lock.
 */
#include "internal/api/ncsapi/gate.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvane/internal/service/http/client/client.h"
#include "vask/errors/error.h"

namespace sundrel::api::ncsapi {

namespace hc = orvane::service::http::client;

CloudStorageGate::CloudStorageGate(GateDeps deps)
    : d_(std::move(deps)), http_(std::make_unique<hc::HttpClient>(d_.log, "sundrel-cloud-storage-gate", "1")) {
  http_->SetTimeout(d_.timeout);
}

// Defaulted here because the header only forward-declares HttpClient, and unique_ptr needs the
// complete type to delete it.
CloudStorageGate::~CloudStorageGate() = default;

std::chrono::steady_clock::time_point CloudStorageGate::Now() const {
  return d_.now ? d_.now() : std::chrono::steady_clock::now();
}

bool CloudStorageGate::Supported(const vask::ctx::Context& ctx) const {
  try {
    const auto config = AccessConfig(ctx);
    return config.enabled && config.released;
  } catch (const std::exception& e) {
    d_.log.Warnf("cloud storage gate: fail-closed: {}", e.what());
    return false;
  }
}

CloudStorageAccessConfig CloudStorageGate::AccessConfig(const vask::ctx::Context& ctx) const {
  if (auto cached = cache_.load(); cached && Now() < cached->expires) return cached->config;
  // A throw from Fetch leaves the cache untouched. The lifetime starts after the answer: with a
  // ttl of 300 s, a document fetched at 1000 s serves up to 1299 s and is stale at 1300 s.
  auto fresh = std::make_shared<Cached>(Cached{Fetch(ctx), {}});
  fresh->expires = Now() + d_.ttl;
  cache_.store(fresh);
  return fresh->config;
}

CloudStorageAccessConfig CloudStorageGate::Fetch(const vask::ctx::Context& ctx) const {
  if (d_.config_url.empty()) throw vask::errors::Invalid("build request: no access configuration address");
  hc::Response r;
  try {
    r = http_->Do(ctx, hc::Request{.method = "GET", .url = d_.config_url});
  } catch (const std::exception& e) {
    throw vask::errors::Error("fetch access config", e);
  }
  if (r.status_code != 200) throw vask::errors::Unavailable(fmt::format("fetch access config: HTTP {}", r.status_code));
  if (r.body.size() > kMaxAccessConfigBytes) {
    throw vask::errors::Invalid(fmt::format("decode access config: document larger than {} bytes", kMaxAccessConfigBytes));
  }
  // With exceptions off, malformed text yields a discarded value, which the is_object check below
  // rejects.
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  const auto flag = [&](const char* key) {
    const auto it = j.find(key);
    // A missing or null flag reads as false, but a wrong type such as "yes" throws and so is not
    // cached.
    if (it == j.end() || it->is_null()) return false;
    if (!it->is_boolean()) throw vask::errors::Invalid(fmt::format("decode access config: {} is not a boolean", key));
    return it->get<bool>();
  };
  if (!j.is_object()) throw vask::errors::Invalid("decode access config: not a JSON object");
  CloudStorageAccessConfig out;
  out.enabled = flag("enabled");
  out.released = flag("released");
  if (const auto it = j.find("url"); it != j.end() && it->is_string()) out.url = it->get<std::string>();
  return out;
}

bool CloudStorageSupported(const CloudStorageGate* gate, const vask::ctx::Context& ctx) {
  return gate != nullptr && gate->Supported(ctx);
}

}  // namespace sundrel::api::ncsapi

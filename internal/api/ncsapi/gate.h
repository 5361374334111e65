#pragma once

// The cloud storage gate: whether the cloud storage backup is enabled and
// released for this console, read from the remote access configuration
// document ({"enabled", "released", "url"}) at `cloudStorage.accessConfigURL`
// and trusted for five minutes. Every failure (no address, unreachable,
// slower than 5 s, not 200, more than 64 KiB, not the document) counts as
// not available and is not cached, so the next call asks again.
//
//   CloudStorageGate gate({.log = log, .config_url = url});
//   if (gate.Supported(ctx)) ...

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "vask/ctx/context.h"
#include "vask/logger/logger.h"

namespace orvane::service::http::client {
class HttpClient;
}  // namespace orvane::service::http::client

namespace sundrel::api::ncsapi {

struct CloudStorageAccessConfig {
  bool enabled = false;
  bool released = false;
  std::string url;  // read, not used by the gate
};

struct GateDeps {
  vask::logger::Logger log;
  std::string config_url;  // empty: never available
  std::chrono::seconds ttl{300};
  std::chrono::milliseconds timeout{5000};
  // The current time; none: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The largest configuration document read.
inline constexpr std::size_t kMaxAccessConfigBytes = 64 * 1024;

class CloudStorageGate {
 public:
  explicit CloudStorageGate(GateDeps deps);
  ~CloudStorageGate();

  bool Supported(const vask::ctx::Context& ctx) const;
  // The cached configuration while it is trusted, else a fresh one; throws
  // the fetch failure (the cache stays as it was).
  CloudStorageAccessConfig AccessConfig(const vask::ctx::Context& ctx) const;

 private:
  struct Cached {
    CloudStorageAccessConfig config;
    std::chrono::steady_clock::time_point expires;
  };
  CloudStorageAccessConfig Fetch(const vask::ctx::Context& ctx) const;
  std::chrono::steady_clock::time_point Now() const;

  GateDeps d_;
  std::unique_ptr<orvane::service::http::client::HttpClient> http_;
  mutable std::atomic<std::shared_ptr<const Cached>> cache_;
};

// A missing gate answers false.
bool CloudStorageSupported(const CloudStorageGate* gate, const vask::ctx::Context& ctx);

}  // namespace sundrel::api::ncsapi

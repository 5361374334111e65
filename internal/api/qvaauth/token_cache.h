#pragma once

// An expiring least-recently-used cache of one-time login tokens, in memory
// only. Every member is safe to call from any thread.
//
//   TokenCache cache(32, std::chrono::seconds(15));
//   cache.Add(id, {sso_id, token});
//   if (auto t = cache.Take(id)) answer(*t);  // a second Take finds nothing
//
// An entry is never returned once it is as old as the lifetime; a background
// sweep drops expired entries so that no credential stays held longer than
// a sweep interval beyond its life.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/util/expiringlru/expiring_lru.h"
#include "vask/meta/meta.h"

namespace sundrel::api::qvaauth {

// What a token id hands out, once.
struct QVAAuthToken {
  std::string sso_id;
  std::string token;

  vask::meta::Any ToBrief() const { return *this; }
  vask::meta::Any ToDetail() const { return *this; }
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("QVAAuthToken", F("SSOID", "ssoId", &QVAAuthToken::sso_id),
                              F("Token", "token", &QVAAuthToken::token));
  }
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

class TokenCache {
 public:
  // `clock` defaults to the steady clock; the sweep runs every
  // `sweep_interval` until destruction.
  TokenCache(std::size_t capacity, std::chrono::milliseconds lifetime, Clock clock = {},
             std::chrono::milliseconds sweep_interval = std::chrono::seconds(1));
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Adds or replaces the entry; at capacity the least recently used one goes.
  void Add(const std::string& id, QVAAuthToken value);
  // Removes the entry for `id` in one step, and returns it only when it had
  // not expired.
  std::optional<QVAAuthToken> Take(const std::string& id);
  // Entries held, expired ones not yet swept included.
  std::size_t Size() const;
  // Drops every expired entry.
  void Sweep();

 private:
  const std::chrono::milliseconds sweep_interval_;
  expiringlru::ExpiringLRU<std::string, QVAAuthToken> entries_;
  std::mutex sweep_mu_;
  std::condition_variable_any wake_;
  std::jthread sweeper_;  // last: stops before the members it uses go
};

}  // namespace sundrel::api::qvaauth

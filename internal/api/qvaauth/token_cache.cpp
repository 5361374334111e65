#include "internal/api/qvaauth/token_cache.h"

namespace sundrel::api::qvaauth {

TokenCache::TokenCache(std::size_t capacity, std::chrono::milliseconds lifetime, Clock clock,
                       std::chrono::milliseconds sweep_interval)
    : sweep_interval_(sweep_interval),
      entries_(capacity == 0 ? 1 : capacity, lifetime,
               clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(sweep_mu_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, sweep_interval_, [] { return false; });
      if (stop.stop_requested()) break;
      entries_.RemoveExpired();
    }
  });
}

TokenCache::~TokenCache() {
  sweeper_.request_stop();
  sweeper_.join();
}

void TokenCache::Add(const std::string& id, QVAAuthToken value) {
  entries_.RemoveExpired();
  entries_.Add(id, std::move(value));
}

std::optional<QVAAuthToken> TokenCache::Take(const std::string& id) { return entries_.Take(id); }

std::size_t TokenCache::Size() const { return entries_.Size(); }

void TokenCache::Sweep() { entries_.RemoveExpired(); }

}  // namespace sundrel::api::qvaauth

#include "internal/api/qvaauth/token_cache.h"

namespace sundrel::api::qvaauth {

TokenCache::TokenCache(std::size_t capacity, std::chrono::milliseconds lifetime, Clock clock,
                       std::chrono::milliseconds sweep_interval)
    : capacity_(capacity == 0 ? 1 : capacity),
      lifetime_(lifetime),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      sweep_interval_(sweep_interval) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      wake_.wait_for(lock, stop, sweep_interval_, [] { return false; });
      if (stop.stop_requested()) break;
      SweepLocked(clock_());
    }
  });
}

TokenCache::~TokenCache() {
  sweeper_.request_stop();
  sweeper_.join();
}

void TokenCache::Add(const std::string& id, QVAAuthToken value) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  if (auto it = index_.find(id); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  while (order_.size() >= capacity_) {
    index_.erase(order_.back().id);
    order_.pop_back();
  }
  order_.push_front(Entry{id, std::move(value), now});
  index_[id] = order_.begin();
}

std::optional<QVAAuthToken> TokenCache::Take(const std::string& id) {
  auto now = clock_();
  std::lock_guard lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  Entry entry = std::move(*it->second);
  order_.erase(it->second);
  index_.erase(it);
  if (Expired(entry, now)) return std::nullopt;
  return std::move(entry.value);
}

std::size_t TokenCache::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

void TokenCache::Sweep() {
  auto now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
}

void TokenCache::SweepLocked(std::chrono::steady_clock::time_point now) {
  // Entries only enter at the front, so the back is the oldest.
  while (!order_.empty() && Expired(order_.back(), now)) {
    index_.erase(order_.back().id);
    order_.pop_back();
  }
}

}  // namespace sundrel::api::qvaauth

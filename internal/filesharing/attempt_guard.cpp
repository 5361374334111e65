/*
 * Keeps one limiter for each pair of link token and client address in a two-level map. Allow
 * creates it at the first failure, and the clean-up methods drop entries, after which counting
 * starts afresh. One mutex covers the map and the limiters' answers.
 */
#include "internal/filesharing/attempt_guard.h"

#include <algorithm>

namespace sundrel::filesharing {

AttemptGuard::AttemptGuard(int max_attempts, std::chrono::nanoseconds window, slidingwindow::Clock now)
    : max_attempts_(std::max(max_attempts, 2)), window_(window), now_(std::move(now)) {}

std::chrono::steady_clock::time_point AttemptGuard::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

bool AttemptGuard::Allow(const std::string& token, const std::string& address) {
  slidingwindow::Limiter* limiter = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& entry = limiters_[token][address];
    // With max_attempts 5 the limiter admits 4, so the fifth failure in a window is refused. The
    // constructor's minimum of 2 keeps this at 1 or more.
    if (!entry.limiter) entry.limiter = slidingwindow::New(window_, max_attempts_ - 1, now_);
    entry.last_attempt = Now();
    limiter = entry.limiter.get();
    // Decided under the guard's lock too, so that a clean-up cannot free
    // the limiter while it answers.
    return limiter->Allow();
  }
}

void AttemptGuard::CleanUp() {
  std::lock_guard lock(mu_);
  const auto now = Now();
  for (auto it = limiters_.begin(); it != limiters_.end();) {
    for (auto e = it->second.begin(); e != it->second.end();) {
      // erase returns the following iterator, so the loop must not advance after it.
      e = now - e->second.last_attempt > window_ ? it->second.erase(e) : std::next(e);
    }
    it = it->second.empty() ? limiters_.erase(it) : std::next(it);
  }
}

void AttemptGuard::CleanUpByToken(const std::string& token) {
  std::lock_guard lock(mu_);
  limiters_.erase(token);
}

void AttemptGuard::CleanUpByRequestIP(const std::string& token, const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = limiters_.find(token);
  if (it == limiters_.end()) return;
  it->second.erase(address);
  if (it->second.empty()) limiters_.erase(it);
}

void AttemptGuard::CleanUpAll() {
  std::lock_guard lock(mu_);
  limiters_.clear();
}

}  // namespace sundrel::filesharing

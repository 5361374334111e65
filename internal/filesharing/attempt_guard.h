#pragma once

// Failed password attempts on share links, counted per link and per client
// address within a sliding window: the guest API deletes a link once a
// client's failures pass the limit.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/slidingwindow/limiter.h"

namespace sundrel::filesharing {

class AttemptGuard {
 public:
  // `max_attempts` - 1 failures within any `window` are allowed, the
  // max_attempts-th is not. Below 2 it is taken as 2: one failure is
  // always allowed.
  AttemptGuard(int max_attempts, std::chrono::nanoseconds window, slidingwindow::Clock now = {});

  // Records one failed attempt; whether it is still within the limit.
  bool Allow(const std::string& token, const std::string& address);
  int MaxAttempts() const { return max_attempts_; }
  // Forgets the clients whose last failure lies more than the window back.
  void CleanUp();
  void CleanUpByToken(const std::string& token);
  void CleanUpByRequestIP(const std::string& token, const std::string& address);
  void CleanUpAll();

 private:
  struct Entry {
    std::unique_ptr<slidingwindow::Limiter> limiter;
    std::chrono::steady_clock::time_point last_attempt;
  };
  std::chrono::steady_clock::time_point Now() const;

  const int max_attempts_;
  const std::chrono::nanoseconds window_;
  slidingwindow::Clock now_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, Entry>> limiters_;
};

}  // namespace sundrel::filesharing

#pragma once

// The autolink tokens handed out by the adoption manager, each kept under
// its first 32 characters for 60 seconds.

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "orvane/internal/adoption/errors.h"

namespace orvane::internal::adoption {

inline constexpr std::chrono::seconds kTokenLifetime{60};

class Tokens {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `clock` defaults to the steady clock; tests pass their own.
  explicit Tokens(Clock clock = {});

  // Stores the token (at least 32 characters) under its id and returns the
  // id; an entry with the same id is replaced and its lifetime restarts.
  std::string Insert(const std::string& token);
  // Throws "token format is invalid" (an id not exactly 32 bytes) or
  // "token not found in cache" (unknown or expired). Does not remove.
  std::string Retrieve(std::string_view id) const;
  // Removes that id.
  std::function<void()> ExpiryFn(const std::string& id);

 private:
  struct Entry {
    std::string value;
    std::chrono::steady_clock::time_point expires;
  };
  void Purge(std::chrono::steady_clock::time_point now);
  Clock clock_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> cache_;
};

}  // namespace orvane::internal::adoption

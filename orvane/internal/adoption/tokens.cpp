/*
 * Keeps tokens in a map under their first 32 bytes until a deadline passes. Insert sweeps out
 * expired entries before it stores a new one, while Retrieve reads under a shared lock and so
 * treats an expired entry still in the map as missing. The function from ExpiryFn erases one id
 * under the same mutex.
 */
#include "orvane/internal/adoption/tokens.h"

#include <mutex>

#include "vask/errors/error.h"

namespace orvane::internal::adoption {

Tokens::Tokens(Clock clock) : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void Tokens::Purge(std::chrono::steady_clock::time_point now) {
  // The caller must hold mu_ exclusively. erase returns the next iterator, so the loop goes on
  // after a removal.
  for (auto it = cache_.begin(); it != cache_.end();) it = it->second.expires <= now ? cache_.erase(it) : std::next(it);
}

std::string Tokens::Insert(const std::string& token) {
  if (token.size() < 32) throw vask::errors::Invalid(std::string(kErrTokenFormatInvalid), std::string(kErrTokenFormatInvalid));
  std::string id = token.substr(0, 32);
  const auto now = clock_();
  std::unique_lock lock(mu_);
  Purge(now);  // expired entries go here instead of on a timer each
  cache_.insert_or_assign(id, Entry{token, now + kTokenLifetime});
  return id;
}

std::string Tokens::Retrieve(std::string_view id) const {
  if (id.size() != 32) throw vask::errors::Invalid(std::string(kErrTokenFormatInvalid), std::string(kErrTokenFormatInvalid));
  const auto now = clock_();
  std::shared_lock lock(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end() || it->second.expires <= now) {
    throw vask::errors::NotFound(std::string(kErrTokenNotFound), std::string(kErrTokenNotFound));
  }
  return it->second.value;
}

std::function<void()> Tokens::ExpiryFn(const std::string& id) {
  return [this, id] {
    std::unique_lock lock(mu_);
    cache_.erase(id);
  };
}

}  // namespace orvane::internal::adoption

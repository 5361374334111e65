#include "internal/protect/m365backup/onboarding/signin.h"

#include <openssl/sha.h>

#include <algorithm>

#include <fmt/format.h>

#include "vask/errors/error.h"

namespace sundrel::protect::m365backup::onboarding {
namespace {

using vask::errors::Error;

std::string Sha256(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace

std::string StateDigest(std::string_view state) {
  const std::string d = Sha256(state);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", static_cast<unsigned char>(d[0]), static_cast<unsigned char>(d[1]),
                     static_cast<unsigned char>(d[2]), static_cast<unsigned char>(d[3]));
}

DeviceAuth GetDeviceAuth(const vask::ctx::Context& ctx, const CloudStatusFunc& status) {
  CloudStatus s;
  try {
    if (!status) throw vask::errors::Unavailable("no cloud status");
    s = status(ctx);
  } catch (const std::exception& e) {
    throw Error("get cloud status", e);
  }
  if (!s.enabled || !s.connected) throw vask::errors::Unavailable("device not connected to cloud");
  if (s.device_id.empty() || s.device_auth.empty()) {
    throw vask::errors::Unavailable("device auth not available (deviceId or deviceAuth empty)");
  }
  return {s.device_id, s.device_auth};
}

ConsentStates::ConsentStates(Clock now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void ConsentStates::Record(const std::string& state, const std::string& user_id, std::int64_t expires_at) {
  using namespace std::chrono;
  const system_clock::time_point now = now_();
  // Epoch milliseconds, or seconds for a value too small to be those.
  system_clock::time_point expires = expires_at > 100'000'000'000 ? system_clock::time_point(milliseconds(expires_at))
                                                                  : system_clock::time_point(seconds(expires_at));
  if (expires_at <= 0 || expires <= now) expires = now + kDefaultLifetime;
  std::lock_guard lock(mu_);
  std::erase_if(pending_, [&](const Entry& e) { return e.expires <= now; });
  while (pending_.size() >= kMaxPending) pending_.pop_front();
  pending_.push_back({Sha256(state), user_id, expires});
}

bool ConsentStates::Take(const std::string& state, const std::string& user_id) {
  const std::string digest = Sha256(state);
  const auto now = now_();
  std::lock_guard lock(mu_);
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Entry& e) { return e.digest == digest; });
  if (it == pending_.end()) return false;
  const bool ok = it->user_id == user_id && now < it->expires;
  // Another user's attempt leaves the state to its owner.
  if (ok || now >= it->expires) pending_.erase(it);
  return ok;
}

std::size_t ConsentStates::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace sundrel::protect::m365backup::onboarding

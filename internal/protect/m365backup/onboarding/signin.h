#pragma once

// What the interactive sign-in of onboarding needs of the console: the
// device id and device token of the console core's cloud status, by which
// the console cloud's authentication service knows the console (the calls
// to that service are the API's, onboarding_handlers.h).
//
//   DeviceAuth dev = GetDeviceAuth(ctx, status_fn);
//
// ConsentStates remembers the states handed out, so that only the console
// user who started a sign-in can complete it, once, before it expires.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vask/ctx/context.h"

namespace sundrel::protect::m365backup::onboarding {

// What onboarding reads of the console's cloud status.
struct CloudStatus {
  bool enabled = false;
  bool connected = false;
  std::string device_id;
  std::string device_auth;
};
using CloudStatusFunc = std::function<CloudStatus(const vask::ctx::Context&)>;

struct DeviceAuth {
  std::string device_id;
  std::string device_auth;
};
// "get cloud status: ...", "device not connected to cloud", "device auth not
// available (deviceId or deviceAuth empty)".
DeviceAuth GetDeviceAuth(const vask::ctx::Context& ctx, const CloudStatusFunc& status);

// The first 8 hex digits of the SHA-256 of a state: how logs name it.
std::string StateDigest(std::string_view state);

class ConsentStates {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::size_t kMaxPending = 64;
  static constexpr std::chrono::minutes kDefaultLifetime{10};

  explicit ConsentStates(Clock now = {});

  // `expires_at` as the cloud gave it: epoch milliseconds (or seconds);
  // anything not in the future gives 10 minutes. The oldest state goes
  // when 64 are pending.
  void Record(const std::string& state, const std::string& user_id, std::int64_t expires_at);
  // True, and the state is used up, when it was recorded for this user,
  // has not expired and was not taken before.
  bool Take(const std::string& state, const std::string& user_id);
  std::size_t Pending() const;

 private:
  struct Entry {
    std::string digest;  // SHA-256 of the state
    std::string user_id;
    std::chrono::system_clock::time_point expires;
  };
  Clock now_;
  mutable std::mutex mu_;
  std::deque<Entry> pending_;
};

}  // namespace sundrel::protect::m365backup::onboarding

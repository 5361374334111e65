#pragma once

// Test support: a clock that jumps instead of waiting (recording every
// wait), and a Graph stand-in with one tenant and one application.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/protect/msgraph/auth.h"
#include "internal/protect/msgraph/transport.h"
#include "platform/msgraph/standin.h"

namespace sundrel::protect::msgraph::testing {

class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(const vask::ctx::Context& ctx, std::chrono::nanoseconds d) override {
    std::function<void(int)> hook;
    int n = 0;
    {
      std::lock_guard lock(mu_);
      if (ctx.Done()) return false;
      waits_.push_back(d);
      now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
      n = static_cast<int>(waits_.size());
      hook = on_sleep_;
    }
    if (hook) hook(n);
    return !ctx.Done();
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  std::vector<std::chrono::nanoseconds> Waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Runs after the n-th wait (1-based), outside the clock's lock.
  void OnSleep(std::function<void(int)> hook) {
    std::lock_guard lock(mu_);
    on_sleep_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  std::vector<std::chrono::nanoseconds> waits_;
  std::function<void(int)> on_sleep_;
};

inline constexpr const char* kTenant = "tenant-1";
inline constexpr const char* kAppID = "app-1";
inline constexpr const char* kSecret = "app-1-secret";

struct GraphFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  platform::msgraph::StandIn standin;

  GraphFixture() {
    standin.Start();
    standin.AddTenant(kTenant, "Tenant One");
    standin.AddApplication(kTenant, kAppID, kSecret);
  }

  AuthSettings Settings() const {
    return {.login_base_url = standin.IdentityURL(), .graph_base_url = standin.GraphURL(), .allow_plain_http = true,
            .clock = clock};
  }

  // A tenant client as the backup builds one: secret provider, default policy.
  std::shared_ptr<Client> TenantClient(std::string secret = kSecret) {
    auto c = NewClient({.base_url = standin.GraphURL(), .allow_plain_http = true, .clock = clock,
                        .low_speed_time = std::chrono::seconds(1)});
    c->SetAuthProvider(NewClientSecretAuthProvider(Settings(), kTenant, kAppID, std::move(secret)))
        .WithDefaultRetryPolicy();
    return c;
  }

  int Count(const std::string& origin, const std::string& path) {
    int n = 0;
    for (const auto& r : standin.Requests()) n += r.origin == origin && r.path == path;
    return n;
  }

  void Fault(const std::string& path, int count, int status, std::string retry_after = "", std::string body = "",
             std::string kind = "status") {
    platform::msgraph::FaultRule r;
    r.path = path;
    r.count = count;
    r.status = status;
    r.retry_after = std::move(retry_after);
    r.body = std::move(body);
    r.kind = std::move(kind);
    standin.AddFault(r);
  }

  void AddUsers(int n) {
    for (int i = 0; i < n; ++i) {
      standin.AddUser(kTenant, {{"id", "user-" + std::to_string(i)},
                                {"displayName", "User " + std::to_string(i)},
                                {"userPrincipalName", "user" + std::to_string(i) + "@tenant.example"}});
    }
  }
};

}  // namespace sundrel::protect::msgraph::testing

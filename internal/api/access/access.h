#pragma once

// Access reports of the web front end and the login pages: a signed-in user
// opened the storage application, or a login attempt failed. Each report
// becomes a legacy event and a catalog event through the event center, and
// an analytics event.
//
//   auto access = std::make_shared<access::AccessAPIHandler>(std::move(deps));
//   // v1 table (the second entry is public, served under "/public/api"):
//   {"POST", "/v1/access", [access](Context& c) { access->HandleAccess(c); }, false},
//   {"POST", "/v1/unauthenticated-access", [access](Context& c) { access->HandleUnauthenticatedAccess(c); }, true},
//
// Anyone can reach the failed-login route, and its events raise alarms, so
// it is limited per client address (Deps::failed_reports_per_minute, beyond
// it 429 and nothing is reported) and its texts are capped in length.
// Both handlers answer through the Context and never throw.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/access/lookups.h"
#include "internal/analytics/manager.h"
#include "internal/eventcenter/center.h"
#include "internal/model/analytics.h"
#include "internal/model/sys_event.h"
#include "internal/model/user.h"
#include "vask/database/db.h"
#include "vask/http/router/context.h"
#include "vask/http/server/http.h"
#include "vask/logger/logger.h"
#include "vask/meta/meta.h"
#include "vask/workers/task_group.h"

namespace sundrel::api::access {

inline constexpr std::string_view kAccessPath = "/v1/access";
inline constexpr std::string_view kUnauthenticatedAccessPath = "/v1/unauthenticated-access";
// The family's cloud web portal, shown for "norvi" logins.
inline constexpr std::string_view kDefaultPortalHost = "portal.norvi.example";
inline constexpr std::string_view kIdentityPortal = "Idrelle";
inline constexpr int kDefaultFailedReportsPerMinute = 10;
inline constexpr std::size_t kMaxUsernameBytes = 256;
inline constexpr std::size_t kMaxErrorCodeBytes = 64;

struct AccessReq {
  std::string login_type;
  static constexpr auto Fields() {
    using vask::meta::F;
    return vask::meta::Record("accessReq", F("LoginType", "LoginType", &AccessReq::login_type, "required"));
  }
};

struct UnauthedAccessReq {
  std::string username;
  std::string login_type;
  std::string error_code;
  static constexpr auto Fields() {
    using vask::meta::F;
    using R = UnauthedAccessReq;
    return vask::meta::Record("unauthedAccessReq",
                              F("Username", "Username", &R::username, "required_if=LoginType local_drive_portal"),
                              F("LoginType", "LoginType", &R::login_type, "required"),
                              F("ErrorCode", "ErrorCode", &R::error_code));
  }
};

// "invalid login type: <value>" unless it is one of the six types.
void ValidateLoginType(std::string_view login_type);

struct ClientInfo {
  std::string platform;  // "Others" when not recognised
  std::string client;    // "others" when not recognised
  std::string address;   // the last X-Forwarded-For entry, or ""
};
ClientInfo GetClientInfo(const vask::http::server::Headers& headers);
// "Others" shown as "Other OS".
std::string DisplayPlatform(std::string_view platform);

// The legacy events. `source_address` feeds ". Source IP: %s" for the two
// portal types.
model::SysEvent GenWebAccessSuccessSysEvent(std::string_view login_type, std::string_view platform,
                                            std::string_view address_shown, std::string_view source_address,
                                            const model::NosUser& user, std::string_view portal_host);
model::SysEvent GenWebAccessUnauthenticatedSysEvent(std::string_view username, std::string_view login_type,
                                                    std::string_view platform, std::string_view address_shown,
                                                    std::string_view source_address, std::string_view portal_host);

// A token bucket per key: `per_minute` tokens, refilled evenly over a
// minute. Keys whose bucket is full again are forgotten.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  RateLimiter(int per_minute, Clock clock);
  // Takes one token; false when none is left.
  bool Allow(const std::string& key);

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };
  void Prune(std::chrono::steady_clock::time_point now);

  int per_minute_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Bucket> buckets_;
  std::chrono::steady_clock::time_point last_prune_{};
};

// Section "accessReport", key "failedReportsPerMinute": a positive whole
// number, else the default of 10.
int ReadFailedReportsPerMinute(const nlohmann::json& section);

struct Deps {
  vask::logger::Logger log;                          // topic "api"
  std::shared_ptr<vask::database::Executor> db;      // users by username
  std::shared_ptr<sundrel::access::DirectoryClient> directory;
  std::shared_ptr<eventcenter::EventCenter> events;  // null: no system events
  std::shared_ptr<analytics::Manager> analytics;     // null: no analytics event
  std::string portal_host = std::string(kDefaultPortalHost);
  // Failed-login reports one client address may make in a minute.
  int failed_reports_per_minute = kDefaultFailedReportsPerMinute;
  RateLimiter::Clock clock;                          // null: the steady clock
  // Runs the analytics upload. Null: a detached thread.
  std::function<void(std::function<void()>)> spawn;
};

class AccessAPIHandler {
 public:
  explicit AccessAPIHandler(Deps deps);

  // POST /v1/access: 200 "OK"; 403 without a signed-in user; 400 for a bad
  // body or login type; 500 when the directory user cannot be read.
  void HandleAccess(vask::http::router::Context& c);
  // POST /v1/unauthenticated-access: 200 "OK"; 400 for a bad body, login
  // type or an overlong text; 429 beyond the per-address limit.
  void HandleUnauthenticatedAccess(vask::http::router::Context& c);

 private:
  std::string GetUserIDByUsername(const std::string& username) const;
  void SendAnalytics(model::EventMetric metric) const;

  Deps deps_;
  RateLimiter limiter_;
  // The background work started without a spawner; joined when the handler
  // goes.
  mutable vask::workers::TaskGroup background_;
};

}  // namespace sundrel::api::access

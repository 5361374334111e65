/*
 * Turns login reports into system events and analytics events. Both handlers take the same course:
 * bind and check the body, work out the client's platform and address, hand the events to the
 * event center, queue the analytics upload and answer OK. A refusal answers and returns before
 * anything is reported. The signed-in route reads its user from the directory; the public one
 * passes the rate limiter, whose buckets are shared between requests, and then looks the claimed
 * name up in the database.
 */
#include "internal/api/access/access.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/frame/base.h"
#include "pkg/httpext/httpext.h"
#include "proto/sysevent/activity_userAccess.pb.h"
#include "vask/errors/error.h"
#include "vask/meta/validate.h"
#include "vask/strings/strings.h"

namespace sundrel::api::access {

using vask::errors::Error;
using vask::errors::Kind;

namespace {

// Matched exactly, case included, so "Nid" is refused. A type added here also needs a look at
// IsPortal, AddressShown and the message choice in both handlers, whose last branch treats
// whatever is left as a direct login.
constexpr std::string_view kLoginTypes[] = {model::kLoginTypeNID,       model::kLoginTypeSamba,
                                            model::kLoginTypeNorvi,     model::kLoginTypeLocalNOS,
                                            model::kLoginTypeCloudDrivePortal, model::kLoginTypeLocalDrivePortal};

// The address an access event names when the request tells none.
constexpr std::string_view kUnknownAddress = "unknownIP";

// These two read "via" a portal in the legacy events; the others, the local drive portal among
// them, read "from" an address.
bool IsPortal(std::string_view t) { return t == model::kLoginTypeNorvi || t == model::kLoginTypeCloudDrivePortal; }

// The validator's own failure for a blank login type.
void RequireNotBlank(std::string_view record, std::string_view value) {
  // A value of spaces passes the record's "required" rule, so it is caught here. Throwing the
  // validator's own error type lets the handler's bind step answer it with the same 400 as a
  // missing field.
  if (!vask::strings::Trim(value).empty()) return;
  vask::meta::FieldError fe;
  fe.ns = std::string(record) + ".LoginType";
  fe.field = "LoginType";
  fe.tag = "notblank";
  throw vask::meta::ValidationError({fe});
}

model::OptParam Text(std::string text) {
  model::SysEventDataParam p;
  p.text = std::move(text);
  return p;
}

struct Shown {
  std::string address;  // address shown
  std::string source;   // source address for ". Source IP: %s"
};

// The peer's own address ("ip:port" or "[ip]:port") in canonical form; none
// for a peer that is no IP address (a local socket's "@").
std::optional<std::string> PeerAddress(std::string_view remote_addr) {
  // The last colon belongs to the port, as an IPv6 address comes in brackets: "[::1]:8080" becomes
  // "[::1]" and then "::1".
  std::string_view host = remote_addr;
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return httpext::ClientIPFromForwardedFor(host);
}

// The client information of an access report, whose events name an address:
// the one the nearest proxy gave, else the peer's own, else "unknownIP" (as a
// shared link's guest is named), never an empty one.
ClientInfo ReportedClient(const vask::http::server::Request& r) {
  ClientInfo info = GetClientInfo(r.headers);
  if (info.address.empty()) info.address = PeerAddress(r.remote_addr).value_or(std::string(kUnknownAddress));
  return info;
}

Shown AddressShown(std::string_view login_type, const std::string& client_address, std::string_view portal_host) {
  if (login_type == model::kLoginTypeNorvi) return {std::string(portal_host), client_address};
  if (login_type == model::kLoginTypeCloudDrivePortal) return {std::string(kIdentityPortal), client_address};
  return {client_address, ""};
}

// The parameters both legacy events share. User and platform stay unset here and are filled in by
// the caller.
model::SysEventDataWebAccess WebAccessData(std::string_view login_type, std::string_view address_shown,
                                           std::string_view source_address, std::string_view portal_host) {
  model::SysEventDataWebAccess d;
  d.preposition = Text(IsPortal(login_type) ? "via" : "from");
  model::SysEventDataParam address;
  address.text = std::string(address_shown);
  // Only norvi has a host to link to; the identity portal is shown by name alone.
  if (login_type == model::kLoginTypeNorvi) address.id = fmt::format("https://{}", portal_host);
  d.address = address;
  // Without the check for an empty source, a portal event would end in ". Source IP: " with
  // nothing after it.
  d.extra_address_info =
      Text(IsPortal(login_type) && !source_address.empty() ? fmt::format(". Source IP: {}", source_address) : "");
  return d;
}

// The generated message types share no base with these setters, so a template fills them.
// Returning the base pointer lets callers choose between types in one expression. The address is
// the client's own, even where the legacy event shows a portal, and target_id may be empty.
template <class Message>
std::unique_ptr<google::protobuf::Message> AccessMessage(std::string user, std::string address, std::string platform,
                                                         std::string target_id) {
  auto m = std::make_unique<Message>();
  m->mutable_data()->set_user(std::move(user));
  m->mutable_data()->set_address(std::move(address));
  m->mutable_data()->set_platform(std::move(platform));
  m->mutable_panel_data()->mutable_targetuser()->set_id(std::move(target_id));
  return m;
}

// The platform goes in as recognised, so an unknown one is counted as "Others" and not under the
// display text "Other OS". user_id is empty for a failed login whose name is not found.
model::EventMetric LoginMetric(std::string_view login_type, bool success, std::string user_id,
                               const ClientInfo& info, std::string error_msg) {
  model::EventMetric m;
  m.name = model::LoginEventName(login_type, success);
  m.type = std::string(model::kAnalyticsEventTypeLogin);
  m.user_id = std::move(user_id);
  m.os = info.platform;
  m.browser = info.client;
  m.error_msg = std::move(error_msg);
  return m;
}

}  // namespace

void ValidateLoginType(std::string_view login_type) {
  if (std::find(std::begin(kLoginTypes), std::end(kLoginTypes), login_type) != std::end(kLoginTypes)) return;
  throw Error(Kind::kInvalid, fmt::format("invalid login type: {}", login_type));
}

ClientInfo GetClientInfo(const vask::http::server::Headers& headers) {
  auto ua = httpext::ParseUserAgent(httpext::MakeUserAgentMap(headers));
  // The order must follow ClientInfo's fields: all three are strings, so a swap would still
  // compile.
  return {ua.Platform(), ua.Client(), httpext::GetClientIP(headers).value_or("")};
}

std::string DisplayPlatform(std::string_view platform) {
  return platform == "Others" ? std::string("Other OS") : std::string(platform);
}

model::SysEvent GenWebAccessSuccessSysEvent(std::string_view login_type, std::string_view platform,
                                            std::string_view address_shown, std::string_view source_address,
                                            const model::NosUser& user, std::string_view portal_host) {
  // The source address matters to portal types alone; WebAccessData ignores it for the rest.
  auto d = WebAccessData(login_type, address_shown, source_address, portal_host);
  model::SysEventDataParam u;
  u.id = user.id.String();
  u.text = user.Name();
  d.user = u;
  d.platform = Text(DisplayPlatform(platform));
  return model::NewSysEvent("webAccessSucceeded", d);
}

model::SysEvent GenWebAccessUnauthenticatedSysEvent(std::string_view username, std::string_view login_type,
                                                    std::string_view platform, std::string_view address_shown,
                                                    std::string_view source_address, std::string_view portal_host) {
  auto d = WebAccessData(login_type, address_shown, source_address, portal_host);
  // Only the claimed name is given, without an id, since nobody has signed in.
  d.user = Text(std::string(username));
  // The platform is passed on unchanged, so an unrecognised one reads "Others" here, while the
  // success event says "Other OS".
  d.platform = Text(std::string(platform));
  return model::NewSysEvent("webAccessUnauthenticated", d);
}

// --- rate limit -----------------------------------------------------------

int ReadFailedReportsPerMinute(const nlohmann::json& section) {
  if (section.is_object()) {
    auto it = section.find("failedReportsPerMinute");
    // The range is checked on 64 bits before the cast, so the value fits an int. 0, -5, 2.5 and
    // "20" all end in the default, as does a section that is no object.
    if (it != section.end() && it->is_number_integer() && it->get<std::int64_t>() > 0 &&
        it->get<std::int64_t>() <= 1'000'000) {
      return static_cast<int>(it->get<std::int64_t>());
    }
  }
  return kDefaultFailedReportsPerMinute;
}

// A negative rate becomes 0, and a bucket of size 0 refuses each call. An empty clock function
// selects the steady clock; tests pass their own to move time by hand.
RateLimiter::RateLimiter(int per_minute, Clock clock)
    : per_minute_(std::max(per_minute, 0)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

bool RateLimiter::Allow(const std::string& key) {
  const auto now = clock_();
  std::lock_guard lock(mu_);
  // Pruning comes before the lookup because an erase afterwards could remove the bucket that b
  // refers to. A key pruned here simply starts again with a full bucket.
  Prune(now);
  // try_emplace leaves an existing bucket untouched; only a new key starts full, at the current
  // time.
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(per_minute_), now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    // At 10 a minute, 6 seconds give 6 * 10 / 60 = 1 token. The cap keeps a long pause from saving
    // up more than one minute's worth.
    b.tokens = std::min<double>(per_minute_, b.tokens + elapsed * per_minute_ / 60.0);
    b.at = now;
  }
  // Fractions stay in the bucket, and a refused call takes nothing, so asking again while empty
  // does not put off the next token.
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

// The caller must hold mu_. The walk over the whole map happens at most once a minute, which keeps
// the other calls cheap.
void RateLimiter::Prune(std::chrono::steady_clock::time_point now) {
  // A bucket left alone for a minute is full again: forgetting it is the same.
  if (now - last_prune_ < std::chrono::minutes(1)) return;
  last_prune_ = now;
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it = now - it->second.at >= std::chrono::minutes(1) ? buckets_.erase(it) : std::next(it);
  }
}

// --- handlers -------------------------------------------------------------

AccessAPIHandler::AccessAPIHandler(Deps deps)
    : deps_(std::move(deps)), limiter_(deps_.failed_reports_per_minute, deps_.clock) {}

// The work holds its own reference to the manager and its own metric, and nothing of the handler,
// so a spawner may run it at any later time.
void AccessAPIHandler::SendAnalytics(model::EventMetric metric) const {
  if (!deps_.analytics) return;
  auto analytics = deps_.analytics;
  auto work = [analytics, metric = std::move(metric)] {
    // By the time this runs there may be no request left to answer, so a failed upload costs its
    // analytics event and nothing else.
    try {
      analytics->SendTrace(analytics::kNamespaceEvents, nlohmann::json::parse(vask::meta::Marshal(metric)));
    } catch (...) {
    }
  };
  if (deps_.spawn) {
    deps_.spawn(std::move(work));
  } else {
    // The stop token is ignored: an upload that has begun is not cut short by the handler's end.
    background_.Start([work = std::move(work)](std::stop_token) { work(); });
  }
}

// An empty name, a missing database, an unknown name and a failed query all give "", so the failed
// login is still reported, only without a target. The name is bound as a parameter and not pasted
// into the query.
std::string AccessAPIHandler::GetUserIDByUsername(const std::string& username) const {
  if (username.empty() || !deps_.db) return "";
  try {
    auto row = deps_.db->QueryRow("SELECT id FROM users WHERE username = $1 LIMIT 1", {username});
    return row ? row->Get<std::string>(0) : std::string();
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user id err: {}", e.what());
    return "";
  }
}

void AccessAPIHandler::HandleAccess(vask::http::router::Context& c) {
  std::pair<orvane::auth::User, boost::uuids::uuid> auth;
  try {
    auth = frame::ParseAuthUser(c);
  } catch (const std::exception&) {
    return;  // answered 403
  }
  const std::string user_id = auth.first.unique_id;
  deps_.log.Infof("user access, user: {}", user_id);

  AccessReq req;
  try {
    c.BindBody(req);
    // Inside the same try as the binding, so both failures share one log text and one answer.
    RequireNotBlank("accessReq", req.login_type);
  } catch (const std::exception& e) {
    deps_.log.Warnf("bind access request body err: {}", e.what());
    c.BadRequest(e);
    return;
  }
  try {
    ValidateLoginType(req.login_type);
  } catch (const std::exception& e) {
    deps_.log.Warnf("validate access request err: {}", e.what());
    c.BadRequest(e);
    return;
  }

  model::NosUser user;
  try {
    // Thrown into the catch below so that a missing directory gives the same 500 as a failed
    // lookup. The user is read for nid logins too, although only the events use it.
    if (!deps_.directory) throw Error(Kind::kUnavailable, "no identity directory");
    user = deps_.directory->GetUser(user_id);
  } catch (const std::exception& e) {
    deps_.log.Errorf("get user from nlp-go err: {}", e.what());
    c.InternalError(e);
    return;
  }

  const ClientInfo info = ReportedClient(c.Req());
  const Shown shown = AddressShown(req.login_type, info.address, deps_.portal_host);
  const std::string& t = req.login_type;
  // nid logins leave no system event, but still reach the analytics call below.
  if (t != model::kLoginTypeNID && deps_.events) {
    // This takes the platform as recognised, since the function does its own display conversion;
    // the catalog message gets the converted text.
    auto event = GenWebAccessSuccessSysEvent(t, info.platform, shown.address, shown.source, user, deps_.portal_host);
    std::unique_ptr<google::protobuf::Message> message;
    const std::string name = user.Name();
    const std::string platform = DisplayPlatform(info.platform);
    if (t == model::kLoginTypeNorvi) {
      message = AccessMessage<sysevent::SundrelAccessedV1>(name, info.address, platform, user.id.String());
    } else if (t == model::kLoginTypeCloudDrivePortal) {
      message = AccessMessage<sysevent::SundrelAccessedIdentityV1>(name, info.address, platform, user.id.String());
    } else {
      message = AccessMessage<sysevent::SundrelAccessedDirectV1>(name, info.address, platform, user.id.String());
    }
    deps_.events->ProcessAndReportNewEvent(std::move(event), std::move(message));
  }

  SendAnalytics(LoginMetric(t, true, user_id, info, ""));
  c.Ok();
}

// Order matters: a malformed report takes no token from its address, and a report over the limit
// reaches neither the database nor the event center.
void AccessAPIHandler::HandleUnauthenticatedAccess(vask::http::router::Context& c) {
  UnauthedAccessReq req;
  try {
    c.BindBody(req);
    RequireNotBlank("unauthedAccessReq", req.login_type);
  } catch (const std::exception& e) {
    deps_.log.Warnf("bind unauthenticated access request body err: {}", e.what());
    c.BadRequest(e);
    return;
  }
  try {
    ValidateLoginType(req.login_type);
    // Counted in bytes, not characters: 256 pass and 257 are refused, so a name outside ASCII
    // reaches the limit with fewer letters.
    if (req.username.size() > kMaxUsernameBytes) {
      throw Error(Kind::kInvalid, fmt::format("username longer than {} bytes", kMaxUsernameBytes));
    }
    if (req.error_code.size() > kMaxErrorCodeBytes) {
      throw Error(Kind::kInvalid, fmt::format("error code longer than {} bytes", kMaxErrorCodeBytes));
    }
  } catch (const std::exception& e) {
    deps_.log.Warnf("validate unauthenticated access request err: {}", e.what());
    c.BadRequest(e);
    return;
  }

  const ClientInfo info = ReportedClient(c.Req());
  // Counted by the address the nearest proxy saw, else by the peer itself.
  const std::string key = info.address == kUnknownAddress ? c.Req().remote_addr : info.address;
  if (!limiter_.Allow(key)) {
    deps_.log.Warnf("unauthenticated access reports from {} over the limit of {} a minute", key,
                    deps_.failed_reports_per_minute);
    c.TooManyRequests(Error(Kind::kConflict, "too many failed-login reports, try again later"));
    return;
  }

  deps_.log.Infof("unauthenticated access, login type: {}, username: {}", req.login_type, req.username);
  const Shown shown = AddressShown(req.login_type, info.address, deps_.portal_host);
  // Used twice: as the target of the catalog message and as the user of the analytics event.
  const std::string target_id = GetUserIDByUsername(req.username);
  const std::string& t = req.login_type;
  const std::string platform = DisplayPlatform(info.platform);
  if (t != model::kLoginTypeNID && deps_.events) {
    // A failed login at the identity portal goes out as a catalog message alone, with no legacy
    // event beside it.
    if (t == model::kLoginTypeCloudDrivePortal) {
      deps_.events->ReportNewEventOnly(
          AccessMessage<sysevent::SundrelAccessFailedIdentityV1>(req.username, info.address, platform, target_id));
    } else {
      auto event = GenWebAccessUnauthenticatedSysEvent(req.username, t, info.platform, shown.address, shown.source,
                                                       deps_.portal_host);
      auto message =
          t == model::kLoginTypeNorvi
              ? AccessMessage<sysevent::SundrelAccessFailedV1>(req.username, info.address, platform, target_id)
              : AccessMessage<sysevent::SundrelAccessFailedDirectV1>(req.username, info.address, platform, target_id);
      deps_.events->ProcessAndReportNewEvent(std::move(event), std::move(message));
    }
  }

  // The only use of the error code: neither system event carries it.
  SendAnalytics(LoginMetric(t, false, target_id, info, req.error_code));
  c.Ok();
}

}  // namespace sundrel::api::access

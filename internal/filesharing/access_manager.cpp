/*
 * Signs, renews and checks the access tokens of share links and limits how often they are issued.
 * Issuing and renewing run the same path: spend a token from the link's bucket, let LinkAccess
 * check and count the access, then sign claims from the link as it is after counting. Validation
 * only reads: it compares the signed update time with the link's present one and touches neither
 * bucket nor access count. The limiter's map is the mutable state here; requests and the links'
 * delete hooks share it under one mutex.
 */
#include "internal/filesharing/access_manager.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/auth/fingerprint.h"
#include "pkg/auth/key_files.h"
#include "vask/errors/error.h"

namespace sundrel::filesharing {
namespace {

using nlohmann::json;
using vask::errors::Error;
using vask::errors::Kind;
using Time = model::Time;

// A sweep for idle full buckets runs at least this often, and whenever the
// map has doubled since the last one.
constexpr auto kSweepEvery = std::chrono::minutes(1);
// Floor for the size that triggers a sweep, so a small map is not walked on each new bucket.
constexpr std::size_t kMinSweepSize = 1024;
// Beyond this many milliseconds from 1970 a time no longer fits the clock.
constexpr double kMaxMillis = 9e15;

// Callers get one code for different faults of a token; where a reason is told, it goes to the
// log.
Error InvalidAccessToken() {
  return Error(Kind::kForbidden, std::string(kErrInvalidAccessToken), std::string(kErrInvalidAccessToken));
}

// Drops the part below a millisecond, so a claim can lie just under the stored time: 5000.4 ms is
// signed as 5000. SameMoment allows for that.
std::int64_t Millis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The "updatedAt" claim as a time; throws with the reason.
Time UpdateTimestamp(const json& claims) {
  const auto it = claims.find("updatedAt");
  if (it == claims.end()) throw vask::errors::Invalid("missing updatedAt");
  if (!it->is_number()) throw vask::errors::Invalid("invalid updatedAt");
  std::int64_t ms = 0;
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // Checked before the cast, since converting a double outside the integer's range is undefined
    // behaviour. NaN and infinity fail here too.
    if (!std::isfinite(v) || std::fabs(v) > kMaxMillis) throw vask::errors::Invalid("invalid updatedAt");
    ms = static_cast<std::int64_t>(v);
  } else if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxMillis)) {
    // Refused while still unsigned: 18446744073709551615 read as a signed value would be -1 and
    // pass the range test below.
    throw vask::errors::Invalid("invalid updatedAt");
  } else {
    ms = it->get<std::int64_t>();
    // Comparing as double avoids negating the smallest 64-bit integer, which would overflow.
    if (std::fabs(static_cast<double>(ms)) > kMaxMillis) throw vask::errors::Invalid("invalid updatedAt");
  }
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::milliseconds(ms)));
}

// The "updatedAt" claim; an unreadable one is logged under `what` and makes
// the token invalid.
Time ClaimedUpdate(const vask::logger::Logger& logger, const json& claims, std::string_view what) {
  try {
    return UpdateTimestamp(claims);
  } catch (const std::exception& e) {
    logger.Warnf("{}: {}", what, e.what());
    throw InvalidAccessToken();
  }
}

// Equal within one millisecond.
bool SameMoment(Time a, Time b) {
  const auto d = a > b ? a - b : b - a;
  // A stored 5000.4 ms matches claims of 5000 and 5001, but not 4998, which is 2.4 ms away.
  return d <= std::chrono::milliseconds(1);
}

}  // namespace

// A zero or negative interval becomes one second, since Refill divides by it. A negative bucket
// becomes 0, which refuses everything.
LinkLimiter::LinkLimiter(std::chrono::nanoseconds every, int bucket, SteadyClock now)
    : every_(every > std::chrono::nanoseconds::zero() ? every : std::chrono::seconds(1)),
      bucket_(std::max(bucket, 0)),
      now_(std::move(now)),
      sweep_at_size_(kMinSweepSize) {}

std::chrono::steady_clock::time_point LinkLimiter::Now() const {
  return now_ ? now_() : std::chrono::steady_clock::now();
}

// Tokens grow in fractions, up to the bucket size. With one token a minute, 30 s adds 0.5 and
// another 45 s adds 0.75, so an empty bucket then holds 1.25. The caller holds mu_.
void LinkLimiter::Refill(Bucket& b, std::chrono::steady_clock::time_point now) const {
  // A time not after the last refill changes nothing, so tokens are never taken away here.
  if (now <= b.at) return;
  const double gained = std::chrono::duration<double>(now - b.at) / std::chrono::duration<double>(every_);
  b.tokens = std::min(static_cast<double>(bucket_), b.tokens + gained);
  b.at = now;
}

// Needs mu_ held. Dropping a full bucket loses nothing, because Allow would create it again just
// as full.
void LinkLimiter::DropFull(std::chrono::steady_clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    Refill(it->second, now);
    it = it->second.tokens >= bucket_ ? buckets_.erase(it) : std::next(it);
  }
  last_sweep_ = now;
  // The next size-driven sweep waits for a doubling: 3000 buckets left means 6000, 10 left means
  // 1024. This spreads the cost of the walk over many calls.
  sweep_at_size_ = std::max(kMinSweepSize, 2 * buckets_.size());
}

bool LinkLimiter::Allow(const std::string& token) {
  // An empty bucket never fills: refuse without keeping anything.
  if (bucket_ == 0) return false;
  std::lock_guard lock(mu_);
  const auto now = Now();
  // Sweeping comes before the lookup; afterwards it could erase the very bucket in use.
  if (buckets_.size() >= sweep_at_size_ || now - last_sweep_ >= kSweepEvery) DropFull(now);
  // Keeps an existing bucket as it is and starts a new one full, so a link's first request passes.
  auto it = buckets_.try_emplace(token, Bucket{static_cast<double>(bucket_), now}).first;
  Bucket& b = it->second;
  Refill(b, now);
  // A refusal takes nothing, so repeated attempts do not delay the refill.
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void LinkLimiter::DeleteKey(const std::string& token) {
  std::lock_guard lock(mu_);
  buckets_.erase(token);
}

void LinkLimiter::DeleteAll() {
  std::lock_guard lock(mu_);
  buckets_.clear();
}

std::size_t LinkLimiter::Size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

AccessManager::AccessManager(vask::logger::Logger logger, std::chrono::nanoseconds exp,
                             std::chrono::nanoseconds long_exp, std::shared_ptr<auth::Service> jwt,
                             std::shared_ptr<LinkAccess> links, std::shared_ptr<LinkLimiter> limiter,
                             vask::observer::hooks::Handle link_hooks)
    : logger_(std::move(logger)),
      exp_(exp),
      long_exp_(long_exp),
      jwt_(std::move(jwt)),
      links_(std::move(links)),
      limiter_(std::move(limiter)),
      link_hooks_(std::move(link_hooks)) {}

std::unique_ptr<AccessManager> AccessManager::New(const vask::config::Section& section, vask::logger::Logger logger,
                                                  std::shared_ptr<LinkAccess> links, Options options) {
  const auto exp = section.Duration("expiration", {});
  const auto long_exp = section.Duration("longExpiration", {});
  const auto& raw = section.Raw();
  // Without "rate" the section wraps JSON null; at() would throw on the missing key.
  const vask::config::Section rate(section.Name() + ".rate", raw.contains("rate") ? raw.at("rate") : json());
  const auto every = rate.Duration("every", {});
  // The bounds keep the value within 32 bits, so the later cast to int does not change it.
  const auto bucket = rate.IntegerIn("bucket", 0, INT32_MIN, INT32_MAX);
  if (every <= std::chrono::nanoseconds::zero()) {
    // Unlimited issuing would let a password be guessed at full speed.
    logger.Warnf("{}: rate.every is not positive, taking 1s", section.Name());
  }

  // Built before any hook is registered, so a failure here leaves no hook behind.
  std::shared_ptr<auth::Service> jwt;
  try {
    jwt = auth::NewRS256AuthServiceWithKeyFiles(std::string(kAccessTokenIssuer), section.Text("publicKey"),
                                                section.Text("privateKey"));
  } catch (const std::exception& e) {
    logger.Errorf("failed to create jwt auth service: {}", e.what());
    throw;
  }

  auto limiter = std::make_shared<LinkLimiter>(every, static_cast<int>(bucket), std::move(options.now));
  // The hooks hold the limiter, not the manager, so they stay valid independently of it. Adopt
  // joins both registrations in one handle, which the manager keeps.
  auto link_hooks = links->AddDeleteHook([limiter](const model::FileSharing& link) { limiter->DeleteKey(link.token); });
  link_hooks.Adopt(links->AddDeleteAllHook([limiter] { limiter->DeleteAll(); }));
  // The constructor is private, so make_unique cannot call it.
  return std::unique_ptr<AccessManager>(new AccessManager(std::move(logger), exp, long_exp, std::move(jwt),
                                                          std::move(links), std::move(limiter),
                                                          std::move(link_hooks)));
}

// Runs first in issuing and renewing, so wrong passwords and bad tokens use up the bucket as well.
void AccessManager::Allow(const std::string& link_token) {
  if (!limiter_->Allow(link_token)) {
    throw Error(Kind::kUnavailable, std::string(kErrTooManyRequests), std::string(kErrTooManyRequests));
  }
}

std::optional<json> AccessManager::CheckedClaims(const std::string& link_token, const std::string& access_token) {
  json claims;
  try {
    claims = jwt_->CheckToken(access_token);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const auto it = claims.find("token");
  // The type test must precede get_ref, which throws on a value that is not a string.
  if (it == claims.end() || !it->is_string() || it->get_ref<const std::string&>() != link_token) {
    // Link tokens are secrets: the log names the links by id (a token that
    // names no link by its fingerprint).
    const std::string claimed = it == claims.end() ? "" : it->is_string() ? it->get<std::string>() : it->dump();
    auto name = [this](const std::string& token) {
      const std::string id = links_->LinkIDByToken(token);
      return id.empty() ? "unknown link " + auth::TokenFingerprint(token) : "link " + id;
    };
    // "expected" is the link named inside the access token, "received" the link of the request.
    logger_.Warnf("mismatched file-sharing link token: expected: {}, received: {}", name(claimed), name(link_token));
    return std::nullopt;
  }
  return claims;
}

// With a null `exp` the lifetime comes from `ttl`; a given one is signed as a claim and decides
// the expiry instead.
std::string AccessManager::Sign(const model::FileSharing& link, std::chrono::nanoseconds ttl, const json* exp) {
  json claims = {{"token", link.token}, {"updatedAt", Millis(link.updated_at)}};
  if (exp != nullptr) claims["exp"] = *exp;
  try {
    return jwt_->CreateToken(kAccessTokenSubject, ttl, claims);
  } catch (const std::exception& e) {
    logger_.Errorf("failed to issue access token: {}", e.what());
    throw Error(Kind::kInternal, std::string(kErrInternal), std::string(kErrInternal));
  }
}

std::string AccessManager::Issue(const std::string& link_token, const std::string& username,
                                 const std::string& password, bool remember_me) {
  Allow(link_token);
  std::shared_ptr<model::FileSharing> link;
  try {
    link = links_->VerifyAndAccess(link_token, Challenge{username, password}, {});
  } catch (const std::exception& e) {
    // Allow has just made a bucket for this name. Dropping it keeps made-up link tokens from
    // filling the map.
    if (vask::errors::HasCode(e, kErrFileSharingNotFound)) limiter_->DeleteKey(link_token);
    throw;
  }
  // Signs the returned link, not an earlier copy: if counting moved updated_at, an older value
  // would make the new token invalid at once.
  return Sign(*link, remember_me ? long_exp_ : exp_, nullptr);
}

std::string AccessManager::IssueByAccessToken(const std::string& link_token, const std::string& old_token) {
  Allow(link_token);
  auto claims = CheckedClaims(link_token, old_token);
  if (!claims) throw InvalidAccessToken();
  // Points into `claims`, which therefore has to live until Sign has copied the expiry.
  const auto exp = claims->find("exp");
  if (exp == claims->end()) {
    logger_.Warn("invalid claims in old access token: missing exp");
    throw InvalidAccessToken();
  }
  // Read before Access, so a malformed claim is refused without counting an access.
  const Time issued_for = ClaimedUpdate(logger_, *claims, "invalid claims in old access token");

  std::shared_ptr<model::FileSharing> link;
  try {
    // The comparison runs inside Access, before counting can move updated_at.
    link = links_->Access(link_token,
                          {[issued_for](const model::FileSharing& l) { return SameMoment(l.updated_at, issued_for); }});
  } catch (const std::exception& e) {
    // The only check passed in is the time comparison, so this code means an outdated token and is
    // turned into the token error.
    if (vask::errors::HasCode(e, kErrAccessCheckFailed)) {
      logger_.Debug("file-sharing has been updated after the access token issued");
      throw InvalidAccessToken();
    }
    if (vask::errors::HasCode(e, kErrFileSharingNotFound)) limiter_->DeleteKey(link_token);
    throw;
  }
  // The old expiry: renewing never extends a token's life.
  return Sign(*link, exp_, &*exp);
}

void AccessManager::Validate(const std::string& link_token, const std::string& access_token) {
  auto claims = CheckedClaims(link_token, access_token);
  if (!claims) throw InvalidAccessToken();
  const Time issued_for = ClaimedUpdate(logger_, *claims, "invalid claims");

  model::FileSharingWithResource found;
  try {
    found = links_->GetFileSharingPublic(link_token, "", false);
  } catch (const std::exception& e) {
    // A link that is gone answers as gone on every guest route.
    if (vask::errors::HasCode(e, kErrFileSharingNotFound)) throw;
    logger_.Warnf("failed to load file-sharing link for an access token: {}", e.what());
    throw InvalidAccessToken();
  }
  if (!found.file_sharing) throw InvalidAccessToken();
  const model::FileSharing& link = *found.file_sharing;
  // A default Time means not revoked. This comes before the time comparison, so an expired or
  // revoked link answers as gone even if its row has changed since the token was issued.
  if (link.Expired() || link.revoked_at != Time{}) {
    throw Error(Kind::kNotFound, std::string(kErrFileSharingNotFound), std::string(kErrFileSharingNotFound));
  }
  if (!SameMoment(link.updated_at, issued_for)) {
    logger_.Info("mismatched update timestamp");
    throw InvalidAccessToken();
  }
}

}  // namespace sundrel::filesharing

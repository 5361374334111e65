#include "internal/oauth2/token.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/oauth2/errors.h"
#include "internal/oauth2/transport.h"
#include "orvane/internal/service/http/client/client.h"
#include "vask/encoding/base64.h"
#include "vask/errors/error.h"
#include "vask/timeutil/timeutil.h"

namespace sundrel::oauth2 {

namespace errs = vask::errors;
namespace http = orvane::service::http::client;
using nlohmann::json;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

constexpr auto kExpiryDelta = std::chrono::seconds(10);
constexpr std::string_view kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

std::string Base64URL(std::string_view bytes) {
  std::string s = vask::encoding::Base64Encode(bytes, vask::encoding::Base64Alphabet::kURLSafe);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::string JoinScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::int64_t Int(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  if (it->is_number()) return it->get<std::int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (const std::exception&) {
      return 0;
    }
  }
  return 0;
}

std::string Str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An answer outside 2xx, or one without an access token, as RetrieveError.
[[noreturn]] void ThrowRetrieve(const HttpReply& r) {
  json j = json::parse(r.body, nullptr, false);
  std::string code = j.is_object() ? Str(j, "error") : "";
  throw RetrieveError(r.status, code, ClipBody(r.body));
}

json DecodeOK(const HttpReply& r) {
  if (r.status < 200 || r.status > 299) ThrowRetrieve(r);
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) throw errs::Invalid("oauth2: cannot parse json: " + ClipBody(r.body));
  return j;
}

Token TokenFrom(const json& j) {
  Token t;
  t.access_token = Str(j, "access_token");
  t.token_type = Str(j, "token_type");
  t.refresh_token = Str(j, "refresh_token");
  t.expires_in = Int(j, "expires_in");
  if (t.expires_in > 0) {
    t.expiry = std::chrono::time_point_cast<SystemClock::duration>(SystemClock::now()) +
               std::chrono::seconds(t.expires_in);
  }
  if (t.access_token.empty()) throw errs::Invalid("oauth2: server response missing access_token");
  return t;
}

// Which style worked for a token URL, for the detecting configurations.
std::mutex style_mu;
std::map<std::string, AuthStyle> learned_styles;

HttpReply PostForm(const vask::ctx::Context& ctx, const std::string& url, Fields fields, const ClientConfig& cfg,
                   AuthStyle style) {
  HttpCall call;
  call.method = "POST";
  call.url = url;
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (style == AuthStyle::kInHeader) {
    std::string cred = http::QueryEscape(cfg.client_id) + ":" + http::QueryEscape(cfg.client_secret);
    call.headers.emplace_back("Authorization", "Basic " + vask::encoding::Base64Encode(cred));
  } else {
    fields.emplace_back("client_id", cfg.client_id);
    if (!cfg.client_secret.empty()) fields.emplace_back("client_secret", cfg.client_secret);
  }
  call.body = EncodeForm(fields);
  return Send(ctx, call);
}

// One token request with the configuration's client authentication.
Token TokenRequest(const vask::ctx::Context& ctx, const ClientConfig& cfg, const Fields& fields) {
  AuthStyle style = cfg.auth_style;
  if (style == AuthStyle::kAutoDetect) {
    std::lock_guard lock(style_mu);
    if (auto it = learned_styles.find(cfg.token_url); it != learned_styles.end()) style = it->second;
  }
  if (style != AuthStyle::kAutoDetect) return TokenFrom(DecodeOK(PostForm(ctx, cfg.token_url, fields, cfg, style)));
  HttpReply r = PostForm(ctx, cfg.token_url, fields, cfg, AuthStyle::kInHeader);
  if (r.status >= 200 && r.status <= 299) {
    Token t = TokenFrom(DecodeOK(r));
    std::lock_guard lock(style_mu);
    learned_styles[cfg.token_url] = AuthStyle::kInHeader;
    return t;
  }
  Token t = TokenFrom(DecodeOK(PostForm(ctx, cfg.token_url, fields, cfg, AuthStyle::kInParams)));
  std::lock_guard lock(style_mu);
  learned_styles[cfg.token_url] = AuthStyle::kInParams;
  return t;
}

}  // namespace

bool Token::Valid(SystemClock::time_point now) const {
  if (access_token.empty()) return false;
  return !HasExpiry() || now + kExpiryDelta < expiry;
}

std::string Token::ToJSON() const {
  json j;
  j["access_token"] = access_token;
  if (!token_type.empty()) j["token_type"] = token_type;
  if (!refresh_token.empty()) j["refresh_token"] = refresh_token;
  j["expiry"] = HasExpiry() ? vask::timeutil::FormatRFC3339Nano(
                                  std::chrono::time_point_cast<std::chrono::nanoseconds>(expiry))
                            : std::string("0001-01-01T00:00:00Z");
  if (expires_in != 0) j["expires_in"] = expires_in;
  return j.dump();
}

Token Token::FromJSON(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  if (!j.is_object()) throw errs::Invalid("token is not a JSON object");
  Token t;
  t.access_token = Str(j, "access_token");
  t.token_type = Str(j, "token_type");
  t.refresh_token = Str(j, "refresh_token");
  t.expires_in = Int(j, "expires_in");
  // Year one is the zero time of the JSON form: no expiry.
  if (std::string e = Str(j, "expiry"); !e.empty() && !e.starts_with("0001-01-01")) {
    try {
      auto tp = vask::timeutil::ParseRFC3339(e);
      if (tp.time_since_epoch().count() > 0) t.expiry = std::chrono::time_point_cast<SystemClock::duration>(tp);
    } catch (const std::exception& ex) {
      throw errs::Invalid(fmt::format("token expiry: {}", ex.what()));
    }
  }
  return t;
}

bool SleepFor(const vask::ctx::Context& ctx, std::chrono::milliseconds d) {
  auto until = vask::ctx::Context::Clock::now() + d;
  while (vask::ctx::Context::Clock::now() < until) {
    if (ctx.Done()) return false;
    auto left = until - vask::ctx::Context::Clock::now();
    std::this_thread::sleep_for(std::min<vask::ctx::Context::Clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return !ctx.Done();
}

std::string AuthCodeURL(const ClientConfig& cfg, const Fields& params) {
  Fields all = {{"client_id", cfg.client_id}};
  all.insert(all.end(), params.begin(), params.end());
  return cfg.auth_url + (cfg.auth_url.find('?') == std::string::npos ? "?" : "&") + EncodeForm(all);
}

Token ExchangeCode(const vask::ctx::Context& ctx, const ClientConfig& cfg, const std::string& code,
                   const std::string& code_verifier) {
  Fields f = {{"grant_type", "authorization_code"}, {"code", code}};
  if (!code_verifier.empty()) f.emplace_back("code_verifier", code_verifier);
  return TokenRequest(ctx, cfg, f);
}

DeviceAuthResponse DeviceAuth(const vask::ctx::Context& ctx, const ClientConfig& cfg) {
  HttpCall call;
  call.method = "POST";
  call.url = cfg.device_auth_url;
  call.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  Fields f = {{"client_id", cfg.client_id}};
  if (!cfg.scopes.empty()) f.emplace_back("scope", JoinScopes(cfg.scopes));
  call.body = EncodeForm(f);
  HttpReply r = Send(ctx, call);
  if (r.status < 200 || r.status > 299) ThrowRetrieve(r);
  json j = json::parse(r.body, nullptr, false);
  if (!j.is_object()) throw errs::Invalid("oauth2: cannot parse device auth answer: " + ClipBody(r.body));
  DeviceAuthResponse d;
  d.device_code = Str(j, "device_code");
  d.user_code = Str(j, "user_code");
  d.verification_uri = Str(j, "verification_uri");
  if (d.verification_uri.empty()) d.verification_uri = Str(j, "verification_url");
  d.verification_uri_complete = Str(j, "verification_uri_complete");
  d.interval = Int(j, "interval");
  if (auto in = Int(j, "expires_in"); in > 0) {
    d.expiry = std::chrono::time_point_cast<SystemClock::duration>(SystemClock::now()) + std::chrono::seconds(in);
  }
  return d;
}

Token PollDeviceToken(const vask::ctx::Context& ctx, const ClientConfig& cfg, const DeviceAuthResponse& da,
                      const Sleeper& sleep) {
  std::int64_t interval = da.interval > 0 ? da.interval : 5;
  Fields f = {{"grant_type", std::string(kDeviceGrant)}, {"device_code", da.device_code}};
  vask::ctx::Context poll_ctx = ctx;
  if (da.expiry != SystemClock::time_point{}) {
    auto left = da.expiry - SystemClock::now();
    auto deadline = vask::ctx::Context::Clock::now() +
                    std::chrono::duration_cast<vask::ctx::Context::Clock::duration>(left);
    if (!ctx.Deadline() || deadline < *ctx.Deadline()) poll_ctx = ctx.WithDeadline(deadline);
  }
  for (;;) {
    if (!sleep(poll_ctx, std::chrono::seconds(interval))) {
      if (ctx.StopToken().stop_requested()) throw errs::Error(errs::Kind::kCanceled, "context canceled");
      if (da.expiry != SystemClock::time_point{} && SystemClock::now() >= da.expiry && !ctx.Done()) {
        throw RetrieveError(400, "expired_token", "the device code expired");
      }
      throw errs::Error(errs::Kind::kTimeout, "context deadline exceeded");
    }
    try {
      return TokenRequest(poll_ctx, cfg, f);
    } catch (const RetrieveError& e) {
      if (e.error_code() == "slow_down") {
        interval += 5;
        continue;
      }
      if (e.error_code() == "authorization_pending") continue;
      throw;
    }
  }
}

Token RefreshToken(const vask::ctx::Context& ctx, const ClientConfig& cfg, const Token& token) {
  if (token.Valid()) return token;
  if (token.refresh_token.empty()) throw errs::Invalid("oauth2: token expired and refresh token is not set");
  Token t = TokenRequest(ctx, cfg, {{"grant_type", "refresh_token"}, {"refresh_token", token.refresh_token}});
  if (t.refresh_token.empty()) t.refresh_token = token.refresh_token;
  return t;
}

std::string GenerateVerifier() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) throw errs::Internal("rand: random source failed");
  return Base64URL(std::string_view(reinterpret_cast<char*>(b), sizeof b));
}

std::string S256Challenge(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  return Base64URL(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

}  // namespace sundrel::oauth2

#pragma once

// OAuth2 tokens, client configurations and the token endpoint's grants
// (authorization code with PKCE, device authorization and polling,
// refresh), with the client authentication in form parameters, in HTTP
// Basic, or detected (Basic first, form parameters once Basic is refused).
//
// Secrets travel only in request bodies and headers, never in a URL, and
// never appear in an error text (error bodies are clipped to 1 KiB).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vask/ctx/context.h"

namespace sundrel::oauth2 {

using SystemClock = std::chrono::system_clock;

struct Token {
  std::string access_token;
  std::string token_type;
  std::string refresh_token;
  SystemClock::time_point expiry{};  // the epoch: no expiry
  std::int64_t expires_in = 0;

  bool HasExpiry() const { return expiry != SystemClock::time_point{}; }
  // An access token that does not expire within 10 s of `now`.
  bool Valid(SystemClock::time_point now = SystemClock::now()) const;

  // {"access_token", "token_type"?, "refresh_token"?, "expiry", "expires_in"?}:
  // the expiry in RFC 3339, "0001-01-01T00:00:00Z" when there is none.
  std::string ToJSON() const;
  // Throws vask::errors::Error (kind invalid) for text that is not a token.
  static Token FromJSON(const std::string& text);
};

enum class AuthStyle { kInParams, kInHeader, kAutoDetect };

struct ClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string auth_url;
  std::string device_auth_url;
  std::string token_url;
  AuthStyle auth_style = AuthStyle::kInParams;
  std::string redirect_url;  // always empty here
  std::vector<std::string> scopes;
};

// The RFC 8628 device authorization answer.
struct DeviceAuthResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;  // also read from `verification_url`
  std::string verification_uri_complete;
  SystemClock::time_point expiry{};
  std::int64_t interval = 0;  // seconds; 0: none given
};

// Waits `d` unless the context ends first; false when it ended.
using Sleeper = std::function<bool(const vask::ctx::Context&, std::chrono::milliseconds)>;
bool SleepFor(const vask::ctx::Context& ctx, std::chrono::milliseconds d);

// The authorize URL with the given query pairs after the client id.
std::string AuthCodeURL(const ClientConfig& cfg, const std::vector<std::pair<std::string, std::string>>& params);

// Token endpoint calls. Error answers throw RetrieveError; transport
// failures throw the transport's errors.
Token ExchangeCode(const vask::ctx::Context& ctx, const ClientConfig& cfg, const std::string& code,
                   const std::string& code_verifier);
DeviceAuthResponse DeviceAuth(const vask::ctx::Context& ctx, const ClientConfig& cfg);
// Polls until a token, an error answer other than "authorization_pending"
// and "slow_down", the device code's expiry (RetrieveError
// "expired_token") or the context's end (kind timeout or canceled).
Token PollDeviceToken(const vask::ctx::Context& ctx, const ClientConfig& cfg, const DeviceAuthResponse& da,
                      const Sleeper& sleep = SleepFor);
// The refresh grant; a still valid token comes back without a request, and
// the old refresh token is kept when the answer carries none.
Token RefreshToken(const vask::ctx::Context& ctx, const ClientConfig& cfg, const Token& token);

// PKCE: a verifier of 32 random bytes (43 characters) and its S256
// challenge, both unpadded base64url.
std::string GenerateVerifier();
std::string S256Challenge(const std::string& verifier);

}  // namespace sundrel::oauth2

#pragma once

// The token service: signs bearer tokens for a subject and checks them.
// Share-link access tokens, the upload server's bearer tokens and the
// storage encryption's tokens each have their own service and key files.
//
//   auto svc = auth::NewRS256AuthService("sundrel", pub_path, priv_path);
//   std::string jwt = svc->CreateToken("FileUpload", 1h, {{"rsrc", path}});
//   nlohmann::json claims = svc->CheckToken(jwt);  // throws when not valid
//
// Error contract (vask::errors::Error, tested by code): CheckToken throws
// kErrTokenExpired for a token whose "exp" has passed and kErrInvalidToken
// ("invalid token: <cause>") for every other fault, both of kind
// unauthorized; CreateToken throws kErrMissingSubject (kind invalid), or kind
// internal when signing fails.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/auth/errors.h"

namespace sundrel::auth {

class Service {
 public:
  virtual ~Service() = default;

  // The claims of a token whose signature and time claims ("exp", "nbf",
  // no leeway) hold. Safe to call from any thread.
  virtual nlohmann::json CheckToken(std::string_view token) const = 0;
  // A signed token with "jti", "iat", "nbf", "exp" (now + ttl), "iss" and
  // "sub", each replaced by a claim of the same name in `claims` (an object
  // or null).
  virtual std::string CreateToken(std::string_view subject, std::chrono::nanoseconds ttl,
                                  const nlohmann::json& claims) const = 0;
  // The claims of a well-formed token, nothing verified; none when the text
  // is not one. Only for a token already checked by CheckToken.
  virtual std::optional<nlohmann::json> ParseToken(std::string_view token) const = 0;
};

}  // namespace sundrel::auth

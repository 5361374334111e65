#pragma once

// The token service's error codes, thrown by the token checks.

#include <string_view>

namespace sundrel::auth {

inline constexpr std::string_view kErrMissingIssuer = "missing issuer";
inline constexpr std::string_view kErrMissingSubject = "missing subject";
inline constexpr std::string_view kErrTokenExpired = "token expired";
inline constexpr std::string_view kErrInvalidToken = "invalid token";

}  // namespace sundrel::auth

#pragma once

// The directory client's error codes; the login, user and directory routes
// test for them.

#include <string_view>

namespace sundrel::nlpgo {

// Codes of the errors callers tell apart (vask::errors::Error::Has).
inline constexpr std::string_view kErrInvalidUsernameOrPassword = "invalid username or password";
inline constexpr std::string_view kErrTooManyRequests = "too many requests";
inline constexpr std::string_view kErrDirectoryNotRegistered = "directory not registered";
inline constexpr std::string_view kErrInvalidLDAPConfig = "invalid LDAP config";
inline constexpr std::string_view kErrNotADConfig = "not an AD config";

}  // namespace sundrel::nlpgo

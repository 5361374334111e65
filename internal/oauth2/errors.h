#pragma once

// The error values of the OAuth2 authorisations, recognised by code along a
// wrapping chain (vask::errors::HasCode), and the provider's error answer.

#include <string>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::oauth2 {

inline constexpr std::string_view kSystemDependencyFailed = "oauth2: system dependency failed";
inline constexpr std::string_view kRemoteAccessDisabled = "oauth2: remote access disabled";
inline constexpr std::string_view kInvalidAuthCode = "oauth2: invalid auth code";
inline constexpr std::string_view kAuthTimeout = "oauth2: auth timeout";
inline constexpr std::string_view kAccessDenied = "oauth2: access denied";
inline constexpr std::string_view kAdminPolicyEnforced = "oauth2: admin policy enforced";

vask::errors::Error ErrSystemDependencyFailed();
vask::errors::Error ErrRemoteAccessDisabled();
vask::errors::Error ErrInvalidAuthCode();
vask::errors::Error ErrAuthTimeout();
vask::errors::Error ErrAccessDenied();
vask::errors::Error ErrAdminPolicyEnforced();

// An error answer of a token or device endpoint: its status, its `error`
// code (empty when the body had none) and at most 1 KiB of its body.
class RetrieveError : public vask::errors::Error {
 public:
  RetrieveError(int status, std::string error_code, std::string body);
  int status() const { return status_; }
  const std::string& error_code() const { return error_code_; }

 private:
  int status_;
  std::string error_code_;
};

// The provider's `error` code of a RetrieveError in the chain, or "".
std::string RetrieveErrorCode(const std::exception& e);

}  // namespace sundrel::oauth2

/*
 * Builds the package's error values and finds a provider's own code again after wrapping. A plain
 * value's code is its message behind a fixed prefix; a RetrieveError uses a second prefix to carry
 * the provider's code in the same field.
 */
#include "internal/oauth2/errors.h"

#include <fmt/format.h>

namespace sundrel::oauth2 {

namespace errs = vask::errors;

namespace {

constexpr std::string_view kPrefix = "oauth2: ";
// The code a RetrieveError carries, followed by the provider's error code,
// so that the provider's code survives wrapping.
constexpr std::string_view kRetrievePrefix = "oauth2 retrieve: ";

// Cuts kPrefix off the code to get the message: "oauth2: auth timeout" reads "auth timeout". A
// code shorter than the prefix would make substr throw.
errs::Error Value(errs::Kind kind, std::string_view code) {
  return errs::Error(kind, std::string(code.substr(kPrefix.size())), std::string(code));
}

}  // namespace

errs::Error ErrSystemDependencyFailed() { return Value(errs::Kind::kUnavailable, kSystemDependencyFailed); }
errs::Error ErrRemoteAccessDisabled() { return Value(errs::Kind::kForbidden, kRemoteAccessDisabled); }
errs::Error ErrInvalidAuthCode() { return Value(errs::Kind::kInvalid, kInvalidAuthCode); }
errs::Error ErrAuthTimeout() { return Value(errs::Kind::kTimeout, kAuthTimeout); }
errs::Error ErrAccessDenied() { return Value(errs::Kind::kForbidden, kAccessDenied); }
errs::Error ErrAdminPolicyEnforced() { return Value(errs::Kind::kForbidden, kAdminPolicyEnforced); }

// The base is initialised before the members, so it reads error_code before the move below empties
// it.
RetrieveError::RetrieveError(int status, std::string error_code, std::string body)
    : errs::Error(status == 401 || status == 403 ? errs::Kind::kUnauthorized : errs::Kind::kInvalid,
                  fmt::format("oauth2: cannot fetch token: {}\nResponse: {}", status, body),
                  std::string(kRetrievePrefix) + error_code),
      status_(status),
      error_code_(std::move(error_code)) {}

std::string RetrieveErrorCode(const std::exception& e) {
  const auto* err = dynamic_cast<const errs::Error*>(&e);
  while (err) {
    // A RetrieveError without a provider code also ends the walk here, with an empty string.
    if (err->code().starts_with(kRetrievePrefix)) return err->code().substr(kRetrievePrefix.size());
    err = err->cause().get();
  }
  return "";
}

}  // namespace sundrel::oauth2

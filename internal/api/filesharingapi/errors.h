#pragma once

// The error codes the share-link routes (switch, management, guest) answer.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::api::filesharingapi {

// --- errors of this API (codes; texts in the .cpp)
inline constexpr std::string_view kErrGuestInvalidRequest = "fileSharingAPI.invalidRequest";          // "invalid request"
inline constexpr std::string_view kErrGuestInvalidAccessToken = "fileSharingAPI.invalidAccessToken";  // "invalid access token"
inline constexpr std::string_view kErrUnknownAuthType = "fileSharingAPI.unknownAuthType";            // "unknown auth type"
inline constexpr std::string_view kErrAttemptLimit = "fileSharingAPI.attemptLimit";  // "auth failed and attempt limit reached"
inline constexpr std::string_view kErrInvalidRequestBody = "fileSharingAPI.invalidRequestBody";  // "invalid request body"
inline constexpr std::string_view kErrInvalidPath = "fileSharingAPI.invalidPath";                // "invalid path"
inline constexpr std::string_view kErrMismatchedAuthType = "fileSharingAPI.mismatchedAuthType";  // "mismatched auth type"
vask::errors::Error ErrGuestInvalidRequest();
vask::errors::Error ErrGuestInvalidAccessToken();
vask::errors::Error ErrUnknownAuthType();
vask::errors::Error ErrInvalidRequestBody();
vask::errors::Error ErrInvalidPath();

// The switch is off (403), a media manager is absent (503).
inline constexpr std::string_view kErrFileSharingNotEnabled = "ErrFileSharingNotEnabled";
inline constexpr std::string_view kErrServiceUnavailable = "ErrServiceUnavailable";

inline constexpr std::string_view kAttemptLimitCode = "E_AUTH_FAILED_AND_ATTEMPT_LIMIT_REACHED";

}  // namespace sundrel::api::filesharingapi

#pragma once

// The errors the v1 encryption routes answer with beyond the encryption
// managers' own (codes equal their texts).

#include <string_view>

namespace sundrel::api::encryptionapi {

inline constexpr std::string_view kErrMissingDriveIDs = "missing storage profile IDs and shared drive IDs";
inline constexpr std::string_view kErrMissingEstimationIDs =
    "missing storage profile IDs, shared drive IDs, and m365 task IDs";
inline constexpr std::string_view kErrMissingSecret = "either the password or the key must be set";
// The answer (429) of the encryption token route to a caller with too many
// recent wrong passwords.
inline constexpr std::string_view kErrTooManyFailedPasswords = "too many failed password attempts, retry later";
inline constexpr std::string_view kErrM365Unavailable = "m365 backup service unavailable";
// Ends the answer of a call whose manager this console does not run.
inline constexpr std::string_view kErrNotAvailable = "not available";

}  // namespace sundrel::api::encryptionapi

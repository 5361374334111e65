#pragma once

// The error codes the v1 shared-drive management routes answer.

#include <string_view>

namespace sundrel::api::shareddrivemgmt {

// The answer of a creation that asks for encryption while drive encryption
// is not part of this console (501, before anything is created).
inline constexpr std::string_view kErrEncryptionNotAvailable = "drive encryption is not available";

}  // namespace sundrel::api::shareddrivemgmt

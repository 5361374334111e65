#pragma once

// The task manager's refusal codes; callers test for them with Error::Has.

#include <string_view>

namespace sundrel::encryption::task {

inline constexpr std::string_view kErrSystemNotReady = "system not ready for encryption";
inline constexpr std::string_view kErrCannotEncryptWhileDecrypting = "cannot encrypt while decrypting";
inline constexpr std::string_view kErrCannotDecryptWhileEncrypting = "cannot decrypt while encrypting";
inline constexpr std::string_view kErrInvalidPath = "invalid path";
inline constexpr std::string_view kErrNotAvailable = "drive encryption not available";

}  // namespace sundrel::encryption::task

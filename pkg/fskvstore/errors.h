#pragma once

// The file key-value store's error codes.

#include <string_view>

namespace sundrel::fskvstore {

// Error code (kind not found) of Get and Remove for a key never set.
inline constexpr std::string_view kErrKeyNotFound = "key not found";

}  // namespace sundrel::fskvstore

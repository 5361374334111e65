#pragma once

#include <string>
#include <string_view>

namespace sundrel::auth {

// A short name for a secret token that may appear in logs: the first 8
// hexadecimal digits of its SHA-256, which tells two tokens apart without
// revealing either.
std::string TokenFingerprint(std::string_view token);

}  // namespace sundrel::auth

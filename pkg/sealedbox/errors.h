#pragma once

// The sealing errors' codes, so that callers can tell a key that cannot be
// used from a value that does not open.

#include <exception>
#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::sealedbox {

// The key file is missing, unreadable, refused by its owner or mode checks or
// holds no key, or the console's MAC is not known yet: nothing can be sealed
// or opened, and no stored value can be judged. Kind internal (the key file)
// or unavailable (the MAC).
inline constexpr std::string_view kErrKeyUnusable = "sealedbox.key_unusable";
// The value is empty, too short or fails authentication under the key and MAC
// in use. Kind invalid.
inline constexpr std::string_view kErrNotAuthentic = "sealedbox.not_authentic";

inline bool IsKeyUnusable(const std::exception& e) noexcept { return vask::errors::HasCode(e, kErrKeyUnusable); }
inline bool IsNotAuthentic(const std::exception& e) noexcept { return vask::errors::HasCode(e, kErrNotAuthentic); }

}  // namespace sundrel::sealedbox

#pragma once

// The drive-quota helper's error codes; its callers test for them with
// Error::Has.

#include <string_view>

namespace sundrel::zdc::drivequota {

// Code of a realtime quota request whose job was superseded by a later one
// for the same drive (kind canceled). Callers drop such answers silently.
inline constexpr std::string_view kErrRequestThrottled = "request throttled";

}  // namespace sundrel::zdc::drivequota

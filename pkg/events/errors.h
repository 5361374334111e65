#pragma once

// The event broker's error codes; subscribers test for them.

#include <string_view>

namespace sundrel::events {

inline constexpr std::string_view kErrSlowConsumer = "slow consumer";
inline constexpr std::string_view kErrSubscriptionClosed = "subscription closed";

}  // namespace sundrel::events

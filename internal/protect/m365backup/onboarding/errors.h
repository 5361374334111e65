#pragma once

// Error codes of tenant onboarding.

#include <string_view>

namespace sundrel::protect::m365backup::onboarding {

// A device-code start refused while four flows run.
inline constexpr std::string_view kErrTooManyDeviceCodeFlows = "too many device code flows";

}  // namespace sundrel::protect::m365backup::onboarding

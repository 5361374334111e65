#pragma once

// The codes of the cloud storage access answers.

#include <string_view>

namespace sundrel::api::ncsapi {

inline constexpr std::string_view kErrNCSSubscriptionExpired = "ErrNCSSubscriptionExpired";
inline constexpr std::string_view kErrNCSQuotaExceeded = "ErrNCSQuotaExceeded";
inline constexpr std::string_view kErrNCSNoSubscription = "ErrNCSNoSubscription";
inline constexpr std::string_view kErrNCSSuspended = "ErrNCSSuspended";

}  // namespace sundrel::api::ncsapi

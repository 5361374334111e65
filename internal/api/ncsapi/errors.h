#pragma once

// The codes of the cloud storage access answers.

#include <string_view>

namespace sundrel::api::ncsapi {

inline constexpr std::string_view kErrNCSSubscriptionExpired = "ErrNCSSubscriptionExpired";
inline constexpr std::string_view kErrNCSQuotaExceeded = "ErrNCSQuotaExceeded";
inline constexpr std::string_view kErrNCSNoSubscription = "ErrNCSNoSubscription";
inline constexpr std::string_view kErrNCSSuspended = "ErrNCSSuspended";

// The cloud storage backup routes: the cloud storage cannot be reached, and
// a task whose cloud data are being wiped.
inline constexpr std::string_view kErrCloudUnreachable = "ErrCloudUnreachable";
inline constexpr std::string_view kErrTaskInDeleteFlow = "ErrTaskInDeleteFlow";

}  // namespace sundrel::api::ncsapi

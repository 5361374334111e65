#pragma once

// The system services' error codes.

#include <string_view>

namespace sundrel::service {

inline constexpr std::string_view kErrServiceRegisteredAlready = "service registered already";

}  // namespace sundrel::service

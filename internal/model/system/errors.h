#pragma once

// Why a feature is not available (FeatureSupport's unsupported code).

#include <string_view>

namespace sundrel::model {

inline constexpr std::string_view kErrNorviOSOutdated = "E_NORVI_OS_OUTDATED";
inline constexpr std::string_view kErrInternal = "E_INTERNAL";

}  // namespace sundrel::model

#pragma once

// The texts the Microsoft 365 browser refuses a request with.

#include <string_view>

namespace sundrel::protect::m365backup::browse {

// The content asked of a folder (the root among them).
inline constexpr std::string_view kErrItemNotAFile = "item is not a file";

}  // namespace sundrel::protect::m365backup::browse

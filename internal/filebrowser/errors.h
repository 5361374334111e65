#pragma once

// The file browser's error codes that callers test for.

#include <string_view>

namespace sundrel::filebrowser {

// The errors of a "nextToken" that is no cursor: not padded URL-safe
// base64, or bytes that are no cursor. The code is also the text.
inline constexpr std::string_view kErrInvalidListCursorEncoding = "invalid next token encoding";
inline constexpr std::string_view kErrInvalidListCursor = "invalid next token";

}  // namespace sundrel::filebrowser

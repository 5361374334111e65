#pragma once

// Codes of the Graph client's errors. Graph and identity platform answers
// are tested with the predicates of graph_error.h, never by these codes'
// texts; the sentinels below are compared with vask::errors::HasCode.

#include <string_view>

namespace sundrel::protect::msgraph {

// The three typed answers; each error of these kinds carries, below it in
// its chain, the markers the predicates read (status, codes).
inline constexpr std::string_view kErrGraphAPI = "msgraph.graph_api_error";
inline constexpr std::string_view kErrLogin = "msgraph.login_error";
inline constexpr std::string_view kErrUnexpectedAPI = "msgraph.unexpected_api_error";

// Sentinels.
inline constexpr std::string_view kErrEndOfPagination = "end of pagination";
inline constexpr std::string_view kErrFileModifiedDuringDownload = "file modified during download";
inline constexpr std::string_view kErrUnexpectedLinkHost = "unexpected link host";
inline constexpr std::string_view kErrPlainHTTPRefused = "msgraph.plain_http_refused";
inline constexpr std::string_view kErrBodyTooLarge = "msgraph.body_too_large";
inline constexpr std::string_view kErrInvalidItemPath = "msgraph.invalid_item_path";
inline constexpr std::string_view kErrShortContent = "msgraph.short_content";

}  // namespace sundrel::protect::msgraph

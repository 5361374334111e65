/*
 * Fixed texts for search refusals and failures; those with "{}" are formatted at run time through
 * fmt::runtime, so a second placeholder there would compile and throw only when the error is
 * raised, while the others are used as they stand.
 */
#pragma once
// The error texts of the v1 search and the "search" websocket call.

#include <string_view>

namespace sundrel::api::search {

inline constexpr std::string_view kErrUnsupportedLocation = "unsupported location format: {}";
inline constexpr std::string_view kErrInvalidSearchType = "invalid search type: {}";
inline constexpr std::string_view kErrInvalidPath = "invalid path";
inline constexpr std::string_view kErrGetUser = "get user err";
inline constexpr std::string_view kErrGetSharedDriveID = "get shared drive ID by name failed";
inline constexpr std::string_view kErrCheckSharedPermission = "check shared drive permission err";
inline constexpr std::string_view kErrCheckUSBPermission = "check USB drive permission err";
inline constexpr std::string_view kErrNotAvailable = "search is not available";

}  // namespace sundrel::api::search

#pragma once

// The subvolume cleaner's error codes.

#include <string_view>

namespace sundrel::subvol {

// A pool's ready hook found a watcher for the pool already in place.
inline constexpr std::string_view kErrSetupAlready = "setup already";
// The queued name of an entry is not an entry directly inside `.deleted` of
// a service path.
inline constexpr std::string_view kErrNotDeletedEntry = "not an entry of a deleted folder";

}  // namespace sundrel::subvol

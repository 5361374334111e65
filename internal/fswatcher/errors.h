#pragma once

// The errors of the file-system watcher.

#include <string_view>

#include "vask/errors/error.h"

namespace sundrel::fswatcher {

// A subscription already holds the folder, or the kernel already watches
// its inode under another path.
inline constexpr std::string_view kErrDuplicatedWatchPath = "ErrDuplicatedWatchPath";
inline constexpr std::string_view kMsgDuplicatedWatchPath = "fsevents: duplicated watch path";
// The reader fell more than a ring behind; the subscription is spent.
inline constexpr std::string_view kErrSlowConsumer = "ErrSlowConsumer";
inline constexpr std::string_view kMsgSlowConsumer = "fsevents: slow consumer";
// Subscribe while no watcher instance runs.
inline constexpr std::string_view kMsgNotReady = "watcher is not ready v2";

vask::errors::Error ErrDuplicatedWatchPath();
vask::errors::Error ErrSlowConsumer();

}  // namespace sundrel::fswatcher

#pragma once

// Single looks at entries for the routes: whether a name is taken, the names
// in a folder, an item's status and its thumbnail's time. None of them
// follows a symbolic link where it says so; a drive item is opened beneath
// its drive's root.
//
//   if (filebrowser::LookUpEntry(candidate) == ENOENT) return candidate;
//   auto names = filebrowser::ReadFolderNames(drive_folder, ".data");

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/zdpath/drive_path.h"

namespace sundrel::filebrowser {

// 0 when anything stands at `os_path`, a link included (never followed);
// otherwise the errno of the look-up (ENOENT when nothing does).
int LookUpEntry(const std::string& os_path);

// The names in `folder`, or in its sub-folder `child` when one is given,
// "." and ".." left out; neither folder is followed when it is a link. None
// when either cannot be opened or read.
std::optional<std::vector<std::string>> ReadFolderNames(const std::string& folder, std::string_view child = {});

// The names of the folders directly in `folder`, no link followed (neither
// `folder` itself nor an entry that is a link to a folder); none when it
// cannot be opened or read.
std::optional<std::vector<std::string>> SubfolderNames(const std::string& folder);

// The status of the drive item itself (a link is not followed), opened
// beneath its drive's root; the open's errors pass, a failed status read is
// osext::PathError("stat").
struct stat StatInDrive(const zdpath::DriveFilePath& item);

// When the item's thumbnail was last written; the epoch when it has none.
std::chrono::system_clock::time_point ThumbnailTime(const zdpath::DriveFilePath& item);

}  // namespace sundrel::filebrowser

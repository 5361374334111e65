#pragma once

// The API URL form of drive file paths, as clients name files:
//
//   /shared/Team/docs/a.txt           a shared drive's live data
//   /mydrive/a.txt                    the caller's personal drive
//   /trash/mydrive/a.txt              its trash
//   /snapshot/shared/Team/<id>/a.txt  a snapshot of a shared drive
//   /drives/<usb drive id>/files/a.txt
//
// ParseURLPath takes outside input: every drive name and snapshot id must be
// one path element, and the file path is cleaned below "/", so the result
// never addresses anything outside its drive's root.

#include <functional>
#include <string>
#include <string_view>

#include "internal/zdpath/drive_path.h"

namespace sundrel::api::shared {

// The URL path of a file; the empty text for a drive of an unknown type.
std::string ToURLPath(const zdpath::DriveFilePath& path);

// The drive path of a registered drive by its id; throws when it cannot.
using DrivePathByID = std::function<zdpath::DrivePathPtr(const std::string& drive_id)>;

// Resolves "mydrive" to the personal drive of `username`; shared and
// personal drives lie in the service paths handed in. Failures are
// vask::errors::Error of kind invalid with exactly these texts: "empty url
// path", "missing drive id", "get drive failed", "unexpected segment after
// drive id", "missing shared drive name", "get drive path failed", "invalid
// drive type", "missing snapshot id".
zdpath::DriveFilePath ParseURLPath(const zdpath::ServicePaths& paths, const std::string& username,
                                   std::string_view url_path, const DrivePathByID& drive_path_by_id);

}  // namespace sundrel::api::shared

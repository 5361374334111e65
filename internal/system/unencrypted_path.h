#pragma once

#include <string>

namespace sundrel::zdpath {
class ServicePaths;
}  // namespace sundrel::zdpath

namespace sundrel::system {

// The path as seen through a drive's plaintext view: ".unencrypted" put in
// front of the drive's sub-folder (".data", ".trashcan" or ".uploads"), the
// component right below the drive folder, so that names inside the drive
// (a drive "team.data", a folder "x.uploads") are never rewritten. A path in
// a service folder whose component below the drive is none of the three is
// returned unchanged. Outside every service folder the first component that
// is exactly ".data", else ".trashcan", else ".uploads" is taken. The
// service folders are those of `paths`.
std::string GetUnencryptedPath(const zdpath::ServicePaths& paths, const std::string& path);

}  // namespace sundrel::system

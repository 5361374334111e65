#pragma once

#include <string>

namespace sundrel::system {

// The path as seen outside a drive's encryption layer: "/.unencrypted" put
// in front of its first ".data", else of its first ".trashcan", else of its
// first ".uploads"; any other path unchanged.
std::string GetUnencryptedPath(const std::string& path);

}  // namespace sundrel::system

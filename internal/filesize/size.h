#pragma once

#include <cstdint>
#include <string>

namespace sundrel::filesize {

// The total size of everything below the path, links not followed: every
// entry that is not a folder counts with its own size (a symbolic link with
// the length of its target text). The first error ends the walk; it is
// thrown as a SizeError carrying the total counted so far.
std::int64_t Size(const std::string& path);

}  // namespace sundrel::filesize

#pragma once

#include <string>

namespace sundrel::upload::checksum {

// The CRC-32 (IEEE) of a file's content as 8 lower-case hexadecimal digits.
// A folder fails with "not a file"; the file is opened without following a
// final symbolic link. Throws vask::errors::Error.
std::string CalculateCRC32(const std::string& path);

}  // namespace sundrel::upload::checksum

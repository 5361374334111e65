#pragma once

#include <cstddef>
#include <string>

namespace vask::files {

// The whole content of a small file, refusing files larger than `max_bytes`
// so that a wrong path (a device, a huge file) cannot exhaust memory.
// Errors (vask::errors::Error): "open <path>: <reason>" (kind not found,
// forbidden or unavailable after the cause), "read <path>: <reason>",
// "read <path>: file too large" (kind invalid).
std::string ReadFileLimited(const std::string& path, std::size_t max_bytes);

}  // namespace vask::files

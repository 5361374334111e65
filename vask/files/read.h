#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vask::files {

// The whole content of a small file, refusing files larger than `max_bytes`
// so that a wrong path (a device, a huge file) cannot exhaust memory.
// Errors (vask::errors::Error): "open <path>: <reason>" (kind not found,
// forbidden or unavailable after the cause), "read <path>: <reason>",
// "read <path>: file too large" (kind invalid).
std::string ReadFileLimited(const std::string& path, std::size_t max_bytes);

// The rest of the open file `fd` (left open), the same way; `name` names it
// in the errors: "read <name>: <reason>", "read <name>: file too large".
std::string ReadAllLimited(int fd, std::size_t max_bytes, std::string_view name);

}  // namespace vask::files

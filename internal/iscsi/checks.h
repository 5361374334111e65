#pragma once

// Checks of the kernel target's configuration file system: each answers
// whether a wanted state is visible there. A missing path is an answer
// (false, or true for the absent checks); any other failure to stat, read
// or list a path throws. File reads are bounded at kMaxConfigFileBytes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/iscsi/exec_helper.h"

namespace sundrel::iscsi {

inline constexpr std::size_t kMaxConfigFileBytes = 64 * 1024;

// The content of a configuration file, or none when it does not exist.
std::optional<std::string> ReadConfigFile(const std::string& path);

// The first (by name) root/target/core/fileio_*/<name> directory, or empty.
std::string FindLUNFileioDir(const std::string& root, const std::string& name);

Check VerifyPathExists(std::string path);
Check VerifyPathAbsent(std::string path);
// The file's content, white space trimmed at both ends, equals `want`.
Check VerifyFileContent(std::string path, std::string want);
// Every dir/<name> holds its value (trimmed); an empty map is true.
Check VerifyAttribsMatch(std::string dir, std::map<std::string, std::string> attrs);
// Some entry of `dir` is a symbolic link whose target's last element is `name`.
Check VerifySymlinkTo(std::string dir, std::string name);
Check VerifyLUNPresent(std::string root, std::string name);
Check VerifyLUNAbsent(std::string root, std::string name);
Check VerifyLUNAttribsMatch(std::string root, std::string name, std::map<std::string, std::string> attrs);
// The backstore's "info" file shows the size in bytes.
Check VerifyLUNSize(std::string root, std::string name, std::int64_t bytes);

// The size in bytes an "info" file shows: the number after "Size: " at the
// start of the text or after white space (not the sector-size field).
std::optional<std::string> ParseInfoSize(const std::string& info);

}  // namespace sundrel::iscsi

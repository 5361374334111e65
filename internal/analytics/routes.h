#pragma once

// Route templates in the one form the operation statistics use: "{id}" for
// a segment variable, "{path}" for a variable spanning the rest of the path.

#include <string>
#include <string_view>
#include <vector>

namespace sundrel::analytics {

// Strips `prefix` when the path starts with it, turns ":name" segments into
// "{id}" and "*name" segments into "{path}" (the group router's templates).
std::string NormalizeRoutePath(std::string_view path, std::string_view prefix);
// NormalizeRoutePath of each path; repeated results are dropped, first
// occurrence kept.
std::vector<std::string> NormalizeRoutePaths(const std::vector<std::string>& paths, std::string_view prefix);

// Drops one leading "/" and the empty segments; a "{...}" segment becomes
// "{path}" when the text after its first colon begins with "." (a pattern
// such as ".*") and "{id}" otherwise; joined with "/" behind a leading "/"
// (the path-pattern router's templates).
std::string NormalizeRestfulPath(std::string_view path);
// NormalizeRestfulPath of each path; repeated results are dropped, first
// occurrence kept.
std::vector<std::string> NormalizeRestfulPaths(const std::vector<std::string>& paths);

}  // namespace sundrel::analytics

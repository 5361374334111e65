#pragma once

// Route templates in the one form the operation statistics use: "{id}" for
// a segment variable, "{path}" for a variable spanning the rest of the path.

#include <string>
#include <string_view>
#include <vector>

namespace sundrel::analytics {

// Strips `prefix` from each path that starts with it, turns ":name"
// segments into "{id}" and "*name" segments into "{path}"; repeated
// results are dropped, first occurrence kept.
std::vector<std::string> NormalizeRoutePaths(const std::vector<std::string>& paths, std::string_view prefix);

// Drops one leading "/" and the empty segments; a "{...}" segment becomes
// "{path}" when the text after its first colon begins with "." (a pattern
// such as ".*") and "{id}" otherwise; joined with "/" behind a leading "/".
// Repeated results are dropped, first occurrence kept.
std::vector<std::string> NormalizeRestfulPaths(const std::vector<std::string>& paths);

// True when the request path has the template's form: literal segments
// equal, "{id}" one segment, "{path}" one or more segments to the end.
// Empty segments of the path are ignored.
bool MatchRoute(std::string_view route, std::string_view path);

}  // namespace sundrel::analytics

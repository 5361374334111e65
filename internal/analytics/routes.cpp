/*
 * Turns the route templates of two router syntaxes into one spelling, so that templates written
 * differently become equal strings. The single-path functions rebuild a path segment by segment
 * and keep no state. The list functions pass each path through them by way of one helper that also
 * drops repeats.
 */
#include "internal/analytics/routes.h"

#include <set>

#include "vask/strings/strings.h"

namespace sundrel::analytics {

namespace {

template <class Normalize>
std::vector<std::string> NormalizeEach(const std::vector<std::string>& paths, Normalize normalize) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& path : paths) {
    std::string value = normalize(path);
    // The set keeps its own copy of the text, so the value can still be moved into the output.
    if (seen.insert(value).second) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::string NormalizeRoutePath(std::string_view path, std::string_view prefix) {
  // The prefix is matched as plain text, not by whole segments.
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  std::string result;
  std::size_t i = 0;
  while (true) {
    std::size_t j = path.find('/', i);
    std::string_view seg = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.starts_with(':')) {
      result += "{id}";
    } else if (seg.starts_with('*')) {
      result += "{path}";
    } else {
      result += seg;
    }
    // The last segment has no "/" after it; an empty path also ends here, giving an empty result.
    if (j == std::string_view::npos) break;
    result += '/';
    i = j + 1;
  }
  return result;
}

std::vector<std::string> NormalizeRoutePaths(const std::vector<std::string>& paths, std::string_view prefix) {
  return NormalizeEach(paths, [prefix](std::string_view path) { return NormalizeRoutePath(path, prefix); });
}

std::string NormalizeRestfulPath(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string result;
  for (std::string_view seg : vask::strings::SplitNonEmpty(path, '/')) {
    result += '/';
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view inner = seg.substr(1, seg.size() - 2);
      std::size_t colon = inner.find(':');
      // "path:.*" has ".*" after its colon and spans; "id:[0-9]+" does not.
      bool spans = colon != std::string_view::npos && inner.substr(colon + 1).starts_with('.');
      result += spans ? "{path}" : "{id}";
    } else {
      result += seg;
    }
  }
  if (result.empty()) result = "/";
  return result;
}

std::vector<std::string> NormalizeRestfulPaths(const std::vector<std::string>& paths) {
  return NormalizeEach(paths, [](std::string_view path) { return NormalizeRestfulPath(path); });
}

}  // namespace sundrel::analytics

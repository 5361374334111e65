#include "internal/analytics/routes.h"

#include <set>

#include "vask/strings/strings.h"

namespace sundrel::analytics {

namespace {

std::vector<std::string_view> Segments(std::string_view path) { return vask::strings::SplitNonEmpty(path, '/'); }

void AddOnce(std::vector<std::string>& out, std::set<std::string>& seen, std::string value) {
  if (seen.insert(value).second) out.push_back(std::move(value));
}

}  // namespace

std::vector<std::string> NormalizeRoutePaths(const std::vector<std::string>& paths, std::string_view prefix) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view path : paths) {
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
      if (j == std::string_view::npos) break;
      result += '/';
      i = j + 1;
    }
    AddOnce(out, seen, std::move(result));
  }
  return out;
}

std::vector<std::string> NormalizeRestfulPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (std::string_view path : paths) {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::string result;
    for (std::string_view seg : Segments(path)) {
      result += '/';
      if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
        std::string_view inner = seg.substr(1, seg.size() - 2);
        std::size_t colon = inner.find(':');
        bool spans = colon != std::string_view::npos && inner.substr(colon + 1).starts_with('.');
        result += spans ? "{path}" : "{id}";
      } else {
        result += seg;
      }
    }
    if (result.empty()) result = "/";
    AddOnce(out, seen, std::move(result));
  }
  return out;
}

bool MatchRoute(std::string_view route, std::string_view path) {
  auto want = Segments(route);
  auto have = Segments(path);
  std::size_t i = 0;
  for (; i < want.size(); ++i) {
    if (want[i] == "{path}") return i < have.size();
    if (i >= have.size()) return false;
    if (want[i] != "{id}" && want[i] != have[i]) return false;
  }
  return i == have.size();
}

}  // namespace sundrel::analytics

#include "internal/system/unencrypted_path.h"

#include <array>
#include <string_view>
#include <vector>

#include "internal/zdpath/service_path.h"
#include "internal/zdpath/utils.h"

namespace sundrel::system {

namespace {

constexpr std::array<std::string_view, 3> kSubFolders = {".data", ".trashcan", ".uploads"};

bool IsSubFolder(std::string_view name) {
  for (auto s : kSubFolders) {
    if (name == s) return true;
  }
  return false;
}

// Byte offsets of each component of `path` (after its slashes).
std::vector<std::pair<std::size_t, std::string_view>> Components(std::string_view path) {
  std::vector<std::pair<std::size_t, std::string_view>> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.emplace_back(start, path.substr(start, i - start));
  }
  return out;
}

// How many components of the rest below a service folder name the drive
// folder: a shared drive, "homes/<user>", a snapshot of either, or a removed
// personal drive in the user trash; 0 for anything else.
std::size_t DriveDepth(const std::vector<std::pair<std::size_t, std::string_view>>& c) {
  if (c.empty()) return 0;
  std::string_view first = c[0].second;
  std::string_view second = c.size() > 1 ? c[1].second : std::string_view();
  if (first == zdpath::kHomesDir) return 2;
  if (first == zdpath::kSnapshotDir) return second == zdpath::kHomesDir ? 4 : 3;
  if (first == zdpath::kTrashcanDir) return second == zdpath::kHomesDir ? 3 : 0;
  if (first.starts_with('.')) return 0;
  return 1;
}

std::string Insert(const std::string& path, std::size_t at) { return path.substr(0, at) + ".unencrypted/" + path.substr(at); }

}  // namespace

std::string GetUnencryptedPath(const zdpath::ServicePaths& paths, const std::string& path) {
  std::string srv;
  try {
    zdpath::SplitServicePath split = paths.ParseServicePath(path);
    if (split.service_path && !split.service_path->String().empty()) srv = split.service_path->String();
  } catch (const std::exception&) {
    // in no service folder
  }
  if (!srv.empty() && path.starts_with(srv) && (path.size() == srv.size() || path[srv.size()] == '/')) {
    auto rest = Components(std::string_view(path).substr(srv.size()));
    std::size_t depth = DriveDepth(rest);
    if (depth == 0 || rest.size() <= depth || !IsSubFolder(rest[depth].second)) return path;
    return Insert(path, srv.size() + rest[depth].first);
  }
  auto all = Components(path);
  for (auto name : kSubFolders) {
    for (const auto& [at, c] : all) {
      if (c == name) return Insert(path, at);
    }
  }
  return path;
}

}  // namespace sundrel::system

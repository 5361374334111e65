/*
 * Turns an archive directory, an id and a name into the paths of a stored archive. MakeArchivePath
 * splits the directory into the service path and a relative base, and the ArchivePath methods join
 * those parts again on demand. Each join ends in CleanPath, which resolves the climbs a base may
 * hold.
 */
#include "internal/archive/archive_path.h"

#include <filesystem>
#include <vector>

#include "internal/zdpath/service_path.h"
#include "vask/errors/error.h"

namespace sundrel::archive {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool abs = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound includes path.size() so that the last segment is handled too; j + 1 then moves past
  // the end and stops the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the segment before it. With none left it is kept in a relative path, so
      // "a/../../b" gives "../b", and dropped in an absolute one, so "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = abs ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

namespace {
std::string Join(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return CleanPath(out);
}
}  // namespace

std::string ArchivePath::DirFullPath() const { return Join({srv_path, base, id}); }
std::string ArchivePath::RelativePath() const { return Join({id, name}); }
std::string ArchivePath::ArchiveFullPath() const { return Join({srv_path, base, id, name}); }
std::string ArchivePath::MetadataFullPath() const { return Join({srv_path, base, id, ".metadata"}); }
std::string ArchivePath::CreatorFullPath() const { return Join({srv_path, base, id, ".creator"}); }

ArchivePath MakeArchivePath(const std::string& dir, const std::string& id, const std::string& name) {
  std::string srv(zdpath::kLegacyServicePath);
  if (dir.empty() || dir.front() != '/') {
    throw vask::errors::Newf(vask::errors::Kind::kInvalid, "Rel: can't make {} relative to {}", dir, srv);
  }
  // With the service path "/srv/.sundrel", "/var/tmp/archives" becomes "../../var/tmp/archives",
  // and joining it to the service path leads back to "/var/tmp/archives".
  std::string rel = std::filesystem::path(CleanPath(dir)).lexically_relative(srv).generic_string();
  // Kept as "/" and the relative text, not cleaned on its own: cleaning
  // "/../x" would drop the climb and move a directory outside srv_path below it.
  return ArchivePath{srv, "/" + rel, id, name};
}

}  // namespace sundrel::archive

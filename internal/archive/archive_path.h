#pragma once

// Where one stored archive lives: its own directory (named by its id) below
// the archive directory, holding the archive file, ".metadata" and
// ".creator".

#include <string>

namespace sundrel::archive {

struct ArchivePath {
  std::string srv_path;  // always the legacy service path
  std::string base;      // "/" and the archive directory relative to srv_path
  std::string id;
  std::string name;

  // srv_path/base/id: the archive's own directory.
  std::string DirFullPath() const;
  // id/name: the relative path used in URLs, notifications and as task key.
  std::string RelativePath() const;
  // srv_path/base/id/name: the archive file.
  std::string ArchiveFullPath() const;
  std::string MetadataFullPath() const;
  // The file naming the archive's creator.
  std::string CreatorFullPath() const;

  bool operator==(const ArchivePath&) const = default;
};

// Builds the path of an archive below `dir`; throws (kind invalid) when `dir`
// cannot be made relative to the legacy service path.
ArchivePath MakeArchivePath(const std::string& dir, const std::string& id, const std::string& name);

// Lexical clean of a slash path ("//", "." and ".." resolved; ".." above the
// root of an absolute path dropped).
std::string CleanPath(const std::string& path);

}  // namespace sundrel::archive

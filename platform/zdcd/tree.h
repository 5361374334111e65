#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vask/files/fd.h"

namespace sundrel::platform::zdcd {

using Fd = vask::files::UniqueFd;

// Identity of a regular file for snapshot accounting: size and modification time.
struct FileStamp {
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

struct SpaceInfo {
  std::int64_t total = 0;
  std::int64_t free = 0;
};

// The folder tree below one root, where every path a request names must lie.
// Paths come in absolute; they are cleaned and refused when they climb with
// "..", leave the root, or resolve through a symbolic link out of it. Every
// operation resolves beneath a handle on the root (openat2 RESOLVE_BENEATH)
// and walks through directory handles without following links, so a link
// swapped in mid-walk cannot redirect it. Relative paths ("a/b", "" for the
// root itself) are what the methods take.
//
// Errors are vask::errors::Error: kInvalid for a refused path, kNotFound,
// kConflict for something already there, kInternal for the rest.
class Tree {
 public:
  // With `follow_links` false no request path may pass through a symbolic
  // link at all: for a tree rooted at "/" that serves only some folders, where
  // a link inside one of them could otherwise lead anywhere below "/".
  explicit Tree(const std::string& root, bool follow_links = true);

  const std::string& root() const { return root_; }

  // The relative form of an absolute request path.
  std::string Rel(std::string_view abs) const;
  std::string Abs(const std::string& rel) const;

  bool Exists(const std::string& rel) const;
  bool IsDir(const std::string& rel) const;
  // Creates the folder and any missing parents; existing folders are fine.
  void MakeDirs(const std::string& rel, unsigned mode) const;
  // Creates one folder (parents made as needed); kConflict when it exists.
  void MakeDir(const std::string& rel, unsigned mode) const;
  // Renames without replacing; the target's parents are made as needed.
  void Rename(const std::string& from, const std::string& to) const;
  // Removes a file, link or whole folder tree; kNotFound when absent.
  void RemoveAll(const std::string& rel) const;
  // Copies a folder tree (modes, times, owners when root; links as links,
  // never hard links; reflinks where the file system offers them) to a new
  // path, first under a temporary name, then renamed into place.
  void CopyTree(const std::string& from, const std::string& to) const;
  // Bytes of the regular files below the path (the path itself when a file).
  std::int64_t Size(const std::string& rel) const;
  // Every regular file below the folder, by its path relative to it.
  std::map<std::string, FileStamp> Files(const std::string& rel) const;
  // Immediate entries of a folder, sorted.
  std::vector<std::string> List(const std::string& rel) const;
  void Chown(const std::string& rel, unsigned uid, unsigned gid) const;
  SpaceInfo Space(const std::string& rel) const;

  // Opens a path beneath the root with `flags` (O_CLOEXEC added).
  Fd Open(const std::string& rel, int flags) const;

 private:
  // The parent folder of `rel` and its last component; `rel` must not be the root.
  std::pair<Fd, std::string> OpenParent(const std::string& rel, bool make_parents) const;

  std::string root_;
  std::vector<std::string> root_parts_;
  std::vector<std::string> real_root_parts_;
  Fd root_fd_;
  bool follow_links_ = true;
};

// True when `name` is one plain path component (no "/", not "." or "..", not empty).
bool IsPlainName(std::string_view name);

// Joins relative paths ("" is the root).
std::string JoinRel(const std::string& a, const std::string& b);

}  // namespace sundrel::platform::zdcd

#pragma once

// The file system the selected paths of an archive are read from.
//
//   auto fs = archive::NewBeneathFileSystem(drive_data_root);
//   auto info = fs->Stat("/folder/a.txt");   // root/folder/a.txt
//
// Paths are absolute texts inside the file system ("/" is its root).

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/archive/format.h"
#include "vask/files/fd.h"

namespace sundrel::archive {

class File : public Content {
 public:
  // All entry names of an open folder, in the file system's order.
  virtual std::vector<std::string> ReadDirNames() = 0;
};

// The entry `st` describes, named by the last segment of `path`.
FileInfo InfoOf(const struct stat& st, const std::string& path);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Follows symbolic links.
  virtual FileInfo Stat(const std::string& path) = 0;
  // The path itself, a link as a link.
  virtual FileInfo Lstat(const std::string& path) = 0;
  virtual std::unique_ptr<File> Open(const std::string& path) = 0;
};

// A folder as a file system: nothing of a path, links included, resolves
// outside it (an escaping link is an error of kind forbidden). Errors of the
// system calls are thrown with their errno text.
std::shared_ptr<FileSystem> NewBeneathFileSystem(std::string root);

// The folder behind an open handle as a file system in which it stands at
// "/<name>" (at "/" itself when `name` is empty), so that entry names keep
// the folder's own name. Every path is resolved beneath the handle, never
// through the folder's path again: a link whose target leaves the folder is
// refused as one leaving the file system (kind forbidden), and so is any
// path that does not lie at or below "/<name>".
std::shared_ptr<FileSystem> NewHandleFileSystem(vask::files::UniqueFd root, std::string name);

}  // namespace sundrel::archive

#pragma once

#include <string>

namespace sundrel::filebrowser {

// An absolute OS path split at the root folder of its drive.
struct Bounded {
  std::string path;  // absolute and cleaned
  std::string root;  // the drive's root folder (.data, .trashcan, snapshot, USB volume)
  std::string rel;   // below root: "" for the root itself, else beginning with "/"
};

// Refuses (kind forbidden, code kPathEscapesRoot) a path that lies in no
// drive root, or whose ".." elements, as written, climb out of the root that
// its cleaned form lies in ("<a>/.data/../../<b>/.data/x" is not b's file).
Bounded Locate(const std::string& path);

}  // namespace sundrel::filebrowser
